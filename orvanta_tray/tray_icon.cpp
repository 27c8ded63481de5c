// The tray's menu, icon image, handlers and run; see tray_icon.h.
#include "tray_icon.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <optional>
#include <sstream>
#include <thread>

#include "desktop.h"
#include "platform.h"
#include "process_control.h"
#include "tray_gui.h"

namespace orvanta_tray {

FolderOpener FOLDER_OPENER = open_folder;

namespace {

// Set from any thread by request_exit, acted on by the next tick.
std::atomic<bool> EXIT_REQUESTED{false};
// Whether the shown icon has the active image. GUI thread only.
bool ICON_SHOWS_ACTIVE = false;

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

void show_agent_state(TrayIcon& icon) {
  const bool running = is_agent_running();
  if (running == ICON_SHOWS_ACTIVE) return;
  set_tray_icon_image(icon, icon_image_for(running));
  ICON_SHOWS_ACTIVE = running;
}

// True when `desktop` (colon-separated names, as XDG_CURRENT_DESKTOP has them)
// names `wanted`, in any case.
bool desktop_is(const std::string& desktop, const std::string& wanted) {
  std::istringstream names(desktop);
  for (std::string name; std::getline(names, name, ':');) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    if (name == wanted) return true;
  }
  return false;
}

}  // namespace

const std::vector<MenuItem>& tray_menu() {
  static const std::vector<MenuItem> menu = {
      {"Start Orvanta", on_start},           {"Stop Orvanta", on_stop}, {"", nullptr, true},
      {"Open clips folder", on_open_folder}, {"Exit Orvanta", on_exit},
  };
  return menu;
}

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

TrayIcon* build_tray_icon() {
  ICON_SHOWS_ACTIVE = is_agent_running();
  return show_tray_icon(icon_image_for(ICON_SHOWS_ACTIVE), APP_NAME, tray_menu());
}

void on_start(TrayIcon& icon, const MenuItem&) {
  ensure_agent_running();
  show_agent_state(icon);
}

void on_stop(TrayIcon& icon, const MenuItem&) {
  stop_agent();
  show_agent_state(icon);
}

void on_open_folder(TrayIcon&, const MenuItem&) {
  const std::filesystem::path clips = resource_path("clips");
  std::error_code error;
  FOLDER_OPENER(std::filesystem::is_directory(clips, error) ? clips : BASE_DIR);
}

void on_exit(TrayIcon& icon, const MenuItem&) {
  stop_agent();
  hide_tray_icon(icon);
  end_event_loop(0);
}

void on_tick(TrayIcon& icon) {
  if (EXIT_REQUESTED.exchange(false)) {
    const auto& menu = tray_menu();
    on_exit(icon, *std::find_if(menu.begin(), menu.end(), [](const MenuItem& row) { return row.handler == on_exit; }));
    return;
  }
  show_agent_state(icon);
}

void request_exit() { EXIT_REQUESTED = true; }

std::string missing_tray_text(const std::string& desktop) {
  std::string how;
  if (desktop_is(desktop, "GNOME")) {
    how =
        "GNOME shows tray icons only with the AppIndicator extension: install it "
        "(sudo apt install gnome-shell-extension-appindicator), log out and back in, and turn on "
        "\"AppIndicator and KStatusNotifierItem Support\" in the Extensions app.";
  } else if (desktop_is(desktop, "KDE")) {
    how = "Add the \"System Tray\" widget to a panel (right-click the panel, then Add Widgets).";
  } else if (desktop_is(desktop, "XFCE")) {
    how = "Add the \"Status Tray Plugin\" item to a panel (right-click the panel, then Panel > Add New Items).";
  } else if (desktop_is(desktop, "MATE")) {
    how = "Add the \"Notification Area\" applet to a panel (right-click the panel, then Add to Panel).";
  } else {
    how =
        "Start a panel that has a notification area (system tray), such as your desktop's own panel, "
        "or a stand-alone tray such as trayer (sudo apt install trayer).";
  }
  return "Orvanta could not find a notification area (system tray) on this desktop, so it has nowhere "
         "to show its icon.\n\n" +
         how + "\n\nThen start Orvanta again.";
}

int run_tray(std::chrono::milliseconds tray_host_wait) {
  // A second tray in the folder would add a second icon and start a second
  // agent. A lock file that cannot be opened at all (a folder that cannot be
  // written) is no sign of another tray, so the tray then runs without it.
  std::string lock_error;
  std::optional<platform::FileLock> lock = platform::try_lock_file(resource_path(TRAY_LOCK_NAME), &lock_error);
  if (!lock && lock_error.empty()) {
    if (ERROR_BOX) ERROR_BOX("Orvanta tray", "Orvanta tray is already running.");
    return 1;
  }
  int status = 1;
  if (wait_for_notification_area(tray_host_wait)) {
    // Detached: the tray neither waits for the launch nor for a box it shows.
    std::thread(ensure_agent_running).detach();
    TrayIcon* icon = build_tray_icon();
    start_tick(*icon, TICK_INTERVAL, on_tick);
    status = run_event_loop();
    remove_tray_icon(icon);
  } else if (ERROR_BOX) {
    ERROR_BOX("Orvanta tray error", missing_notification_area_text());
  }
  return status;
}

}  // namespace orvanta_tray
