// A network camera whose resolution is changed while it streams: a server on
// 127.0.0.1 sends an MJPEG stream over HTTP, as such a camera does, whose
// pictures, made by ffmpeg, are 640x480 and then 320x240. The camera the agent
// opens gives every frame at the size the stream has at that moment, whole.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "camera.h"
#include "test_end_to_end_support.h"
#include "test_support.h"

namespace {

using namespace orvanta_test;

// ffmpeg's JPEG pictures of one colour at one size, in the order they are sent.
std::vector<std::string> make_pictures(const std::filesystem::path& folder, const std::string& name,
                                       const std::string& colour, const std::string& size, int count) {
  const auto pattern = folder / (name + "%03d.jpg");
  if (!run_ffmpeg({"-f", "lavfi", "-i", "color=c=" + colour + ":s=" + size + ":r=10", "-frames:v",
                   std::to_string(count), pattern.string()})) {
    return {};
  }
  std::vector<std::string> pictures;
  for (int i = 1; i <= count; ++i) {
    char file_name[64];
    std::snprintf(file_name, sizeof file_name, "%s%03d.jpg", name.c_str(), i);
    pictures.push_back(read_file(folder / file_name));
  }
  return pictures;
}

bool send_all(int socket, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t written = send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (written <= 0) return false;
    sent += static_cast<std::size_t>(written);
  }
  return true;
}

// Serves `pictures` once, as one multipart MJPEG stream, to the first client
// on a port of its own; the stream ends after the last picture.
class MjpegServer {
 public:
  explicit MjpegServer(std::vector<std::string> pictures) : pictures_(std::move(pictures)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    server_ = std::thread([this] { serve(); });
  }
  ~MjpegServer() {
    shutdown(listener_, SHUT_RDWR);
    if (server_.joinable()) server_.join();
    close(listener_);
  }
  MjpegServer(const MjpegServer&) = delete;
  MjpegServer& operator=(const MjpegServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/video.mjpg"; }

 private:
  void serve() {
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    bool sending =
        send_all(client, "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=frame\r\n\r\n");
    for (const auto& picture : pictures_) {
      if (!sending) break;
      sending =
          send_all(client, "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(picture.size()) +
                               "\r\n\r\n" + picture + "\r\n");
    }
    close(client);
  }

  std::vector<std::string> pictures_;
  int listener_ = -1;
  int port_ = 0;
  std::thread server_;
};

}  // namespace

TEST(NetworkCamera, StreamWhoseResolutionChangesGivesFramesAtTheNewSize) {
  TempDir folder;
  const int before = 20;
  const int after = 20;
  std::vector<std::string> pictures = make_pictures(folder.path(), "blue", "blue", "640x480", before);
  const std::vector<std::string> smaller = make_pictures(folder.path(), "red", "red", "320x240", after);
  ASSERT_EQ(pictures.size(), static_cast<std::size_t>(before));
  ASSERT_EQ(smaller.size(), static_cast<std::size_t>(after));
  pictures.insert(pictures.end(), smaller.begin(), smaller.end());
  MjpegServer server(pictures);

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
