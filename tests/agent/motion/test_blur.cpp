// The loop's 21x21 blur against OpenCV's, pixel for pixel, in every version
// this CPU can run; and motion detection against OpenCV's own steps, on one
// thread and on OpenCV's worker pool.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <opencv2/imgproc.hpp>

#include "blur.h"
#include "motion_pass.h"
#include "opencv_motion_steps.h"

using namespace orvanta;

namespace {

struct Pattern {
  const char* name;
  std::function<cv::Mat(int width, int height)> draw;
};

cv::Mat random_image(int width, int height, int seed) {
  cv::Mat image(height, width, CV_8UC1);
  cv::RNG rng(seed);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

cv::Mat stripes(int width, int height, bool across, int period) {
  cv::Mat image(height, width, CV_8UC1);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) image.at<uchar>(y, x) = ((across ? y : x) / period) % 2 ? 255 : 0;
  }
  return image;
}

cv::Mat checkerboard(int width, int height, int square) {
  cv::Mat image(height, width, CV_8UC1);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) image.at<uchar>(y, x) = (x / square + y / square) % 2 ? 255 : 0;
  }
  return image;
}

const std::vector<Pattern> PATTERNS = {
    {"random", [](int w, int h) { return random_image(w, h, w * 1000 + h); }},
    {"all 0", [](int w, int h) { return cv::Mat(h, w, CV_8UC1, cv::Scalar(0)); }},
    {"all 255", [](int w, int h) { return cv::Mat(h, w, CV_8UC1, cv::Scalar(255)); }},
    {"upright stripes", [](int w, int h) { return stripes(w, h, false, 1); }},
    {"wide upright stripes", [](int w, int h) { return stripes(w, h, false, 7); }},
    {"level stripes", [](int w, int h) { return stripes(w, h, true, 1); }},
    {"checkerboard", [](int w, int h) { return checkerboard(w, h, 1); }},
    {"coarse checkerboard", [](int w, int h) { return checkerboard(w, h, 5); }},
};

// Sizes at the edges of the vectors (8 and 16 columns) and of the kernel (21
// taps, 10 each side), and camera sizes with a column or a row too many.
const std::vector<cv::Size> SIZES = {
    {1, 1},   {2, 1},   {1, 2},     {3, 5},     {7, 3},     {8, 8},     {9, 11},    {10, 10},
    {11, 11}, {15, 9},  {16, 16},   {17, 17},   {20, 21},   {21, 20},   {22, 22},   {23, 1},
    {1, 23},  {31, 33}, {32, 31},   {33, 32},   {47, 13},   {48, 48},   {49, 50},   {63, 64},
    {100, 1}, {1, 100}, {161, 121}, {320, 240}, {321, 239}, {641, 481}, {640, 480},
};

// Differing pixels between ours and cv::GaussianBlur(src, Size(21, 21), 0).
int differing_pixels(const cv::Mat& src, VectorCode code) {
  cv::Mat expected, ours;
  cv::GaussianBlur(src, expected, cv::Size(21, 21), 0);
  gaussian_blur_21(src, ours, code);
  if (ours.size() != expected.size() || ours.type() != expected.type()) return -1;
  return cv::countNonZero(ours != expected);
}

TEST(Blur, EqualsOpenCVOnPatternsAndSizesInEveryVersion) {
  for (VectorCode code : usable_codes(VectorStep::blur)) {
    for (const Pattern& pattern : PATTERNS) {
      for (const cv::Size& size : SIZES) {
        EXPECT_EQ(differing_pixels(pattern.draw(size.width, size.height), code), 0)
            << vector_code_name(code) << ", " << pattern.name << ", " << size.width << "x" << size.height;
      }
    }
  }
}

TEST(Blur, EqualsOpenCVOnRandomImagesOfEverySmallSize) {
  for (VectorCode code : usable_codes(VectorStep::blur)) {
    for (int height = 1; height <= 45; ++height) {
      for (int width = 1; width <= 45; ++width) {
        ASSERT_EQ(differing_pixels(random_image(width, height, width * 100 + height), code), 0)
            << vector_code_name(code) << ", " << width << "x" << height;
      }
    }
  }
}

TEST(Blur, InPlaceAndOnAViewAsOpenCV) {
  const cv::Mat original = random_image(83, 61, 5);
  cv::Mat expected;
  cv::GaussianBlur(original, expected, cv::Size(21, 21), 0);
  cv::Mat image = original.clone();
  gaussian_blur_21(image, image);
  EXPECT_EQ(cv::countNonZero(image != expected), 0);

  // A view's border comes from the pixels around it in OpenCV's blur.
  const cv::Mat view = original(cv::Rect(9, 7, 40, 30));
  cv::Mat view_expected, view_ours;
  cv::GaussianBlur(view, view_expected, cv::Size(21, 21), 0);
  gaussian_blur_21(view, view_ours);
  EXPECT_EQ(cv::countNonZero(view_ours != view_expected), 0);
}

TEST(Blur, TheFastestVersionIsUsable) {
  const std::vector<VectorCode> codes = usable_codes(VectorStep::blur);
  EXPECT_EQ(codes.front(), VectorCode::plain);
  EXPECT_EQ(fastest_code(VectorStep::blur), codes.back());
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512vbmi");
  const VectorCode expected = avx512                           ? VectorCode::avx512
                              : __builtin_cpu_supports("avx2") ? VectorCode::avx2
                                                               : VectorCode::sse2;
  EXPECT_EQ(fastest_code(VectorStep::blur), expected);
#endif
}

