// Which parts of the picture the motion pass watches, and when a change is
// light rather than motion.
//
// A mask is a picture of any size, read from a PNG or PGM file and scaled to
// the frame: its white parts are watched, its black parts ignored (a grey of
// at least half-way counts as white, and a picture with an alpha channel
// ignores its transparent parts). Zones are rectangles in fractions of the
// frame; with both, only what both watch is watched. The pixels of the
// frame's size are made once per size, so a pass only reads them.
//
// The PNG reader is this system's own (zlib's inflate and PNG's row filters):
// the image library built for Windows holds no PNG or PGM reader.
//
// Errors: a mask that cannot be read gives the reason in words and no
// picture; nothing here logs or throws.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace orvanta {

// What is watched for motion: a mask picture (empty: none) and zones as
// [x, y, width, height] in fractions of the frame (none: the whole frame).
struct WatchedArea {
  cv::Mat mask_picture;  // 8-bit, one channel, 0 ignored and 255 watched
  std::vector<std::array<double, 4>> zones;
  bool everything() const { return mask_picture.empty() && zones.empty(); }
};

// A mask picture read from a PNG or PGM file, as 255 where it watches and 0
// where it ignores; or the reason it could not be read.
struct MaskRead {
  cv::Mat picture;
  std::string error;
};
MaskRead read_mask_picture(const std::filesystem::path& path);

// The watched pixels for frames of `size`: 255 watched, 0 ignored; empty
// when the whole frame is watched.
cv::Mat watched_pixels(const WatchedArea& area, cv::Size size);

// The rule for a change of light: a compared frame whose motion area is more
// than `share` (0 to 1) of the watched pixels changed all at once.
struct LightChangeRule {
  bool ignore_light_changes = false;
  double share = 0.6;
};
bool is_light_change(const LightChangeRule& rule, double motion_area, double watched_pixel_count);

}  // namespace orvanta
