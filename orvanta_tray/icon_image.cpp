// The tray icon's pixels; see icon_image.h. The drawing is the programs'
// icon's (icon/icon_drawing.h) at the tray's size.
#include "icon_image.h"

#include <utility>

#include "icon_drawing.h"

namespace orvanta_tray {

IconImage create_icon_image(bool active) {
  orvanta_icon::RgbaImage image = orvanta_icon::draw_icon(ICON_SIZE, active);
  return IconImage{image.width, image.height, std::move(image.rgba)};
}

IconImage create_paused_icon_image() {
  orvanta_icon::RgbaImage image = orvanta_icon::draw_paused_icon(ICON_SIZE);
  return IconImage{image.width, image.height, std::move(image.rgba)};
}

}  // namespace orvanta_tray
