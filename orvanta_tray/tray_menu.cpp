// The tray icon's menu, its handlers and its tick; see tray_menu.h.
//
// The state below is the GUI thread's own, but for EXIT_REQUESTED: only the
// GUI thread calls the handlers, the tick and what other threads hand over
// through call_on_gui_thread. A box shown on the GUI thread runs its own loop,
// in which the tick goes on, so the tick notes what it has told before it
// shows a box and does nothing with the icon once the box is gone.
#include "tray_menu.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <system_error>

#include "agent_status.h"
#include "icon_image.h"
#include "platform.h"
#include "process_control.h"
#include "tray_gui.h"

namespace orvanta_tray {

PathOpener PATH_OPENER = nullptr;
BoxDismisser BOX_DISMISSER = nullptr;
std::chrono::milliseconds ENDED_AT_START_WITHIN = std::chrono::seconds(10);

namespace {

using Clock = std::chrono::steady_clock;

// Set from any thread by request_exit, acted on by the next tick.
std::atomic<bool> EXIT_REQUESTED{false};

// The icon build_tray_icon showed, for the calls other threads hand over.
TrayIcon* LIVE_ICON = nullptr;

// What the icon shows, so that only changes go to the toolkit.
struct Shown {
  std::optional<IconColour> colour;
  std::optional<std::string> tooltip;
  std::optional<bool> start_enabled;
  std::optional<bool> stop_enabled;
};
Shown SHOWN;
// The last status read whole: a read that fails (on Windows, the moment the
// agent replaces the file) keeps it rather than making the icon flicker. Its
// age still grows, so an agent that stops writing still shows as hung.
std::optional<AgentStatus> LAST_STATUS;
StatusAge STATUS_AGE;
NotificationDecider NOTIFICATIONS;
// The agent whose end right after its start was told in a box.
std::int64_t QUICK_END_TOLD = 0;
// "Start Orvanta" picked while the agent still finishes a stop: it is
// started once that one has gone.
bool START_AFTER_STOP = false;
// "Exit Orvanta" picked: the agent is being stopped, then the loop ends, once.
bool EXITING = false;
bool EXITED = false;

double steady_seconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// Today's local date, "YYYY-MM-DD", as the status file's times have it.
std::string today() {
  const std::tm now = platform::local_time(std::time(nullptr));
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &now);
  return text;
}

std::size_t row_of(MenuHandler handler) {
  const std::vector<MenuItem>& menu = tray_menu();
  return static_cast<std::size_t>(
      std::find_if(menu.begin(), menu.end(), [handler](const MenuItem& row) { return row.handler == handler; }) -
      menu.begin());
}

AgentProcessState process_state_of(const AgentRun& run) {
  switch (run.kind) {
    case AgentRun::Kind::running:
    case AgentRun::Kind::stopping:
      return {AgentProcessState::Kind::running, run.pid};
    case AgentRun::Kind::ended:
      return {AgentProcessState::Kind::ended, run.pid};
    case AgentRun::Kind::none:
      break;
  }
  return {};
}

std::string as_sentence(const std::string& text) {
  if (text.empty() || text.back() == '.' || text.back() == '!' || text.back() == '?') return text;
  return text + ".";
}

// How the process ended, in words: "exit code 1", "signal 9".
std::string exit_words(long long exit_status) {
  if (exit_status < 0) return "It was ended by signal " + std::to_string(-exit_status) + ".";
  std::string words = "It ended with exit code " + std::to_string(exit_status);
  // Windows' exception codes read as themselves only in hexadecimal.
  if (exit_status >= 0xC0000000LL) {
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%08llX", exit_status);
    words += std::string(" (") + hex + ")";
  }
  return words + ".";
}

// The box for an agent that ended right after its start: the reason it gave
// in its status, else how it ended, and where its log is.
std::string quick_end_text(const AgentRun& run, const std::optional<AgentStatus>& status) {
  const std::string log = platform::path_to_utf8(run.folder / AGENT_LOG_NAME);
  if (status && status->pid == run.pid && status->state != AgentState::monitoring && !status->message.empty()) {
    return "Orvanta stopped right after it started:\n\n" + as_sentence(status->message) + "\n\nIts log: " + log;
  }
  return "Orvanta stopped right after it started. " +
         (run.exit_status ? exit_words(*run.exit_status) : std::string("How it ended is not known.")) +
         "\n\nIts log may say why: " + log;
}

void show_view(TrayIcon& icon, const TrayView& view, const AgentRun& run) {
  if (SHOWN.colour != view.icon) {
    set_tray_icon_image(icon, icon_image_for_colour(view.icon));
    SHOWN.colour = view.icon;
  }
  if (SHOWN.tooltip != view.tooltip) {
    set_tray_tooltip(icon, view.tooltip);
    SHOWN.tooltip = view.tooltip;
  }
  const bool runs = run.kind == AgentRun::Kind::running || run.kind == AgentRun::Kind::stopping;
  const bool start_enabled = !runs && !EXITING;
  const bool stop_enabled = run.kind == AgentRun::Kind::running && !EXITING;
  if (SHOWN.start_enabled != start_enabled) {
    set_tray_menu_row_enabled(icon, row_of(on_start), start_enabled);
    SHOWN.start_enabled = start_enabled;
  }
  if (SHOWN.stop_enabled != stop_enabled) {
    set_tray_menu_row_enabled(icon, row_of(on_stop), stop_enabled);
    SHOWN.stop_enabled = stop_enabled;
  }
}

// Shows what fits the agent's state and its status file now, and tells of a
// problem that is new.
void show_agent_state(TrayIcon& icon) {
  const AgentRun run = agent_run();
  const AgentProcessState process = process_state_of(run);
  std::optional<AgentStatus> status;
  if (run.kind != AgentRun::Kind::none) status = read_agent_status(run.folder / STATUS_FILE_NAME);
  if (status) {
    LAST_STATUS = status;
  } else if (LAST_STATUS && run.kind != AgentRun::Kind::none && LAST_STATUS->pid == run.pid) {
    status = LAST_STATUS;
  }
  const double now = steady_seconds();
  const double age = STATUS_AGE.age(status, process, static_cast<std::int64_t>(std::time(nullptr)), now);
  TrayView view = decide_tray_view(status, process, age, today());
  const bool stopping = run.kind == AgentRun::Kind::stopping || EXITING;
  if (stopping) view.tooltip = "Orvanta is stopping";
  show_view(icon, view, run);

  // Fed every view, so that what the agent says on its way out counts as told.
  const std::optional<Notification> notification = NOTIFICATIONS.next(view, now);
  // The tray's own stop is no news, whatever the agent says meanwhile.
  if (stopping) return;
  if (run.kind == AgentRun::Kind::ended && run.exit_status != 0 && run.pid != QUICK_END_TOLD &&
      run.ran_for <= ENDED_AT_START_WITHIN) {
    QUICK_END_TOLD = run.pid;
    if (ERROR_BOX) ERROR_BOX("Orvanta tray", quick_end_text(run, status));
    return;
  }
  if (notification) show_tray_notification(icon, notification->title, notification->text);
}

void finish_exit(TrayIcon& icon) {
  if (EXITED) return;
  EXITED = true;
  hide_tray_icon(icon);
  end_event_loop(0);
}

// On the GUI thread, for what another thread hands over: a stop that has
// ended, a request to end.
void on_wake() {
  if (LIVE_ICON) {
    on_tick(*LIVE_ICON);
  } else if (EXIT_REQUESTED && BOX_DISMISSER) {
    BOX_DISMISSER();
  }
}

// Called on the stopping thread once the agent has gone.
void wake_gui_thread() { call_on_gui_thread(on_wake); }

// The folder the agent's program is in (its log and settings are there),
// else the tray's own.
std::filesystem::path agent_folder() {
  const AgentRun run = agent_run();
  if (run.kind != AgentRun::Kind::none) return run.folder;
  if (const auto agent_exe = find_agent_exe()) return agent_exe->parent_path();
  return BASE_DIR;
}

void show_open_failure(const std::string& what, const std::filesystem::path& path, const std::string& reason) {
  if (ERROR_BOX)
    ERROR_BOX("Orvanta tray", "Could not open " + what + ":\n\n" + platform::path_to_utf8(path) + "\n\n" + reason);
}

// Opens `path` for the user, or says in a box why not: `missing` when it is not there.
void open_for_user(const std::string& what, const std::filesystem::path& path, const std::string& missing) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    show_open_failure(what, path, missing);
    return;
  }
  if (PATH_OPENER) {
    PATH_OPENER(path, [what, path](const std::string& reason) { show_open_failure(what, path, reason); });
  }
}

}  // namespace