// A camera-like scene (sensor noise, a figure walking across), and two short
// ones in which a uniform frame brightens by exactly the threshold and by one more.
std::vector<std::vector<cv::Mat>> scenes() {
  std::vector<cv::Mat> walking;
  cv::RNG rng(11);
  for (int i = 0; i < 24; ++i) {
    cv::Mat frame(120, 160, CV_8UC3, cv::Scalar::all(100));
    cv::Mat noise(frame.size(), CV_8UC3);
    rng.fill(noise, cv::RNG::NORMAL, 0, 6);
    frame += noise;
    if (i >= 4 && i < 14) cv::rectangle(frame, cv::Rect(8 * i, 30, 20, 50), cv::Scalar(20, 30, 40), cv::FILLED);
    walking.push_back(frame);
  }
  const auto uniform = [](int grey) { return cv::Mat(120, 160, CV_8UC3, cv::Scalar::all(grey)); };
  // Shapes whose contours the rectangle of changes must keep whole: blobs in
  // the corners and on the edges, a ring around an island (only the outer
  // contour counts), specks under the smallest area, and a whole frame
  // changing, on a size no vector width divides.
  std::vector<cv::Mat> shapes;
  cv::RNG shapes_rng(13);
  for (int i = 0; i < 6; ++i) {
    cv::Mat frame(121, 161, CV_8UC3, cv::Scalar(60, 90, 120));
    cv::Mat noise(frame.size(), CV_8UC3);
    shapes_rng.fill(noise, cv::RNG::NORMAL, 0, 4);
    frame += noise;
    if (i >= 2) {
      cv::rectangle(frame, cv::Rect(0, 0, 12, 9), cv::Scalar::all(250), cv::FILLED);
      cv::rectangle(frame, cv::Rect(150, 110, 11, 11), cv::Scalar::all(0), cv::FILLED);
      cv::rectangle(frame, cv::Rect(70, 112, 30, 9), cv::Scalar::all(255), cv::FILLED);
      cv::circle(frame, cv::Point(60, 50), 25, cv::Scalar::all(0), 6);
      cv::circle(frame, cv::Point(60, 50), 5, cv::Scalar::all(255), cv::FILLED);
      cv::circle(frame, cv::Point(120 + i, 30), 1, cv::Scalar::all(255), cv::FILLED);
    }
    if (i == 5) frame = cv::Scalar::all(255) - frame;
    shapes.push_back(frame);
  }
  return {walking, {uniform(100), uniform(125)}, {uniform(100), uniform(126)}, shapes};
}

struct Measured {
  std::vector<double> areas;
  std::vector<cv::Mat> backgrounds;
};

Measured measure_all(const std::vector<cv::Mat>& frames) {
  Measured measured;
  MotionImages images;
  for (const cv::Mat& frame : frames) {
    const std::optional<double> area = measure_motion(frame, images);
    measured.areas.push_back(area.value_or(-1.0));
    measured.backgrounds.push_back(images.background.clone());
  }
  return measured;
}

// The loop's steps as they were before the loop had steps of its own.
Measured measure_all_with_opencv(const std::vector<cv::Mat>& frames) {
  Measured measured;
  orvanta_test::OpenCVMotionImages images;
  for (const cv::Mat& frame : frames) {
    measured.areas.push_back(orvanta_test::opencv_motion_pass(frame, images).value_or(-1.0));
    measured.backgrounds.push_back(images.background.clone());
  }
  return measured;
}

void expect_same(const Measured& got, const Measured& expected, const std::string& what) {
  ASSERT_EQ(got.areas.size(), expected.areas.size()) << what;
  for (std::size_t i = 0; i < got.areas.size(); ++i) {
    EXPECT_EQ(got.areas[i], expected.areas[i]) << what << ", pass " << i;
    EXPECT_EQ(cv::countNonZero(got.backgrounds[i] != expected.backgrounds[i]), 0) << what << ", pass " << i;
  }
}

TEST(MotionDetection, SameAreasAndBackgroundsAsOpenCVsStepsOnOneThreadAndOnThePool) {
  const int pool = cv::getNumThreads();
  const std::vector<std::vector<cv::Mat>> all = scenes();
  std::vector<Measured> reference;
  for (const auto& frames : all) reference.push_back(measure_all_with_opencv(frames));

  // The scenes show motion and stillness, and the threshold's edge.
  EXPECT_GT(reference[0].areas[6], 0.0);
  EXPECT_EQ(reference[0].areas[23], 0.0);
  EXPECT_EQ(reference[1].areas[1], 0.0);
  EXPECT_EQ(reference[2].areas[1], 159.0 * 119.0);
  EXPECT_GT(reference[3].areas[2], 0.0);
  EXPECT_EQ(reference[3].areas[5], 160.0 * 120.0);

  for (std::size_t scene = 0; scene < all.size(); ++scene) {
    const std::string name = "scene " + std::to_string(scene);
    expect_same(measure_all(all[scene]), reference[scene], name + ", worker pool");
    cv::setNumThreads(1);
    expect_same(measure_all(all[scene]), reference[scene], name + ", one thread");
    expect_same(measure_all_with_opencv(all[scene]), reference[scene], name + ", OpenCV's steps on one thread");
    cv::setNumThreads(pool);
  }
}

}  // namespace
