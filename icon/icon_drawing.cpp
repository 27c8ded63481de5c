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

// The ring around the disc in `disc_colour`; with `pause_bars`, the disc
// holds the two white bars of a pause sign.
RgbaImage draw(int size, Colour disc_colour, bool pause_bars) {
  const double scale = static_cast<double>(size) / DRAWING_SIZE;
  const Box disc = scaled(16, 16, 48, 48, scale);
  const Box ring_outside = scaled(8, 8, 56, 56, scale);
  const double ring_width = std::max(2 * scale, 1.0);
  const Box ring_inside{ring_outside.left + ring_width, ring_outside.top + ring_width, ring_outside.right - ring_width,
                        ring_outside.bottom - ring_width};
  const Box bars[] = {scaled(24, 22, 30, 42, scale), scaled(34, 22, 40, 42, scale)};
  const std::uint8_t disc_rgb[3] = {disc_colour.red, disc_colour.green, disc_colour.blue};

  // Samples per pixel along each axis: one, at the centre, at the drawing's
  // own size; an even grid of them otherwise.
  const int samples = size == DRAWING_SIZE ? 1 : 8;
  RgbaImage image{size, size, {}};
  image.rgba.reserve(static_cast<std::size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      int in_disc = 0, in_ring = 0;
      for (int sy = 0; sy < samples; ++sy) {
        for (int sx = 0; sx < samples; ++sx) {
          const double px = x + (sx + 0.5) / samples, py = y + (sy + 0.5) / samples;
          if (pause_bars && (inside_rectangle(bars[0], px, py) || inside_rectangle(bars[1], px, py))) {
            // White, as the ring is.
            ++in_ring;
          } else if (inside(disc, px, py)) {
            ++in_disc;
          } else if (inside(ring_outside, px, py) && !inside(ring_inside, px, py)) {
            ++in_ring;
          }
        }
      }
      const int covered = in_disc + in_ring;
      if (covered == 0) {
        image.rgba.insert(image.rgba.end(), {0, 0, 0, 0});
        continue;
      }
      // The colour of what covers the pixel, weighted by how much of it each
      // shape covers; the cover itself is the alpha.
      std::uint8_t pixel[4];
      for (int channel = 0; channel < 3; ++channel) {
        pixel[channel] =
            static_cast<std::uint8_t>((in_disc * disc_rgb[channel] + in_ring * 255 + covered / 2) / covered);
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
  return draw(size, active ? Colour{0, 200, 0} : Colour{grey, grey, grey}, false);
}

RgbaImage draw_paused_icon(int size) { return draw(size, Colour{100, 128, 165}, true); }

}  // namespace orvanta_icon
