// The tray icon's pixels: a white ring around a disc on a clear square,
// drawn here rather than loaded from a file, so that the tray needs nothing
// beside it but the agent, and every GUI side shows the very same pixels.
//
// Plain C++ with nothing of a GUI toolkit, of the process control or of the
// platform in it: whatever must draw the icon can link it alone.
#pragma once

#include <cstdint>
#include <vector>

namespace orvanta_tray {

// An image as rows of straight (not premultiplied) RGBA pixels, four bytes a
// pixel, top row first.
struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

inline constexpr int ICON_SIZE = 64;

// The 64x64 icon: transparent, a white ring 2 pixels wide in the box
// 8,8..56,56 and a disc in 16,16..48,48, green (0,200,0) when `active`, grey
// (150,150,150) when not. Every pixel is one of the colours or clear.
IconImage create_icon_image(bool active);

// The 64x64 icon of a paused agent: the same ring around a grey-blue disc
// with the two white bars of a pause sign (icon_drawing.h's draw_paused_icon).
IconImage create_paused_icon_image();

}  // namespace orvanta_tray
