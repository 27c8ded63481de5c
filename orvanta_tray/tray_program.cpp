// The tray program's run; see tray_program.h.
#include "tray_program.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <sstream>
#include <thread>

#include "orvanta_names.h"
#include "platform.h"
#include "process_control.h"
#include "tray_gui.h"
#include "tray_menu.h"
#include "tray_session.h"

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

bool same_folder(const std::filesystem::path& one, const std::filesystem::path& other) {
  std::error_code error;
  return one == other || std::filesystem::equivalent(one, other, error);
}

// Waits up to `wait` for `condition`, looking every 0.1 s; false when it
// has not come by then or the tray was asked to end.
template <typename Condition>
bool wait_for(Tray& tray, std::chrono::milliseconds wait, Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (condition()) return true;
    if (exit_requested(tray) || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The session's lock for `tray`, with `status` -1: the tray runs. When
// another tray holds it, that one is told, if it serves the same folder,
// and this one is to end with `status` 0; else that one is asked to end and
// this one takes its place once it has gone, or ends with `status` 1 when
// it has not gone in time. A lock that cannot be made at all is no sign of
// another tray: the tray then runs without one (nothing, with -1).
std::optional<SessionLock> take_session(Tray& tray, int& status) {
  status = -1;
  std::string error;
  std::optional<SessionLock> lock = try_session_lock(tray.session_dir, &error);
  if (lock || !error.empty()) return lock;
  // The holder names itself right after it has taken the lock.
  std::optional<SessionTray> holder;
  wait_for(tray, HOLDER_NAME_WAIT, [&] { return (holder = session_holder(tray.session_dir)).has_value(); });
  if (!holder || same_folder(holder->folder, tray.agent.base_dir())) {
    knock_on_session_holder(tray.session_dir);
    take_exit_request(tray);
    status = 0;
    return std::nullopt;
  }
  ask_tray_to_end(holder->pid);
  if (wait_for(tray, TAKE_OVER_WAIT, [&] { return (lock = try_session_lock(tray.session_dir)).has_value(); })) {
    return lock;
  }
  if (!exit_requested(tray) && tray.desktop.information_box) {
    tray.desktop.information_box("Orvanta tray", "Orvanta tray is already running.");
  }
  // A request to end that came meanwhile has ended the box; it is done with.
  take_exit_request(tray);
  status = 1;
  return std::nullopt;
}

}  // namespace

int run_tray(Tray& tray, std::chrono::milliseconds tray_host_wait) {
  int status = 1;
  std::optional<SessionLock> lock = take_session(tray, status);
  if (status >= 0) return status;
  if (lock) {
    name_session_holder(tray.session_dir, tray.agent.base_dir());
    tray.holds_session = true;
  }
  status = 1;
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
  if (lock) forget_session_holder(tray.session_dir);
  tray.holds_session = false;
  return status;
}

}  // namespace orvanta_tray
