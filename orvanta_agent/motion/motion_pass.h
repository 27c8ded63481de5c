// The motion pass: one colour frame compared with a slowly adapting
// background, giving the area of what changed. Its image steps are the
// loop's own (blur.h, motion_steps.h), each giving bit for bit what the OpenCV
// call it stands for gives; the contour search is OpenCV's.
//
// Every image buffer lives in MotionImages from pass to pass, so the steady
// state allocates no image.
//
// Errors: nothing here logs. An OpenCV call that fails throws cv::Exception,
// which ends the monitoring loop as an unexpected failure.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

namespace orvanta {

// The images of motion detection, kept from pass to pass so that the steady
// state allocates no image.
struct MotionImages {
  cv::Mat grey_raw, grey, changes, background;
  // The rows of the dilated changes that `changed_area` spans, the only part
  // of the image that can hold any.
  cv::Mat mask;
  cv::Rect changed_area;
  std::vector<std::vector<cv::Point>> contours;
  std::vector<std::uint8_t> scratch;
  // The pixels that count towards the motion area, 255 where they do and 0
  // where they never do, of the frames' size; empty: every pixel counts,
  // and the pass is the one without a mask, step for step.
  cv::Mat watched;
};

// One pass of motion detection on a colour frame: the area of the changed
// regions against the background, which then moves 5 % towards the frame. The
// first frame only becomes the background, and nothing is measured.
std::optional<double> measure_motion(const cv::Mat& frame, MotionImages& images);
// The same with another blur in place of the loop's, to compare them.
using GreyBlur = void (*)(const cv::Mat& src, cv::Mat& dst);
std::optional<double> measure_motion(const cv::Mat& frame, MotionImages& images, GreyBlur blur);

// The bounding boxes, in the frame's pixels, of the regions the last pass
// counted as motion (those whose areas make up its motion area); none after
// a pass that found no change or only set the background.
std::vector<cv::Rect> motion_regions(const MotionImages& images);

}  // namespace orvanta
