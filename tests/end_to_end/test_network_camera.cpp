// A network camera whose resolution is changed while it streams: a server on
// 127.0.0.1 sends an MJPEG stream over HTTP, as such a camera does, whose
// pictures, made by ffmpeg, are 640x480 and then 320x240. The camera the agent
// opens gives every frame at the size the stream has at that moment, whole.
//
// On Windows the stream goes through the agent's own static FFmpeg, with its
// network protocols and Winsock; the pictures were made by the build machine's
// ffmpeg when the test was built, since the Windows ffmpeg.exe writes no JPEG.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "camera.h"
#include "test_support.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>
#else
#include "test_end_to_end_support.h"
#endif

using namespace orvanta_test;

namespace {

#ifdef _WIN32

// `count` JPEG pictures of one colour at one size ("640x480"), as the build
// left them in ORVANTA_NETWORK_CAMERA_PICTURES; none when one is missing.
std::vector<std::string> jpeg_pictures(const std::filesystem::path&, const std::string& colour, const std::string& size,
                                       std::size_t count) {
  std::vector<std::string> pictures;
  for (int i = 1; i <= static_cast<int>(count); ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%03d", i);
    const std::filesystem::path file =
        std::filesystem::path(ORVANTA_NETWORK_CAMERA_PICTURES) / (colour + "_" + size + "_" + number + ".jpg");
    if (!std::filesystem::exists(file)) return {};
    pictures.push_back(read_file(file));
  }
  return pictures;
}

// The same camera as the POSIX test support's: `pictures` sent once as one
// multipart MJPEG stream over HTTP to the first client on 127.0.0.1, on a port
// of its own; the stream ends after the last picture.
class MjpegServer {
 public:
  MjpegServer(std::vector<std::string> pictures, std::chrono::milliseconds interval)
      : pictures_(std::move(pictures)), interval_(interval) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
      ADD_FAILURE() << "Winsock does not start";
      return;
    }
    started_ = true;
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (listener_ == INVALID_SOCKET || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 1) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "the MJPEG server cannot listen: " << WSAGetLastError();
      return;
    }
    port_ = ntohs(address.sin_port);
    server_ = std::thread([this] { serve(); });
  }
  ~MjpegServer() {
    stopping_ = true;
    if (listener_ != INVALID_SOCKET) closesocket(listener_);
    if (server_.joinable()) server_.join();
    if (started_) WSACleanup();
  }
  MjpegServer(const MjpegServer&) = delete;
  MjpegServer& operator=(const MjpegServer&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/video.mjpg"; }

 private:
  static bool send_all(SOCKET client, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const int written = send(client, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
      if (written <= 0) return false;
      sent += static_cast<std::size_t>(written);
    }
    return true;
  }

  void serve() {
    const SOCKET client = accept(listener_, nullptr, nullptr);
    if (client == INVALID_SOCKET) return;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const int got = recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    bool sending =
        send_all(client, "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=frame\r\n\r\n");
    for (const auto& picture : pictures_) {
      if (!sending || stopping_) break;
      sending =
          send_all(client, "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(picture.size()) +
                               "\r\n\r\n" + picture + "\r\n");
      std::this_thread::sleep_for(interval_);
    }
    shutdown(client, SD_SEND);
    closesocket(client);
  }

  std::vector<std::string> pictures_;
  std::chrono::milliseconds interval_;
  bool started_ = false;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread server_;
};

#else

std::vector<std::string> jpeg_pictures(const std::filesystem::path& folder, const std::string& colour,
                                       const std::string& size, std::size_t count) {
  return make_jpeg_pictures(folder, colour, size, static_cast<int>(count));
}

#endif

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
  std::vector<std::string> pictures = jpeg_pictures(folder.path(), "blue", size_text(change.before), count);
  const std::vector<std::string> changed = jpeg_pictures(folder.path(), "red", size_text(change.after), count);
  ASSERT_EQ(pictures.size(), count);
  ASSERT_EQ(changed.size(), count);
  pictures.insert(pictures.end(), changed.begin(), changed.end());
  MjpegServer server(pictures, std::chrono::milliseconds(0));

  orvanta::CameraSettings stream;
  stream.url = server.url();
  auto camera = orvanta::open_camera(stream);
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
