// The cameras this computer offers, for the settings window's choice and
// `orvanta_check --cameras`: each with the index camera_index takes to open
// it through the agent's capture back end, and the name the system gives it.
// Linux: the /dev/video* devices that can capture (V4L2's device caps), with
// their card names, the index being the device's number, as OpenCV's V4L2
// back end opens it. Windows: DirectShow's video input devices, in the order
// DirectShow lists them, which is how OpenCV's DirectShow back end numbers
// them, with their friendly names.
//
// Plain C++ without an image library, so that the tray links it alone.
//
// Errors: nothing here throws or logs; a device that cannot be asked (its
// permissions, a device that went) is left out of the list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta {

struct ListedCamera {
  int index = 0;
  std::string name;  // UTF-8, as the system gives it; may be empty
};

// In the order of their indexes.
std::vector<ListedCamera> list_cameras();

// The number of a V4L2 device by its file name in /dev: 12 for "video12";
// nothing for anything else ("video", "video1a", "vbi0", "video-1").
std::optional<int> video_device_number(std::string_view file_name);

}  // namespace orvanta
