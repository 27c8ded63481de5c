#include "motion_steps.h"

#include <algorithm>
#include <mutex>
#include <tuple>

#include <opencv2/imgproc.hpp>

#include "motion_rows.h"

namespace orvanta {

namespace motion_rows {

void grey_row_plain(const std::uint8_t* bgr, int begin, int end, std::uint8_t* grey) {
  for (int x = begin; x < end; ++x) grey[x] = grey_of(bgr + 3 * x);
}

}  // namespace motion_rows

namespace {

struct RowVectors {
  int (*grey)(const std::uint8_t* bgr, int count, std::uint8_t* grey);
  int (*changes)(const std::uint8_t* first, const std::uint8_t* second, int count, std::uint8_t limit,
                 std::uint8_t* mask, std::uint8_t* any);
  int (*blend)(std::uint8_t* background, const std::uint8_t* grey, int count, float keep, float take);
};

// The vector versions of `code`, or none for plain.
const RowVectors* vectors_for(VectorCode code) {
#ifdef ORVANTA_X86
  static const RowVectors avx2{motion_rows::grey_row_avx2, motion_rows::changes_row_avx2, motion_rows::blend_row_avx2};
  static const RowVectors avx512{motion_rows::grey_row_avx512, motion_rows::changes_row_avx512,
                                 motion_rows::blend_row_avx512};
  if (code == VectorCode::avx2) return &avx2;
  if (code == VectorCode::avx512) return &avx512;
#else
  (void)code;
#endif
  return nullptr;
}

bool whole_grey(const cv::Mat& image) { return image.type() == CV_8UC1 && image.isContinuous() && !image.empty(); }

// OpenCV's loops take a continuous image as one long row and leave the last
// pixels that fill no vector to plain code. Its vectors hold at most 64
// pixels, so every pixel before the last multiple of 64 went through them,
// and on its own the rest goes the same way as within the whole.
constexpr std::size_t OPENCV_WIDEST_VECTOR = 64;

void blend_with_vectors(cv::Mat& background, const cv::Mat& grey, double keep, const RowVectors& vectors) {
  const std::size_t total = background.total();
  // Every version does whole vectors that divide 64, so all of these; any it
  // left would go the plain way with the rest rather than stay unblended.
  const auto vectored = static_cast<std::size_t>(
      vectors.blend(background.data, grey.data, static_cast<int>(total / OPENCV_WIDEST_VECTOR * OPENCV_WIDEST_VECTOR),
                    static_cast<float>(keep), static_cast<float>(1.0 - keep)));
  if (vectored < total) {
    cv::Mat rest(1, static_cast<int>(total - vectored), CV_8UC1, background.data + vectored);
    const cv::Mat grey_rest(1, rest.cols, CV_8UC1, grey.data + vectored);
    cv::addWeighted(rest, keep, grey_rest, 1.0 - keep, 0, rest);
  }
}

bool check_blend(double keep, const RowVectors& vectors) {
  cv::Mat first(256, 256, CV_8UC1);
  cv::Mat second(256, 256, CV_8UC1);
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      first.at<std::uint8_t>(a, b) = static_cast<std::uint8_t>(a);
      second.at<std::uint8_t>(a, b) = static_cast<std::uint8_t>(b);
    }
  }
  cv::Mat expected;
  cv::addWeighted(first, keep, second, 1.0 - keep, 0, expected);
  blend_with_vectors(first, second, keep, vectors);
  return cv::countNonZero(first != expected) == 0;
}

}  // namespace

bool blend_matches_opencv(double keep, VectorCode code) {
  const RowVectors* vectors = vectors_for(code);
  if (vectors == nullptr) return true;
  // Checked once for each weight and version.
  static std::mutex lock;
  static std::vector<std::tuple<double, VectorCode, bool>> checked;
  const std::lock_guard<std::mutex> hold(lock);
  for (const auto& [weight, version, matches] : checked) {
    if (weight == keep && version == code) return matches;
  }
  const bool matches = check_blend(keep, *vectors);
  checked.emplace_back(keep, code, matches);
  return matches;
}

void blend_background(cv::Mat& background, const cv::Mat& grey, double keep) {
  blend_background(background, grey, keep, fastest_code(VectorStep::rows));
}

void blend_background(cv::Mat& background, const cv::Mat& grey, double keep, VectorCode code) {
  const RowVectors* vectors = vectors_for(code);
  if (vectors != nullptr && whole_grey(background) && whole_grey(grey) && background.size() == grey.size() &&
      blend_matches_opencv(keep, code)) {
    blend_with_vectors(background, grey, keep, *vectors);
    return;
  }
  cv::addWeighted(background, keep, grey, 1.0 - keep, 0, background);
}

void bgr_to_grey(const cv::Mat& bgr, cv::Mat& grey) { bgr_to_grey(bgr, grey, fastest_code(VectorStep::rows)); }

void bgr_to_grey(const cv::Mat& bgr, cv::Mat& grey, VectorCode code) {
  const RowVectors* vectors = vectors_for(code);
  // Without vectors of its own, OpenCV's conversion is the faster.
  if (vectors == nullptr || bgr.type() != CV_8UC3 || bgr.empty() || bgr.data == grey.data) {
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    return;
  }
  grey.create(bgr.size(), CV_8UC1);
  for (int y = 0; y < bgr.rows; ++y) {
    const std::uint8_t* row = bgr.ptr<std::uint8_t>(y);
    std::uint8_t* out = grey.ptr<std::uint8_t>(y);
    motion_rows::grey_row_plain(row, vectors->grey(row, bgr.cols, out), bgr.cols, out);
  }
}

