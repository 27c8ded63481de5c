// Drawing the Orvanta icon; see icon_drawing.h.
#include "icon_drawing.h"

#include <algorithm>
#include <iterator>

namespace orvanta_icon {

namespace {

// A circle as its box: left, top, right, bottom.
struct Box {
  double left, top, right, bottom;
};

// True when the point lies inside the ellipse that fills the box. Written
// without division, so that at DRAWING_SIZE (pixel centres on half pixels,
// whole-numbered boxes) the test is exact.
bool inside(const Box& box, double x, double y) {
  const double dx = 2 * x - (box.left + box.right), rx = box.right - box.left;
  const double dy = 2 * y - (box.top + box.bottom), ry = box.bottom - box.top;
  return dx * dx * ry * ry + dy * dy * rx * rx < rx * rx * ry * ry;
}

Box scaled(double left, double top, double right, double bottom, double scale) {
  return {left * scale, top * scale, right * scale, bottom * scale};
}

bool inside_rectangle(const Box& box, double x, double y) {
  return x >= box.left && x < box.right && y >= box.top && y < box.bottom;
}

struct Colour {
  std::uint8_t red, green, blue;
};

// What the disc holds.
enum class Mark {
  none,
  pause_bars,   // the two white bars of a pause sign
  exclamation,  // a dark exclamation mark: a bar over a dot
};

// The ring around the disc in `disc_colour`, holding `mark`.
RgbaImage draw(int size, Colour disc_colour, Mark mark) {
  const bool pause_bars = mark == Mark::pause_bars;
  const double scale = static_cast<double>(size) / DRAWING_SIZE;
  const Box disc = scaled(16, 16, 48, 48, scale);
  const Box ring_outside = scaled(8, 8, 56, 56, scale);
  const double ring_width = std::max(2 * scale, 1.0);
  const Box ring_inside{ring_outside.left + ring_width, ring_outside.top + ring_width, ring_outside.right - ring_width,
                        ring_outside.bottom - ring_width};
  const Box bars[] = {scaled(24, 22, 30, 42, scale), scaled(34, 22, 40, 42, scale)};
  const Box exclamation_bar = scaled(29, 20, 35, 37, scale);
  const Box exclamation_dot = scaled(29, 39, 35, 45, scale);
  const std::uint8_t disc_rgb[3] = {disc_colour.red, disc_colour.green, disc_colour.blue};
  const std::uint8_t mark_rgb[3] = {40, 40, 40};

  // Samples per pixel along each axis: one, at the centre, at the drawing's
  // own size; an even grid of them otherwise.
  const int samples = size == DRAWING_SIZE ? 1 : 8;
  RgbaImage image{size, size, {}};
  image.rgba.reserve(static_cast<std::size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      int in_disc = 0, in_ring = 0, in_mark = 0;
      for (int sy = 0; sy < samples; ++sy) {
        for (int sx = 0; sx < samples; ++sx) {
          const double px = x + (sx + 0.5) / samples, py = y + (sy + 0.5) / samples;
          if (pause_bars && (inside_rectangle(bars[0], px, py) || inside_rectangle(bars[1], px, py))) {
            // White, as the ring is.
            ++in_ring;
          } else if (mark == Mark::exclamation &&
                     (inside_rectangle(exclamation_bar, px, py) || inside(exclamation_dot, px, py))) {
            ++in_mark;
          } else if (inside(disc, px, py)) {
            ++in_disc;
          } else if (inside(ring_outside, px, py) && !inside(ring_inside, px, py)) {
            ++in_ring;
          }
        }
      }
      const int covered = in_disc + in_ring + in_mark;
      if (covered == 0) {
        image.rgba.insert(image.rgba.end(), {0, 0, 0, 0});
        continue;
      }
      // The colour of what covers the pixel, weighted by how much of it each
      // shape covers; the cover itself is the alpha.
      std::uint8_t pixel[4];
      for (int channel = 0; channel < 3; ++channel) {
        pixel[channel] = static_cast<std::uint8_t>(
            (in_disc * disc_rgb[channel] + in_ring * 255 + in_mark * mark_rgb[channel] + covered / 2) / covered);
      }
      const int total = samples * samples;
      pixel[3] = static_cast<std::uint8_t>((covered * 255 + total / 2) / total);
      image.rgba.insert(image.rgba.end(), std::begin(pixel), std::end(pixel));
    }
  }
  return image;
}

}  // namespace

RgbaImage draw_icon(int size, bool active) {
  const std::uint8_t grey = 150;
  return draw(size, active ? Colour{0, 200, 0} : Colour{grey, grey, grey}, Mark::none);
}

RgbaImage draw_paused_icon(int size) { return draw(size, Colour{100, 128, 165}, Mark::pause_bars); }

RgbaImage draw_state_icon(int size, IconState state) {
  switch (state) {
    case IconState::attention:
      return draw(size, Colour{255, 176, 0}, Mark::exclamation);
    case IconState::not_monitoring:
      return draw_icon(size, false);
    case IconState::paused:
      return draw_paused_icon(size);
    case IconState::monitoring:
      break;
  }
  return draw_icon(size, true);
}

}  // namespace orvanta_icon
