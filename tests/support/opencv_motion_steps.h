// One pass of motion detection made of OpenCV's own calls alone, as the loop
// did it before it had steps of its own: what the loop's results are compared
// with, and its speed measured against.
#pragma once

#include <optional>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace orvanta_test {

struct OpenCVMotionImages {
  cv::Mat grey_raw, grey, difference, threshold_mask, mask, background;
  std::vector<std::vector<cv::Point>> contours;
};

// The area of the changed regions against the background, which then moves
// 5 % towards the frame; the first frame only becomes the background.
inline std::optional<double> opencv_motion_pass(const cv::Mat& frame, OpenCVMotionImages& images) {
  cv::cvtColor(frame, images.grey_raw, cv::COLOR_BGR2GRAY);
  cv::GaussianBlur(images.grey_raw, images.grey, cv::Size(21, 21), 0);
  if (images.background.empty()) {
    images.grey.copyTo(images.background);
    return std::nullopt;
  }
  cv::absdiff(images.background, images.grey, images.difference);
  cv::threshold(images.difference, images.threshold_mask, 25.0, 255, cv::THRESH_BINARY);
  cv::dilate(images.threshold_mask, images.mask, cv::Mat(), cv::Point(-1, -1), 2);
  cv::findContours(images.mask, images.contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  double area = 0.0;
  for (const auto& contour : images.contours) {
    const double contour_area = cv::contourArea(contour);
    if (contour_area >= 100.0) area += contour_area;
  }
  cv::addWeighted(images.background, 0.95, images.grey, 0.05, 0, images.background);
  return area;
}

}  // namespace orvanta_test
