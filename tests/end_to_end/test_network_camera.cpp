// A network camera whose resolution is changed while it streams: a server on
// 127.0.0.1 sends an MJPEG stream over HTTP, as such a camera does, whose
// pictures, made by ffmpeg, are 640x480 and then 320x240. The camera the agent
// opens gives every frame at the size the stream has at that moment, whole.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "camera.h"
#include "test_end_to_end_support.h"
#include "test_support.h"

using namespace orvanta_test;

namespace {

struct SizeChange {
  const char* name;
  cv::Size before;
  cv::Size after;
};

class NetworkCamera : public ::testing::TestWithParam<SizeChange> {};

std::string size_text(cv::Size size) { return std::to_string(size.width) + "x" + std::to_string(size.height); }

}  // namespace

TEST_P(NetworkCamera, StreamWhoseResolutionChangesGivesEveryFrameAtItsOwnSize) {
  const SizeChange change = GetParam();
  TempDir folder;
  const std::size_t count = 20;
  std::vector<std::string> pictures = make_jpeg_pictures(folder.path(), "blue", size_text(change.before), count);
  const std::vector<std::string> changed = make_jpeg_pictures(folder.path(), "red", size_text(change.after), count);
  ASSERT_EQ(pictures.size(), count);
  ASSERT_EQ(changed.size(), count);
  pictures.insert(pictures.end(), changed.begin(), changed.end());
  MjpegServer server(pictures, std::chrono::milliseconds(0));

  orvanta::CameraSpec spec;
  spec.url = server.url();
  auto camera = orvanta::open_camera(spec);
  ASSERT_TRUE(camera);
  std::vector<cv::Size> sizes;
  cv::Mat frame;
  cv::Scalar last_colour;
  while (camera->read(frame)) {
    sizes.push_back(frame.size());
    last_colour = cv::mean(frame);
  }
  camera->release();

  // Every picture, at the size it was sent; the last is the red picture
  // itself (BGR), not the rest of a blue one.
  ASSERT_EQ(sizes.size(), pictures.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(sizes[i], i < count ? change.before : change.after) << "frame " << i;
  }
  EXPECT_GT(last_colour[2], 200.0);
  EXPECT_LT(last_colour[0], 50.0);
}

INSTANTIATE_TEST_SUITE_P(Table, NetworkCamera,
                         ::testing::Values(SizeChange{"Smaller", {640, 480}, {320, 240}},
                                           SizeChange{"Larger", {320, 240}, {640, 480}},
                                           SizeChange{"WiderOnly", {320, 240}, {640, 240}}),
                         [](const auto& info) { return std::string(info.param.name); });
