// The tray program's run; see tray_program.h.
#include "tray_program.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <sstream>

#include "orvanta_names.h"
#include "platform.h"
#include "process_control.h"
#include "tray_gui.h"
#include "tray_menu.h"

namespace orvanta_tray {

namespace {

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

namespace {

// No notification area: the tray cannot offer to stop the agent, but the
// agent's own window can. So the agent is started before the box, and
// monitors while the box is up and after the tray has gone; the box says so.
// A request to end while the box is up ends the agent too, as "Exit Orvanta"
// would have.
void run_without_icon(Tray& tray) {
  tray.agent.ensure_agent_running();
  std::string text = missing_notification_area_text();
  if (tray.agent.is_agent_running()) {
    text +=
        "\n\nUntil then Orvanta monitors without its icon: its own window shows that it runs, and closing that "
        "window stops it (do so before you start Orvanta again).";
  }
  if (tray.desktop.error_box) tray.desktop.error_box("Orvanta tray error", text);
  if (take_exit_request(tray)) tray.agent.stop_agent();
}

}  // namespace

int run_tray(Tray& tray, std::chrono::milliseconds tray_host_wait) {
  // A second tray in the folder would add a second icon and start a second
  // agent. A lock file that cannot be opened at all (a folder that cannot be
  // written) is no sign of another tray, so the tray then runs without it.
  std::string lock_error;
  std::optional<platform::FileLock> lock =
      platform::try_lock_file(tray.agent.resource_path(orvanta::names::TRAY_LOCK_FILE), &lock_error);
  if (!lock && lock_error.empty()) {
    if (tray.desktop.information_box) tray.desktop.information_box("Orvanta tray", "Orvanta tray is already running.");
    // A request to end that came meanwhile has ended the box; it is done with.
    take_exit_request(tray);
    return 1;
  }
  int status = 1;
  tray.agent.allow_agent_starts(true);
  const bool notification_area = wait_for_notification_area(tray_host_wait, [&tray] { return exit_requested(tray); });
  if (take_exit_request(tray)) {
    // Asked to end while it waited: nothing was started yet.
    status = 0;
  } else if (notification_area) {
    // The tray neither waits for the launch nor for a box it shows.
    tray.agent.ensure_agent_running_in_background();
    TrayIcon* icon = build_tray_icon(tray);
    start_tick(*icon, TICK_INTERVAL, on_tick);
    open_settings_when_unset(*icon);
    status = run_event_loop();
    close_tray_icon(icon);
  } else {
    run_without_icon(tray);
  }
  return status;
}

}  // namespace orvanta_tray
