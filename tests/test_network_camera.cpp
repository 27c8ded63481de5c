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

TEST(NetworkCamera, StreamWhoseResolutionChangesGivesFramesAtTheNewSize) {
  TempDir folder;
  const int before = 20;
  const int after = 20;
  std::vector<std::string> pictures = make_jpeg_pictures(folder.path(), "blue", "640x480", before);
  const std::vector<std::string> smaller = make_jpeg_pictures(folder.path(), "red", "320x240", after);
  ASSERT_EQ(pictures.size(), static_cast<std::size_t>(before));
  ASSERT_EQ(smaller.size(), static_cast<std::size_t>(after));
  pictures.insert(pictures.end(), smaller.begin(), smaller.end());
  MjpegServer server(pictures, std::chrono::milliseconds(0));

  orvanta::CameraSpec spec;
  spec.url = server.url();
  auto camera = orvanta::open_camera(spec);
  ASSERT_TRUE(camera);
  std::vector<cv::Size> sizes;
  cv::Mat frame;
  cv::Scalar last_colour;
  while (sizes.size() < pictures.size() && camera->read(frame)) {
    sizes.push_back(frame.size());
    last_colour = cv::mean(frame);
  }
  camera->release();

  // Every picture of the first size, then only the smaller, none lost in
  // between; the last frame is the red picture itself (BGR), not the blue one's rest.
  ASSERT_GT(sizes.size(), static_cast<std::size_t>(before));
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(sizes[i], i < static_cast<std::size_t>(before) ? cv::Size(640, 480) : cv::Size(320, 240))
        << "frame " << i;
  }
  EXPECT_GT(last_colour[2], 200.0);
  EXPECT_LT(last_colour[0], 50.0);
}
