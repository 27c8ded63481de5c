// The cameras the system lists, on Linux: the device names the list takes,
// and the list against the devices this machine has (none, often, on a
// build machine; then the list is empty).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "camera_list.h"

using orvanta::list_cameras;
using orvanta::video_device_number;

TEST(CameraList, DeviceNumberIsTheWholeNumberAfterVideo) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"video0", 0},
      {"video12", 12},
      {"video", std::nullopt},
      {"video1a", std::nullopt},
      {"vbi0", std::nullopt},
      {"video-1", std::nullopt},
      {"Video0", std::nullopt},
      {"video99999999999", std::nullopt},
      {"media0", std::nullopt},
  };
  for (const auto& [name, number] : cases) EXPECT_EQ(video_device_number(name), number) << name;
}

// Every capturing device of this machine that its user may open is listed,
// once, by its number and card name, and nothing else is.
TEST(CameraList, ListsTheDevicesOfThisMachineThatCapture) {
  std::set<int> capturing;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/dev", error), end; !error && entry != end; entry.increment(error)) {
    const auto number = video_device_number(entry->path().filename().string());
    if (!number) continue;
    const int file = open(entry->path().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) continue;
    v4l2_capability capability{};
    const bool asked = ioctl(file, VIDIOC_QUERYCAP, &capability) == 0;
    close(file);
    const auto caps =
        (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps : capability.capabilities;
    if (asked && (caps & V4L2_CAP_VIDEO_CAPTURE)) capturing.insert(*number);
  }
  std::set<int> listed;
  int previous = -1;
  for (const auto& camera : list_cameras()) {
    EXPECT_GT(camera.index, previous) << "in the order of their indexes, each once";
    previous = camera.index;
    listed.insert(camera.index);
    EXPECT_FALSE(camera.name.empty()) << camera.index;
  }
  EXPECT_EQ(listed, capturing);
}
