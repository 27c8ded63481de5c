// The motion loop's own image steps against the OpenCV calls they stand for,
// pixel for pixel, in every version this CPU can run.
#include <gtest/gtest.h>

#include <string>

#include <opencv2/imgproc.hpp>

#include "motion_steps.h"

using namespace orvanta;

namespace {

cv::Mat random_image(int width, int height, int type, int seed) {
  cv::Mat image(height, width, type);
  cv::RNG rng(seed);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

// Widths about the vector sizes (16 to 64 pixels) and camera sizes with one too many.
const std::vector<cv::Size> SIZES = {{1, 1},   {2, 3},   {15, 2},    {16, 1},    {17, 4},   {31, 3},
                                     {32, 2},  {33, 5},  {63, 2},    {64, 3},    {65, 7},   {95, 1},
                                     {127, 3}, {129, 9}, {161, 121}, {320, 240}, {641, 481}};

TEST(GreyConversion, EveryColourAsOpenCVInEveryVersion) {
  // All 2^24 colours, 4096 to a row.
  cv::Mat colours(4096, 4096, CV_8UC3);
  for (int y = 0; y < colours.rows; ++y) {
    for (int x = 0; x < colours.cols; ++x) {
      const int colour = y * colours.cols + x;
      colours.at<cv::Vec3b>(y, x) = {static_cast<uchar>(colour), static_cast<uchar>(colour >> 8),
                                     static_cast<uchar>(colour >> 16)};
    }
  }
  cv::Mat expected;
  cv::cvtColor(colours, expected, cv::COLOR_BGR2GRAY);
  for (VectorCode code : usable_codes(VectorStep::rows)) {
    cv::Mat grey;
    bgr_to_grey(colours, grey, code);
    EXPECT_EQ(cv::countNonZero(grey != expected), 0) << vector_code_name(code);
  }
}

TEST(GreyConversion, OddSizesAndViewsAsOpenCVInEveryVersion) {
  const cv::Mat large = random_image(700, 500, CV_8UC3, 3);
  for (VectorCode code : usable_codes(VectorStep::rows)) {
    for (const cv::Size& size : SIZES) {
      // A view into a larger image, whose rows are not where a whole image's would be.
      for (const cv::Mat& frame : {random_image(size.width, size.height, CV_8UC3, size.area()),
                                   large(cv::Rect(cv::Point(size.width % 7, 3), size))}) {
        cv::Mat expected, grey;
        cv::cvtColor(frame, expected, cv::COLOR_BGR2GRAY);
        bgr_to_grey(frame, grey, code);
        ASSERT_EQ(grey.size(), expected.size());
        EXPECT_EQ(cv::countNonZero(grey != expected), 0)
            << vector_code_name(code) << ", " << size.width << "x" << size.height;
      }
    }
  }
}

TEST(ChangeMask, AsOpenCVsDifferenceAndThresholdWithTheRectangleOfChanges) {
  for (VectorCode code : usable_codes(VectorStep::rows)) {
    for (const cv::Size& size : SIZES) {
      for (int limit : {0, 25, 200, 254, 255}) {
        const cv::Mat a = random_image(size.width, size.height, CV_8UC1, size.area() + limit);
        const cv::Mat b = random_image(size.width, size.height, CV_8UC1, size.area() + limit + 1);
        cv::Mat difference, expected, mask;
        cv::absdiff(a, b, difference);
        cv::threshold(difference, expected, limit, 255, cv::THRESH_BINARY);
        std::vector<std::uint8_t> columns;
        const cv::Rect box = mask_changes(a, b, limit, mask, columns, code);
        const std::string what = std::string(vector_code_name(code)) + ", " + std::to_string(size.width) + "x" +
                                 std::to_string(size.height) + ", limit " + std::to_string(limit);
        EXPECT_EQ(cv::countNonZero(mask != expected), 0) << what;
        EXPECT_EQ(box, cv::boundingRect(expected)) << what;
      }
    }
  }
}

TEST(ChangeMask, FewChangesGiveTheirRectangleAndNoneAnEmptyOne) {
  for (VectorCode code : usable_codes(VectorStep::rows)) {
    const cv::Mat background(121, 161, CV_8UC1, cv::Scalar(100));
    cv::Mat frame = background.clone();
    cv::Mat mask;
    std::vector<std::uint8_t> columns;
    // A difference of exactly the limit is no change.
    frame.at<uchar>(60, 80) = 125;
    EXPECT_TRUE(mask_changes(background, frame, 25, mask, columns, code).empty()) << vector_code_name(code);
    EXPECT_EQ(cv::countNonZero(mask), 0);
    // Changes in both directions, in the corners and at the last columns a vector leaves.
    frame.at<uchar>(0, 160) = 126;
    frame.at<uchar>(120, 0) = 0;
    frame.at<uchar>(7, 159) = 255;
    EXPECT_EQ(mask_changes(background, frame, 25, mask, columns, code), cv::Rect(0, 0, 161, 121))
        << vector_code_name(code);
    EXPECT_EQ(cv::countNonZero(mask), 3);
    frame = background.clone();
    frame.at<uchar>(50, 130) = 50;
    frame.at<uchar>(52, 140) = 150;
    EXPECT_EQ(mask_changes(background, frame, 25, mask, columns, code), cv::Rect(130, 50, 11, 3))
        << vector_code_name(code);
  }
}

// Checks dilate_within against cv::dilate on the whole mask.
void expect_dilation_as_opencv(const cv::Mat& mask, int iterations, const std::string& what) {
  cv::Mat expected;
  cv::dilate(mask, expected, cv::Mat(), cv::Point(-1, -1), iterations);
  cv::Mat dilated;
  std::vector<std::uint8_t> scratch;
  const cv::Rect area = dilate_within(mask, cv::boundingRect(mask), iterations, dilated, scratch);
  if (area.empty()) {
    EXPECT_EQ(cv::countNonZero(expected), 0) << what;
    return;
  }
  ASSERT_EQ(dilated.size(), cv::Size(mask.cols, area.height)) << what;
  const cv::Rect within(area.x, 0, area.width, area.height);
  EXPECT_EQ(cv::countNonZero(dilated(within) != expected(area)), 0) << what;
  // Nothing is set outside the rectangle returned.
  EXPECT_EQ(cv::countNonZero(expected), cv::countNonZero(expected(area))) << what;
}

TEST(Dilation, AsOpenCVsWithinTheChangedRows) {
  for (int iterations : {1, 2, 3}) {
    for (const cv::Size& size : SIZES) {
      // Sparse specks, so that rows and columns without any are common.
      cv::Mat specks = random_image(size.width, size.height, CV_8UC1, size.area() * iterations);
      cv::threshold(specks, specks, 250, 255, cv::THRESH_BINARY);
      expect_dilation_as_opencv(specks, iterations,
                                std::to_string(size.width) + "x" + std::to_string(size.height) + " specks, " +
                                    std::to_string(iterations) + " iterations");
    }
    // A pixel in each corner, a blob at an edge, one in the middle of a wide
    // image, and an empty mask.
    cv::Mat corners(48, 70, CV_8UC1, cv::Scalar(0));
    corners.at<uchar>(0, 0) = corners.at<uchar>(0, 69) = corners.at<uchar>(47, 0) = corners.at<uchar>(47, 69) = 255;
    expect_dilation_as_opencv(corners, iterations, "corners");
    cv::Mat edge(48, 70, CV_8UC1, cv::Scalar(0));
    edge(cv::Rect(66, 20, 4, 9)).setTo(255);
    expect_dilation_as_opencv(edge, iterations, "edge");
    cv::Mat middle(30, 200, CV_8UC1, cv::Scalar(0));
    middle(cv::Rect(90, 12, 7, 5)).setTo(255);
    middle.at<uchar>(16, 100) = 255;
    expect_dilation_as_opencv(middle, iterations, "middle");
    expect_dilation_as_opencv(cv::Mat(48, 70, CV_8UC1, cv::Scalar(0)), iterations, "empty");
  }
}

TEST(BackgroundBlend, AsOpenCVsWeightedSumInEveryVersion) {
#if !defined(_WIN32) && (defined(__x86_64__) || defined(__i386__))
  // OpenCV of this system computes the blend as the vector versions do, so
  // they are the ones compared below, not OpenCV standing in for them.
  for (VectorCode code : usable_codes(VectorStep::rows))
    EXPECT_TRUE(blend_matches_opencv(0.95, code)) << vector_code_name(code);
#endif
  for (VectorCode code : usable_codes(VectorStep::rows)) {
    for (double keep : {0.95, 0.5, 0.3}) {
      for (const cv::Size& size : SIZES) {
        const cv::Mat background = random_image(size.width, size.height, CV_8UC1, size.area());
        const cv::Mat grey = random_image(size.width, size.height, CV_8UC1, size.area() + 1);
        cv::Mat expected;
        cv::addWeighted(background, keep, grey, 1.0 - keep, 0, expected);
        cv::Mat blended = background.clone();
        blend_background(blended, grey, keep, code);
        EXPECT_EQ(cv::countNonZero(blended != expected), 0)
            << vector_code_name(code) << ", keep " << keep << ", " << size.width << "x" << size.height;
      }
    }
  }
}

}  // namespace
