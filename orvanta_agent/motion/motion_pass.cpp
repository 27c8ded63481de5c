// The motion pass: grey, blur, change mask, dilation, contours, blend. All
// but the first two steps work within the rectangle that holds the changes,
// so a still scene costs little more than its grey conversion and blur.
#include "motion_pass.h"

#include <opencv2/imgproc.hpp>

#include "blur.h"
#include "motion_steps.h"

namespace orvanta {

namespace {

// Difference above which a pixel counts as changed, and the smallest contour
// that counts as motion rather than noise.
constexpr int PIXEL_CHANGE_THRESHOLD = 25;
constexpr double MIN_CONTOUR_AREA = 100.0;
constexpr double BACKGROUND_KEEP = 0.95;
constexpr int DILATE_ITERATIONS = 2;

}  // namespace

std::optional<double> measure_motion(const cv::Mat& frame, MotionImages& images) {
  return measure_motion(frame, images, [](const cv::Mat& src, cv::Mat& dst) { gaussian_blur_21(src, dst); });
}

std::optional<double> measure_motion(const cv::Mat& frame, MotionImages& images, GreyBlur blur) {
  // Distinct buffers for every step: OpenCV copies its input first when a step
  // writes over its own source.
  bgr_to_grey(frame, images.grey_raw);
  blur(images.grey_raw, images.grey);
  if (images.background.empty()) {
    images.grey.copyTo(images.background);
    return std::nullopt;
  }
  // The changed pixels (difference over the threshold), dilated, then the
  // outer contours of the result. All of it happens within the rectangle that
  // holds the changes: outside it the mask is empty and holds no contour, and
  // the contours and their areas within it are the same as in the whole image.
  // A still scene has no such rectangle, and its area is 0.
  const cv::Rect changed =
      mask_changes(images.background, images.grey, PIXEL_CHANGE_THRESHOLD, images.changes, images.scratch);
  images.changed_area = dilate_within(images.changes, changed, DILATE_ITERATIONS, images.mask, images.scratch);
  double motion_area = 0.0;
  if (!images.changed_area.empty()) {
    const cv::Rect& region = images.changed_area;
    // Ignored pixels are cleared after the dilation, so that no change,
    // grown or not, counts where the mask says it never does.
    if (!images.watched.empty()) {
      cv::Mat dilated = images.mask(cv::Rect(region.x, 0, region.width, region.height));
      cv::bitwise_and(dilated, images.watched(region), dilated);
    }
    cv::findContours(images.mask(cv::Rect(region.x, 0, region.width, region.height)), images.contours,
                     cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    for (const auto& contour : images.contours) {
      const double area = cv::contourArea(contour);
      if (area >= MIN_CONTOUR_AREA) motion_area += area;
    }
  }
  blend_background(images.background, images.grey, BACKGROUND_KEEP);
  return motion_area;
}

std::vector<cv::Rect> motion_regions(const MotionImages& images) {
  std::vector<cv::Rect> regions;
  // The contours are kept from the last pass that had changes: a pass
  // without any leaves them as they were.
  if (images.changed_area.empty()) return regions;
  const cv::Point origin = images.changed_area.tl();
  for (const auto& contour : images.contours) {
    if (cv::contourArea(contour) >= MIN_CONTOUR_AREA) regions.push_back(cv::boundingRect(contour) + origin);
  }
  return regions;
}

}  // namespace orvanta
