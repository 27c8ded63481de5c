// The camera the capture stage opens, as the settings name it: a device by
// its index, asked for a size and rate, or a network camera's address (or a
// video file) in its place.
#pragma once

#include <string>

namespace orvanta {

struct CameraSettings {
  int index = 0;
  // Watched in place of camera `index` when not empty.
  std::string url;
  int width = 640;
  int height = 480;
  int fps = 10;
  // Shown as "***" wherever it stands in `url` when the camera is named.
  std::string api_key;
};

}  // namespace orvanta
