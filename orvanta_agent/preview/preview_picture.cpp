// The preview of one pass: the scaled picture and its figures; see preview_picture.h.
#include "preview_picture.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "json.h"

namespace orvanta {

// The regions are in the frame's pixels and come out as boxes in the preview's pixels. The frame
// must not be empty, since the factors below divide by its width and height.
PreviewPass preview_pass(const cv::Mat& frame, const std::vector<cv::Rect>& regions, double motion_area,
                         long long min_motion_area, std::int64_t updated_unix) {
  PreviewPass pass;
  // Never above 1, so a small frame is not enlarged.
  const double scale = frame.cols > PREVIEW_MOST_WIDTH ? static_cast<double>(PREVIEW_MOST_WIDTH) / frame.cols : 1.0;
  if (scale < 1.0) {
    // A very wide, flat frame could round to a height of 0, which resize does not accept.
    const int height = std::max(1, static_cast<int>(std::lround(frame.rows * scale)));
    cv::resize(frame, pass.image, cv::Size(PREVIEW_MOST_WIDTH, height), 0.0, 0.0, cv::INTER_AREA);
  } else {
    // A real copy, so the preview does not share its pixels with the frame.
    frame.copyTo(pass.image);
  }
  PreviewFigures& figures = pass.figures;
  figures.updated_unix = updated_unix;
  figures.width = pass.image.cols;
  figures.height = pass.image.rows;
  // Both areas are passed on as given, not scaled with the picture.
  figures.motion_area = motion_area;
  figures.min_motion_area = min_motion_area;
  const cv::Rect picture(0, 0, pass.image.cols, pass.image.rows);
  // Each axis has its own factor because the height was rounded: 1000x333 halved becomes 500x167,
  // so y scales by about 0.5015.
  const double scale_x = static_cast<double>(pass.image.cols) / frame.cols;
  const double scale_y = static_cast<double>(pass.image.rows) / frame.rows;
  for (const cv::Rect& region : regions) {
    // The edges are scaled, so that boxes that touch still touch.
    const int left = static_cast<int>(std::floor(region.x * scale_x));
    const int top = static_cast<int>(std::floor(region.y * scale_y));
    // Rounding outward keeps small regions visible: at 0.5, a region from 3 to 7 becomes 1 to 4.
    const int right = static_cast<int>(std::ceil(region.br().x * scale_x));
    const int bottom = static_cast<int>(std::ceil(region.br().y * scale_y));
    const cv::Rect box = cv::Rect(cv::Point(left, top), cv::Point(right, bottom)) & picture;
    // A region wholly outside the picture is dropped.
    if (!box.empty()) figures.boxes.push_back(box);
  }
  return pass;
}

std::string preview_figures_text(const PreviewFigures& figures) {
  Json boxes = Json::array();
  // The order x, y, width, height is the one parse_preview_figures reads back.
  for (const cv::Rect& box : figures.boxes) boxes.push_back({box.x, box.y, box.width, box.height});
  const Json text = {{"updated_unix", figures.updated_unix},
                     {"width", figures.width},
                     {"height", figures.height},
                     {"motion_area", figures.motion_area},
                     {"min_motion_area", figures.min_motion_area},
                     {"boxes", boxes}};
  return text.dump() + "\n";
}

std::optional<PreviewFigures> parse_preview_figures(const std::string& text) {
  // With exceptions turned off, broken text gives a discarded value, which is no object and is
  // refused next.
  const Json json = Json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  // Gives null for a missing member and for one written with a fraction, such as 640.0. The
  // pointer leads into `json` and is good only while that lives.
  const auto whole = [&json](const char* name) -> const Json* {
    const auto member = json.find(name);
    return member != json.end() && member->is_number_integer() ? &*member : nullptr;
  };
  const auto area = json.find("motion_area");
  const auto boxes = json.find("boxes");
  if (!whole("updated_unix") || !whole("width") || !whole("height") || !whole("min_motion_area") ||
      area == json.end() || !area->is_number() || boxes == json.end() || !boxes->is_array()) {
    return std::nullopt;
  }
  PreviewFigures figures;
  figures.updated_unix = whole("updated_unix")->get<std::int64_t>();
  figures.width = whole("width")->get<int>();
  figures.height = whole("height")->get<int>();
  figures.motion_area = area->get<double>();
  figures.min_motion_area = whole("min_motion_area")->get<long long>();
  for (const Json& box : *boxes) {
    // One malformed box refuses the whole text, so a caller never gets part of the boxes.
    if (!box.is_array() || box.size() != 4) return std::nullopt;
    for (const Json& number : box) {
      if (!number.is_number_integer()) return std::nullopt;
    }
    figures.boxes.emplace_back(box[0].get<int>(), box[1].get<int>(), box[2].get<int>(), box[3].get<int>());
  }
  return figures;
}

}  // namespace orvanta
