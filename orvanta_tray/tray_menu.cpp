// The tray icon's menu, its handlers and its tick; see tray_menu.h.
#include "tray_menu.h"

#include <algorithm>
#include <atomic>
#include <system_error>

#include "icon_image.h"
#include "process_control.h"
#include "tray_gui.h"

namespace orvanta_tray {

FolderOpener FOLDER_OPENER = nullptr;

namespace {

// Set from any thread by request_exit, acted on by the next tick.
std::atomic<bool> EXIT_REQUESTED{false};
// Whether the shown icon has the active image. GUI thread only.
bool ICON_SHOWS_ACTIVE = false;

void show_agent_state(TrayIcon& icon) {
  const bool running = is_agent_running();
  if (running == ICON_SHOWS_ACTIVE) return;
  set_tray_icon_image(icon, icon_image_for(running));
  ICON_SHOWS_ACTIVE = running;
}

}  // namespace

const std::vector<MenuItem>& tray_menu() {
  static const std::vector<MenuItem> menu = {
      {"Start Orvanta", on_start},           {"Stop Orvanta", on_stop}, {"", nullptr, true},
      {"Open clips folder", on_open_folder}, {"Exit Orvanta", on_exit},
  };
  return menu;
}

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
  if (FOLDER_OPENER) FOLDER_OPENER(std::filesystem::is_directory(clips, error) ? clips : BASE_DIR);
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

}  // namespace orvanta_tray