const std::vector<MenuItem>& tray_menu() {
  static const std::vector<MenuItem> menu = {
      {"Start Orvanta", on_start}, {"Stop Orvanta", on_stop},
      {"", nullptr, true},         {"Open clips folder", on_open_folder},
      {"Open log", on_open_log},   {"Open settings", on_open_settings},
      {"Exit Orvanta", on_exit},
  };
  return menu;
}

TrayIcon* build_tray_icon() {
  SHOWN = Shown{};
  LAST_STATUS.reset();
  STATUS_AGE = StatusAge{};
  NOTIFICATIONS = NotificationDecider{};
  QUICK_END_TOLD = 0;
  START_AFTER_STOP = false;
  EXITING = false;
  EXITED = false;
  allow_agent_starts(true);
  TrayIcon* icon = show_tray_icon(icon_image_for_colour(IconColour::grey), APP_NAME, tray_menu());
  SHOWN.colour = IconColour::grey;
  LIVE_ICON = icon;
  show_agent_state(*icon);
  return icon;
}

void close_tray_icon(TrayIcon* icon) {
  if (LIVE_ICON == icon) LIVE_ICON = nullptr;
  remove_tray_icon(icon);
}

void on_start(TrayIcon& icon, const MenuItem&) {
  if (EXITING) return;
  if (agent_run().kind == AgentRun::Kind::stopping) {
    START_AFTER_STOP = true;
    return;
  }
  QUICK_END_TOLD = 0;
  ensure_agent_running();
  show_agent_state(icon);
}

