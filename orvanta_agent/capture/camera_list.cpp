// The part of the camera list that is the same on every OS; see camera_list.h.
#include "camera_list.h"

#include <charconv>
#include <system_error>

namespace orvanta {

namespace {

constexpr std::string_view DEVICE_PREFIX = "video";

}  // namespace

std::optional<int> video_device_number(std::string_view file_name) {
  if (file_name.size() <= DEVICE_PREFIX.size() || file_name.substr(0, DEVICE_PREFIX.size()) != DEVICE_PREFIX) {
    return std::nullopt;
  }
  const std::string_view digits = file_name.substr(DEVICE_PREFIX.size());
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

}  // namespace orvanta