cv::Rect mask_changes(const cv::Mat& a, const cv::Mat& b, int limit, cv::Mat& mask,
                      std::vector<std::uint8_t>& columns) {
  return mask_changes(a, b, limit, mask, columns, fastest_code(VectorStep::rows));
}

cv::Rect mask_changes(const cv::Mat& a, const cv::Mat& b, int limit, cv::Mat& mask, std::vector<std::uint8_t>& columns,
                      VectorCode code) {
  CV_Assert(a.type() == CV_8UC1 && b.type() == CV_8UC1 && a.size() == b.size());
  CV_Assert(limit >= 0 && limit <= 255);
  const RowVectors* vectors = vectors_for(code);
  const int width = a.cols;
  const auto level = static_cast<std::uint8_t>(limit);
  mask.create(a.size(), CV_8UC1);
  columns.assign(static_cast<std::size_t>(width), 0);
  std::uint8_t* seen = columns.data();
  int first_row = -1;
  int last_row = -1;
  for (int y = 0; y < a.rows; ++y) {
    const std::uint8_t* first = a.ptr<std::uint8_t>(y);
    const std::uint8_t* second = b.ptr<std::uint8_t>(y);
    std::uint8_t* out = mask.ptr<std::uint8_t>(y);
    std::uint8_t any = 0;
    int x = vectors != nullptr ? vectors->changes(first, second, width, level, out, &any) : 0;
    // Written so that compilers vectorise it: no branch in the loop.
    for (; x < width; ++x) {
      const std::uint8_t difference = first[x] > second[x] ? first[x] - second[x] : second[x] - first[x];
      const std::uint8_t set = difference > level ? 255 : 0;
      out[x] = set;
      any |= set;
    }
    if (any == 0) continue;
    if (first_row < 0) first_row = y;
    last_row = y;
    for (int column = 0; column < width; ++column) seen[column] |= out[column];
  }
  if (first_row < 0) return {};
  const auto set = [](std::uint8_t value) { return value != 0; };
  const int first_column = static_cast<int>(std::find_if(columns.begin(), columns.end(), set) - columns.begin());
  const int last_column =
      width - 1 - static_cast<int>(std::find_if(columns.rbegin(), columns.rend(), set) - columns.rbegin());
  return {first_column, first_row, last_column - first_column + 1, last_row - first_row + 1};
}

cv::Rect dilate_within(const cv::Mat& mask, cv::Rect box, int iterations, cv::Mat& dilated,
                       std::vector<std::uint8_t>& scratch) {
  CV_Assert(mask.type() == CV_8UC1);
  if (box.empty()) {
    dilated.release();
    return {};
  }
  // Dilating k times with the 3x3 square is taking the largest value in the
  // (2k + 1)-square around each pixel, the parts of it outside the image left
  // out: OpenCV's border for dilation never wins.
  const int reach = std::max(iterations, 0);
  const int width = mask.cols;
  const cv::Rect grown = cv::Rect(box.x - reach, box.y - reach, box.width + 2 * reach, box.height + 2 * reach) &
                         cv::Rect(0, 0, width, mask.rows);
  // Whole rows, of which only the columns of `grown` are written, widened to
  // whole vectors where the image allows: the loops over columns below then
  // run in whole vectors.
  dilated.create(grown.height, width, CV_8UC1);
  constexpr int VECTOR = 32;
  const int first_out = grown.x / VECTOR * VECTOR;
  const int end_out = std::min(width, (grown.x + grown.width + VECTOR - 1) / VECTOR * VECTOR);
  const int first_in = std::max(first_out - reach, 0);
  const int end_in = std::min(end_out + reach, width);
  // The largest value over the rows in reach, with `reach` zero columns on
  // each side for the image's edges.
  scratch.assign(static_cast<std::size_t>(width + 2 * reach), 0);
  std::uint8_t* tallest = scratch.data() + reach;
  for (int y = grown.y; y < grown.y + grown.height; ++y) {
    // Rows outside the box hold nothing.
    const int top = std::max(y - reach, box.y);
    const int bottom = std::min(y + reach, box.y + box.height - 1);
    const std::uint8_t* top_row = mask.ptr<std::uint8_t>(top);
    std::copy(top_row + first_in, top_row + end_in, tallest + first_in);
    for (int row = top + 1; row <= bottom; ++row) {
      const std::uint8_t* source = mask.ptr<std::uint8_t>(row);
      for (int x = first_in; x < end_in; ++x) tallest[x] = std::max(tallest[x], source[x]);
    }
    std::uint8_t* out = dilated.ptr<std::uint8_t>(y - grown.y);
    const std::uint8_t* leftmost = tallest - reach;
    std::copy(leftmost + first_out, leftmost + end_out, out + first_out);
    for (int i = 1; i <= 2 * reach; ++i) {
      for (int x = first_out; x < end_out; ++x) out[x] = std::max(out[x], leftmost[x + i]);
    }
  }
  return grown;
}

}  // namespace orvanta