void on_stop(TrayIcon& icon, const MenuItem&) {
  if (EXITING || agent_run().kind != AgentRun::Kind::running) return;
  stop_agent_in_background(wake_gui_thread);
  show_agent_state(icon);
}

void on_open_folder(TrayIcon&, const MenuItem&) {
  const std::filesystem::path clips = resource_path("clips");
  std::error_code error;
  open_for_user("the clips folder", std::filesystem::is_directory(clips, error) ? clips : BASE_DIR,
                "The folder does not exist.");
}

void on_open_log(TrayIcon&, const MenuItem&) {
  open_for_user("the log", agent_folder() / AGENT_LOG_NAME,
                "There is no log yet: the agent writes it there once it has started.");
}

void on_open_settings(TrayIcon&, const MenuItem&) {
  open_for_user("the settings", agent_folder() / AGENT_SETTINGS_NAME,
                "There are no settings yet: the agent writes them there, with their defaults, when it first starts.");
}

void on_exit(TrayIcon& icon, const MenuItem&) {
  if (EXITING) return;
  EXITING = true;
  allow_agent_starts(false);
  show_agent_state(icon);
  // Ends the loop once the agent has gone: at once when none runs.
  if (!stop_agent_in_background(wake_gui_thread)) finish_exit(icon);
}

void end_tray_now(TrayIcon& icon) {
  EXITING = true;
  allow_agent_starts(false);
  stop_agent();
  finish_exit(icon);
}

void on_tick(TrayIcon& icon) {
  if (EXITED) return;
  if (EXIT_REQUESTED.exchange(false)) {
    on_exit(icon, tray_menu()[row_of(on_exit)]);
    return;
  }
  if (EXITING) {
    if (agent_run().kind != AgentRun::Kind::stopping) finish_exit(icon);
    return;
  }
  if (START_AFTER_STOP && agent_run().kind != AgentRun::Kind::stopping) {
    START_AFTER_STOP = false;
    on_start(icon, tray_menu()[row_of(on_start)]);
    return;
  }
  show_agent_state(icon);
}

void request_exit() {
  EXIT_REQUESTED = true;
  call_on_gui_thread(on_wake);
}

bool exit_requested() { return EXIT_REQUESTED; }

bool take_exit_request() { return EXIT_REQUESTED.exchange(false); }

}  // namespace orvanta_tray
