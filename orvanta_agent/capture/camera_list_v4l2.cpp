// The cameras on Linux: the V4L2 devices in /dev that can capture.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "camera_list.h"

namespace orvanta {

namespace {

// The device's card name when it captures video; nothing when it does not
// or cannot be asked.
std::optional<std::string> capture_card(const std::filesystem::path& device) {
  // Opened as OpenCV opens it, but for this one question.
  const int file = open(device.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (file < 0) return std::nullopt;
  v4l2_capability capability{};
  int asked = -1;
  do {
    asked = ioctl(file, VIDIOC_QUERYCAP, &capability);
  } while (asked < 0 && errno == EINTR);
  close(file);
  if (asked < 0) return std::nullopt;
  // A driver that offers several devices tells each one's own caps apart
  // from the whole hardware's: a metadata node of a webcam captures nothing.
  const __u32 caps =
      (capability.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? capability.device_caps : capability.capabilities;
  if ((caps & V4L2_CAP_VIDEO_CAPTURE) == 0) return std::nullopt;
  const char* card = reinterpret_cast<const char*>(capability.card);
  return std::string(card, strnlen(card, sizeof capability.card));
}

}  // namespace

std::vector<ListedCamera> list_cameras() {
  std::vector<ListedCamera> cameras;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/dev", error), end; !error && entry != end; entry.increment(error)) {
    const std::optional<int> number = video_device_number(entry->path().filename().string());
    if (!number) continue;
    std::error_code ignored;
    if (!entry->is_character_file(ignored)) continue;
    if (std::optional<std::string> card = capture_card(entry->path())) cameras.push_back({*number, std::move(*card)});
  }
  std::sort(cameras.begin(), cameras.end(),
            [](const ListedCamera& a, const ListedCamera& b) { return a.index < b.index; });
  return cameras;
}

}  // namespace orvanta
