// The tray icon's pixels; see icon_image.h.
#include "icon_image.h"

namespace orvanta_tray {

namespace {

struct Rgba {
  std::uint8_t r, g, b, a;
};

// True when the centre of pixel x,y lies inside the ellipse that fills the box
// left,top..right,bottom. Worked in doubled coordinates, so that centres and
// radii are whole numbers and the test is exact.
bool in_ellipse(int x, int y, int left, int top, int right, int bottom) {
  const long long dx = 2 * x + 1 - (left + right), rx = right - left;
  const long long dy = 2 * y + 1 - (top + bottom), ry = bottom - top;
  return dx * dx * ry * ry + dy * dy * rx * rx < rx * rx * ry * ry;
}

}  // namespace

IconImage create_icon_image(bool active) {
  const Rgba clear{0, 0, 0, 0};
  const Rgba white{255, 255, 255, 255};
  const Rgba disc = active ? Rgba{0, 200, 0, 255} : Rgba{150, 150, 150, 255};
  IconImage image{ICON_SIZE, ICON_SIZE, {}};
  image.rgba.reserve(ICON_SIZE * ICON_SIZE * 4);
  // A pixel takes a shape's colour when its centre lies inside the shape, as
  // an aliased painter fills it: every pixel is one of the colours or clear,
  // and each shape stays inside its box, symmetric about the centre. The ring
  // is the band between the outer circle and one 2 pixels inside it.
  for (int y = 0; y < ICON_SIZE; ++y) {
    for (int x = 0; x < ICON_SIZE; ++x) {
      Rgba pixel = clear;
      if (in_ellipse(x, y, 16, 16, 48, 48)) {
        pixel = disc;
      } else if (in_ellipse(x, y, 8, 8, 56, 56) && !in_ellipse(x, y, 10, 10, 54, 54)) {
        pixel = white;
      }
      image.rgba.insert(image.rgba.end(), {pixel.r, pixel.g, pixel.b, pixel.a});
    }
  }
  return image;
}

IconImage icon_image_for(bool agent_running) { return create_icon_image(agent_running); }

}  // namespace orvanta_tray
