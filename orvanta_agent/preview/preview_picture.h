// The preview of one motion pass, as the settings window shows it: the frame
// scaled down to at most PREVIEW_MOST_WIDTH pixels wide, and the pass's
// figures in that picture's pixels: its motion area (what the motion
// decision compares with min_motion_area) and the boxes of the regions that
// make it up. The running agent writes it beside itself (preview_publisher.h);
// with no agent running, the window makes its own (preview_source.h).
//
// Errors: nothing here throws but OpenCV's own failures (cv::Exception) on
// images it cannot take; a picture that cannot be encoded is no JPEG.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace orvanta {

inline constexpr int PREVIEW_MOST_WIDTH = 640;

// The figures beside the picture, written as the preview's JSON.
struct PreviewFigures {
  std::int64_t updated_unix = 0;  // seconds since 1970 (UTC) when the frame was measured
  int width = 0;                  // the picture's size in pixels
  int height = 0;
  double motion_area = 0.0;  // in the frame's square pixels, as the motion decision reads it
  long long min_motion_area = 0;
  std::vector<cv::Rect> boxes;  // in the picture's pixels
};

// One pass scaled for the preview, not yet encoded.
struct PreviewPass {
  cv::Mat image;  // a copy of its own, BGR
  PreviewFigures figures;
};

// A preview as the window shows it: the picture as a JPEG file's bytes, and
// its figures.
struct PreviewPicture {
  std::vector<unsigned char> jpeg;
  PreviewFigures figures;
};

// The frame (BGR) and the regions of its pass (in the frame's pixels), as
// the preview shows them: the frame scaled down to PREVIEW_MOST_WIDTH when it
// is wider (a copy either way), each box scaled with it and kept within it.
PreviewPass preview_pass(const cv::Mat& frame, const std::vector<cv::Rect>& regions, double motion_area,
                         long long min_motion_area, std::int64_t updated_unix);

// The figures as the preview's file holds them:
// {"updated_unix": N, "width": w, "height": h, "motion_area": a,
//  "min_motion_area": m, "boxes": [[x, y, w, h], ...]}.
std::string preview_figures_text(const PreviewFigures& figures);

// The figures a file holds; nothing when it is not such a text.
std::optional<PreviewFigures> parse_preview_figures(const std::string& text);

// `bgr` (8-bit, three channels) as a JPEG file's bytes; nothing when this
// machine's encoder refused it. Linux: OpenCV's image writer; Windows: the
// Windows Imaging Component, since the Windows build of OpenCV carries no
// image formats. On Windows the calling thread may be in either COM model.
std::optional<std::vector<unsigned char>> encode_jpeg(const cv::Mat& bgr);

// A JPEG file's bytes as a BGR image, by the same OS's side; nothing when
// they are not a picture it reads.
std::optional<cv::Mat> decode_jpeg(const std::vector<unsigned char>& jpeg);

}  // namespace orvanta
