// The Orvanta icon, a white ring around a disc, drawn by code at any size:
// the tray shows it in the notification area, the build writes it into the
// programs' icon file, and the agent's window shows it on Linux. It is drawn,
// not stored as a picture, so that every place shows the same shapes and
// nothing binary lives in the sources. No toolkit and no library: the tray
// and the agent both link this, and neither links the other.
#pragma once

#include <cstdint>
#include <vector>

namespace orvanta_icon {

// An image as rows of straight (not premultiplied) RGBA pixels, four bytes a
// pixel, top row first.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// The size the shapes are given at: on a transparent 64x64 square, a white
// ring 2 pixels wide in the box 8,8..56,56 around a disc in 16,16..48,48.
inline constexpr int DRAWING_SIZE = 64;

// The disc's colour: green (0,200,0) when `active`, grey (150,150,150) when not.
//
// At DRAWING_SIZE each pixel takes a shape's colour when its centre lies
// inside the shape, as an aliased painter fills it: every pixel is one of the
// colours or clear, and each shape stays inside its box, symmetric about the
// centre. At any other size the shapes are scaled to it and each pixel is
// their cover of it, so edges stay smooth; the ring is never thinner than one
// pixel, so it does not fade out at 16 pixels.
RgbaImage draw_icon(int size, bool active);

// The icon of a paused Orvanta: the same ring around a grey-blue disc
// (100, 128, 165) that holds two white upright bars, a pause sign, so that it
// differs from the others by shape as well as by colour. The bars fill the
// boxes 24,22..30,42 and 34,22..40,42 at DRAWING_SIZE, and are drawn as the
// shapes above at every size.
RgbaImage draw_paused_icon(int size);

// What the agent's state is, as its icon shows it.
enum class IconState { monitoring, attention, not_monitoring, paused };

// The icon for a state, each told apart by its shape as well as its colour,
// as the tray shows them: monitoring and not monitoring are draw_icon's green
// and grey discs, paused draw_paused_icon's; attention an amber disc (255,
// 176, 0) holding a dark exclamation mark (40, 40, 40), a bar in
// 29,20..35,37 over a dot in 29,39..35,45.
RgbaImage draw_state_icon(int size, IconState state);

// The sizes of the programs' icon file, which Windows picks from for each
// place it shows a program (16 in lists, 32 on the taskbar, 256 in Explorer's
// largest view, and between at other scales).
inline constexpr int PROGRAM_ICON_SIZES[] = {16, 24, 32, 48, 64, 128, 256};

}  // namespace orvanta_icon
