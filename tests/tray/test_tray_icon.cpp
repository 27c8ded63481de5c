// The tray's icon image, its menu rows and the notification-area advice, as
// the plain C++ every GUI side draws from.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "icon_image.h"
#include "tray_menu.h"
#include "tray_program.h"

namespace {

using namespace orvanta_tray;

// Compares what create_icon_image, tray_menu and missing_tray_text return with tables written out
// here, so a change to a pixel, a row or a wording has to be made in both places. The image tests
// read single pixels through pixel() into an Rgba, whose equality and printing serve the
// assertions. One of them probes named points on the edges of the shapes, the other sweeps the
// whole square for stray colours and lost symmetry. The tests share nothing but the colour
// constants and can run in any order.
struct Rgba {
  int r, g, b, a;
  bool operator==(const Rgba&) const = default;
};

// GoogleTest finds this operator through the type's namespace and prints a failed comparison as
// (0,200,0,255) rather than as raw bytes.
std::ostream& operator<<(std::ostream& out, const Rgba& c) {
  return out << "(" << c.r << "," << c.g << "," << c.b << "," << c.a << ")";
}

// The buffer is read as rows from the top, four bytes a pixel in the order red, green, blue,
// alpha. For (32,8) in a 64 wide image the offset is (8 * 64 + 32) * 4 = 2176. x and y must lie
// inside the image, as nothing here checks them.
Rgba pixel(const IconImage& image, int x, int y) {
  const std::size_t at = (static_cast<std::size_t>(y) * image.width + x) * 4;
  return {image.rgba[at], image.rgba[at + 1], image.rgba[at + 2], image.rgba[at + 3]};
}

// All four parts count in a comparison, so a transparent pixel that keeps some colour under its
// zero alpha is not CLEAR.
const Rgba CLEAR{0, 0, 0, 0};
const Rgba WHITE{255, 255, 255, 255};
const Rgba GREEN{0, 200, 0, 255};
const Rgba GREY{150, 150, 150, 255};

// Probes both sides of each edge, so that a shape one pixel too large or too small fails by name.
TEST(TrayIconImage, IsTheRingAndDiscOnAClearSquare) {
  struct Pixel {
    int x, y;
    const char* where;
    bool disc;  // takes the disc's colour; otherwise `colour`
    Rgba colour;
  };
  // The ring spans 8 to 55 and the disc 16 to 47, both ends included. With an even side of 64 the
  // centre lies between pixels 31 and 32, which is why the far edges are 63 - 8 = 55 and 63 - 16 =
  // 47.
  const Pixel pixels[] = {
      {0, 0, "top-left corner", false, CLEAR},
      {63, 0, "top-right corner", false, CLEAR},
      {0, 63, "bottom-left corner", false, CLEAR},
      {63, 63, "bottom-right corner", false, CLEAR},
      {32, 7, "just above the ring", false, CLEAR},
      {32, 8, "ring, top, outer pixel", false, WHITE},
      {32, 9, "ring, top, inner pixel", false, WHITE},
      {8, 32, "ring, left", false, WHITE},
      {55, 32, "ring, right", false, WHITE},
      {32, 55, "ring, bottom", false, WHITE},
      {32, 56, "just below the ring", false, CLEAR},
      {32, 11, "between ring and disc", false, CLEAR},
      {20, 20, "corner of the disc's box", false, CLEAR},
      {32, 15, "just above the disc", false, CLEAR},
      {32, 16, "disc, top edge", true, {}},
      {16, 32, "disc, left edge", true, {}},
      {32, 32, "disc, centre", true, {}},
      {47, 32, "disc, right edge", true, {}},
      {32, 48, "just below the disc", false, CLEAR},
  };
  for (const bool active : {true, false}) {
    const IconImage image = create_icon_image(active);
    ASSERT_EQ(image.width, 64);
    ASSERT_EQ(image.height, 64);
    ASSERT_EQ(image.rgba.size(), 64u * 64u * 4u);
    for (const Pixel& p : pixels) {
      // The disc is what tells the two states apart; ring and background must be the same in both.
      // Rows marked as disc leave their own colour unset, and it is not read.
      const Rgba expected = p.disc ? (active ? GREEN : GREY) : p.colour;
      EXPECT_EQ(pixel(image, p.x, p.y), expected)
          << (active ? "active, " : "inactive, ") << p.where << " (" << p.x << "," << p.y << ")";
    }
  }
}

// Covers the pixels the table of points leaves out. Exact equality with three colours per image
// also rules out smoothed edges, whose blended values would match none of them.
TEST(TrayIconImage, HasOnlyItsFourColoursAndIsSymmetricAboutTheCentre) {
  for (const bool active : {true, false}) {
    SCOPED_TRACE(active ? "active" : "inactive");
    const IconImage image = create_icon_image(active);
    const Rgba disc = active ? GREEN : GREY;
    for (int y = 0; y < 64; ++y) {
      for (int x = 0; x < 64; ++x) {
        const Rgba c = pixel(image, x, y);
        ASSERT_TRUE(c == CLEAR || c == WHITE || c == disc) << c << " at " << x << "," << y;
        // Mirroring maps 0 to 63 and 31 to 32, so a shape centred on pixel 32 instead of between
        // 31 and 32 fails here. The swap of x and y further down catches a shape that is wider
        // than it is high.
        ASSERT_EQ(c, pixel(image, 63 - x, y)) << "left-right at " << x << "," << y;
        ASSERT_EQ(c, pixel(image, x, 63 - y)) << "top-bottom at " << x << "," << y;
        ASSERT_EQ(c, pixel(image, y, x)) << "diagonal at " << x << "," << y;
      }
    }
  }
}

// Pause has no handler of its own because it opens a submenu. The submenu is looked up by position
// below, so a row added above Pause must also move that index.
TEST(TrayMenu, HasItsRowsInOrderEachWithItsHandler) {
  const std::vector<std::pair<std::string, MenuHandler>> expected = {
      {"Start Orvanta", on_start},
      {"Stop Orvanta", on_stop},
      {"Pause", nullptr},
      {"Resume", on_resume},
      {"Send waiting clips", on_send_waiting},
      {"", nullptr},
      {"Open clips folder", on_open_folder},
      {"Open log", on_open_log},
      {"Settings...", on_settings_window},
      {"Open settings", on_open_settings},
      {"Exit Orvanta", on_exit},
  };
  const std::vector<MenuItem>& menu = tray_menu();
  // Fatal on purpose: the loop indexes both lists by the same number and would run past the
  // shorter one.
  ASSERT_EQ(menu.size(), expected.size());
  for (std::size_t i = 0; i < menu.size(); ++i) {
    EXPECT_EQ(menu[i].text, expected[i].first) << "row " << i;
    EXPECT_EQ(menu[i].handler, expected[i].second) << "row " << i;
    EXPECT_EQ(menu[i].separator, expected[i].first.empty()) << "row " << i;
  }
  const std::vector<std::pair<std::string, MenuHandler>> pauses = {
      {"for 15 minutes", on_pause_short}, {"for 1 hour", on_pause_long}, {"until I resume", on_pause_until_resumed}};
  const std::vector<MenuItem>& submenu = menu[2].submenu;
  ASSERT_EQ(submenu.size(), pauses.size());
  for (std::size_t i = 0; i < submenu.size(); ++i) {
    EXPECT_EQ(submenu[i].text, pauses[i].first);
    EXPECT_EQ(submenu[i].handler, pauses[i].second);
  }
}

// Each text must hold the general words as well as the advice for its desktop. A name may be a
// list parted by colons, as in ubuntu:GNOME, and a desktop without advice of its own, such as
// sway, is told of trayer.
TEST(TrayMissingText, TellsHowToGetANotificationAreaOnThisDesktop) {
  const std::pair<const char*, const char*> cases[] = {
      {"GNOME", "gnome-shell-extension-appindicator"},
      {"ubuntu:GNOME", "gnome-shell-extension-appindicator"},
      {"KDE", "\"System Tray\" widget"},
      {"XFCE", "\"Status Tray Plugin\""},
      {"MATE", "\"Notification Area\" applet"},
      {"", "trayer"},
      {"sway", "trayer"},
  };
  for (const auto& [desktop, advice] : cases) {
    const std::string text = missing_tray_text(desktop);
    EXPECT_NE(text.find("notification area (system tray)"), std::string::npos) << desktop;
    EXPECT_NE(text.find(advice), std::string::npos) << desktop << ": " << text;
  }
}

}  // namespace
