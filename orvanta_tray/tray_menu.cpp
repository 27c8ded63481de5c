// The tray icon's menu, its handlers and its tick; see tray_menu.h.
//
// A tray's TrayIconState is the GUI thread's own, but for exit_requested:
// only the GUI thread calls the handlers, the tick and what other threads
// hand over through call_on_gui_thread. A box shown on the GUI thread runs its
// own loop, in which the tick goes on, so the tick notes what it has told
// before it shows a box and does nothing with the icon once the box is gone.
#include "tray_menu.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "agent_status.h"
#include "icon_image.h"
#include "orvanta_names.h"
#include "platform.h"
#include "process_control.h"
#include "requests.h"
#include "settings_form.h"
#include "tray_gui.h"
#include "tray_session.h"

namespace orvanta_tray {

namespace {

// What the icon shows, so that only changes go to the toolkit.
struct Shown {
  std::optional<IconColour> colour;
  std::optional<std::string> tooltip;
  std::optional<bool> start_enabled;
  std::optional<bool> stop_enabled;
  std::optional<std::string> send_text;
  std::optional<bool> send_enabled;
  std::optional<bool> pause_enabled;
  std::optional<bool> resume_enabled;
};

using Clock = std::chrono::steady_clock;

// The starts of an agent that ended by itself, in a run of them.
struct Restarts {
  // Starts made in this run; its first end is told in a notification.
  int made = 0;
  // The wait before the next start.
  Clock::duration next_wait = FIRST_RESTART_WAIT;
  // The ended agent a start was decided for, and when it is due; nothing
  // when none is due.
  std::int64_t decided_for = 0;
  std::optional<Clock::time_point> due;
};

}  // namespace

struct TrayIconState {
  // Set from any thread by request_exit, acted on by the next tick.
  std::atomic<bool> exit_requested{false};
  // The icon build_tray_icon showed, for the calls other threads hand over.
  TrayIcon* live_icon = nullptr;
  // The rest is set afresh for each icon built.
  Shown shown;
  // The last status read whole: a read that fails (on Windows, the moment
  // the agent replaces the file) keeps it rather than making the icon
  // flicker. Its age still grows, so an agent that stops writing still shows
  // as hung.
  std::optional<AgentStatus> last_status;
  StatusAge status_age;
  NotificationDecider notifications;
  // The agent whose end right after its start was told in a box.
  std::int64_t quick_end_told = 0;
  Restarts restarts;
  // "Start Orvanta" picked while the agent still finishes a stop: it is
  // started once that one has gone.
  bool start_after_stop = false;
  // "Exit Orvanta" picked: the agent is being stopped, then the loop ends, once.
  bool exiting = false;
  bool exited = false;
};

Tray::Tray(std::filesystem::path base_dir, Desktop desktop, std::chrono::milliseconds ended_at_start_within,
           SteadyClock clock)
    : agent(std::move(base_dir), desktop.error_box, clock),
      desktop(desktop),
      ended_at_start_within(ended_at_start_within),
      clock(clock),
      session_dir(default_session_dir()),
      state(std::make_shared<TrayIconState>()) {}

Tray::~Tray() = default;

namespace {

double seconds_of(Clock::time_point time) { return std::chrono::duration<double>(time.time_since_epoch()).count(); }

// Today's local date, "YYYY-MM-DD", as the status file's times have it.
std::string today() {
  const std::tm now = platform::local_time(std::time(nullptr));
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &now);
  return text;
}

// The row of the menu that holds `handler`, itself or in its submenu.
std::size_t row_of(MenuHandler handler) {
  const std::vector<MenuItem>& menu = tray_menu();
  return static_cast<std::size_t>(
      std::find_if(menu.begin(), menu.end(),
                   [handler](const MenuItem& row) {
                     return row.handler == handler ||
                            std::any_of(row.submenu.begin(), row.submenu.end(),
                                        [handler](const MenuItem& entry) { return entry.handler == handler; });
                   }) -
      menu.begin());
}

// Whether starting an agent that ended with `exit_status` again can help:
// not after a chosen stop, nor when it said that another agent watches
// from its folder or that a setting cannot work. One whose end is not known
// ended by itself.
bool restart_helps(const std::optional<long long>& exit_status) {
  if (!exit_status) return true;
  return *exit_status != orvanta::AGENT_END_STOPPED && *exit_status != orvanta::AGENT_END_ANOTHER_AGENT &&
         *exit_status != orvanta::AGENT_END_SETTING;
}

// "5 s", "1 min 20 s": a wait, rounded up to the second.
std::string wait_words(Clock::duration wait) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(std::max(wait, Clock::duration::zero())).count();
  if (seconds < 60) return std::to_string(seconds) + " s";
  std::string words = std::to_string(seconds / 60) + " min";
  if (seconds % 60 != 0) words.append(" ").append(std::to_string(seconds % 60)).append(" s");
  return words;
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
  const std::string log = platform::path_to_utf8(run.folder / orvanta::names::LOG_FILE);
  if (status && status->pid == run.pid && tells_a_reason(*status)) {
    return "Orvanta stopped right after it started:\n\n" + as_sentence(status->message) + "\n\nIts log: " + log;
  }
  return "Orvanta stopped right after it started. " +
         (run.exit_status ? exit_words(*run.exit_status) : std::string("How it ended is not known.")) +
         "\n\nIts log may say why: " + log;
}

void show_error(ErrorBox error_box, const std::string& text) {
  if (error_box) error_box("Orvanta tray", text);
}

void show_view(TrayIcon& icon, const TrayView& view, const AgentRun& run) {
  TrayIconState& state = *tray_of(icon).state;
  if (state.shown.colour != view.icon) {
    set_tray_icon_image(icon, icon_image_for_colour(view.icon));
    state.shown.colour = view.icon;
  }
  if (state.shown.tooltip != view.tooltip) {
    set_tray_tooltip(icon, view.tooltip);
    state.shown.tooltip = view.tooltip;
  }
  const bool runs = run.kind == AgentRun::Kind::running || run.kind == AgentRun::Kind::stopping;
  const bool start_enabled = !runs && !state.exiting;
  const bool stop_enabled = (run.kind == AgentRun::Kind::running || state.restarts.due.has_value()) && !state.exiting;
  const bool pause_enabled = run.kind == AgentRun::Kind::running && view.state != TrayState::paused && !state.exiting;
  const bool resume_enabled = run.kind == AgentRun::Kind::running && view.state == TrayState::paused && !state.exiting;
  if (state.shown.start_enabled != start_enabled) {
    set_tray_menu_row_enabled(icon, row_of(on_start), start_enabled);
    state.shown.start_enabled = start_enabled;
  }
  if (state.shown.stop_enabled != stop_enabled) {
    set_tray_menu_row_enabled(icon, row_of(on_stop), stop_enabled);
    state.shown.stop_enabled = stop_enabled;
  }
  const long long waiting = run.kind == AgentRun::Kind::running && !state.exiting ? view.clips_waiting : 0;
  const std::string send_text = send_waiting_text(waiting);
  if (state.shown.send_text != send_text) {
    set_tray_menu_row_text(icon, row_of(on_send_waiting), send_text);
    state.shown.send_text = send_text;
  }
  if (state.shown.send_enabled != (waiting > 0)) {
    set_tray_menu_row_enabled(icon, row_of(on_send_waiting), waiting > 0);
    state.shown.send_enabled = waiting > 0;
  }
  if (state.shown.pause_enabled != pause_enabled) {
    set_tray_menu_row_enabled(icon, row_of(on_pause_short), pause_enabled);
    state.shown.pause_enabled = pause_enabled;
  }
  if (state.shown.resume_enabled != resume_enabled) {
    set_tray_menu_row_enabled(icon, row_of(on_resume), resume_enabled);
    state.shown.resume_enabled = resume_enabled;
  }
}

// An agent first seen ended by itself: a start is due after the run's next
// wait, when starting it again can help and it did not end right after the
// user's start, which is said in a box instead. True when that box is due.
bool decide_restart(Tray& tray, const AgentRun& run, Clock::time_point now) {
  Restarts& restarts = tray.state->restarts;
  if (restarts.decided_for == run.pid) return false;
  restarts.decided_for = run.pid;
  if (!restart_helps(run.exit_status)) return false;
  if (run.ran_for >= RESTARTS_FORGOTTEN_AFTER) restarts = Restarts{0, FIRST_RESTART_WAIT, run.pid, std::nullopt};
  if (restarts.made == 0 && run.ran_for <= tray.ended_at_start_within) return true;
  restarts.due = now + restarts.next_wait;
  restarts.next_wait = std::min<Clock::duration>(restarts.next_wait * 2, LONGEST_RESTART_WAIT);
  return false;
}

// The view with the restarts in it: the wait in the tooltip, their count
// once one was made; the first end of a run told with when it starts again,
// the later ones not told.
void add_restarts(TrayView& view, const Restarts& restarts, Clock::time_point now) {
  if (restarts.due) {
    view.tooltip = "Orvanta ended by itself; starting it again in " + wait_words(*restarts.due - now);
    if (restarts.made == 0) {
      view.notification_text = fit_utf16_units(
          view.notification_text + " Orvanta starts it again in " + wait_words(*restarts.due - now) + ".",
          NOTIFICATION_TEXT_UNITS);
    } else {
      view.problem_key.clear();
    }
  } else if (restarts.made > 0 && view.state != TrayState::not_running) {
    view.tooltip +=
        restarts.made == 1 ? " (started again once)" : " (started again " + std::to_string(restarts.made) + " times)";
  }
  view.tooltip = fit_utf16_units(view.tooltip, TOOLTIP_UNITS);
}

// Shows what fits the agent's state and its status file now, and tells of a
// problem that is new.
void show_agent_state(TrayIcon& icon) {
  Tray& tray = tray_of(icon);
  TrayIconState& state = *tray.state;
  const AgentRun run = tray.agent.agent_run();
  const AgentProcessState process = process_state_of(run);
  std::optional<AgentStatus> status;
  if (run.kind != AgentRun::Kind::none) status = read_agent_status(run.folder / orvanta::names::STATUS_FILE);
  if (status) {
    state.last_status = status;
  } else if (state.last_status && run.kind != AgentRun::Kind::none && state.last_status->pid == run.pid) {
    status = state.last_status;
  }
  const Clock::time_point clock_now = tray.clock();
  const double now = seconds_of(clock_now);
  const double age = state.status_age.age(status, process, static_cast<std::int64_t>(std::time(nullptr)), now);
  TrayView view = decide_tray_view(status, process, age, today());
  const bool stopping = run.kind == AgentRun::Kind::stopping || state.exiting;
  const bool ended_at_start = run.kind == AgentRun::Kind::ended && !stopping && decide_restart(tray, run, clock_now);
  if (stopping) {
    view.tooltip = "Orvanta is stopping";
  } else {
    add_restarts(view, state.restarts, clock_now);
  }
  show_view(icon, view, run);

  // Fed every view, so that what the agent says on its way out counts as told.
  const std::optional<Notification> notification = state.notifications.next(view, now);
  // The tray's own stop is no news, whatever the agent says meanwhile.
  if (stopping) return;
  if (ended_at_start && run.pid != state.quick_end_told) {
    state.quick_end_told = run.pid;
    show_error(tray.desktop.error_box, quick_end_text(run, status));
    return;
  }
  if (notification) show_tray_notification(icon, notification->title, notification->text);
}

// Starts again the agent that ended by itself once its wait is over; true
// when it did.
bool restart_when_due(TrayIcon& icon) {
  Tray& tray = tray_of(icon);
  Restarts& restarts = tray.state->restarts;
  if (!restarts.due || tray.clock() < *restarts.due) return false;
  restarts.due.reset();
  ++restarts.made;
  tray.agent.ensure_agent_running();
  show_agent_state(icon);
  return true;
}

// The folder the agent's program is in (its log and settings are there),
// else the tray's own.
std::filesystem::path agent_folder(TrayAgent& agent) {
  const AgentRun run = agent.agent_run();
  if (run.kind != AgentRun::Kind::none) return run.folder;
  if (const auto agent_exe = agent.find_agent_exe()) return agent_exe->parent_path();
  return agent.base_dir();
}

// Puts `request` into the running agent's request folder, or says in a box
// why it could not.
void ask_agent(TrayIcon& icon, const orvanta::Request& request, const std::string& asked) {
  Tray& tray = tray_of(icon);
  if (tray.state->exiting) return;
  const AgentRun run = tray.agent.agent_run();
  if (run.kind != AgentRun::Kind::running) return;
  if (!orvanta::post_request(run.folder, request)) {
    show_error(tray.desktop.error_box, "Could not ask Orvanta " + asked +
                                           ": its request folder cannot be written:\n\n" +
                                           platform::path_to_utf8(run.folder / orvanta::names::REQUESTS_FOLDER));
  }
}

void ask_to_pause_for(TrayIcon& icon, std::chrono::seconds pause) {
  ask_agent(
      icon,
      orvanta::Request{orvanta::RequestKind::pause, static_cast<std::int64_t>(std::time(nullptr)) + pause.count()},
      "to pause");
}

void finish_exit(TrayIcon& icon) {
  TrayIconState& state = *tray_of(icon).state;
  if (state.exited) return;
  state.exited = true;
  hide_tray_icon(icon);
  end_event_loop(0);
}

// On the GUI thread, for what another thread hands over: a stop that has
// ended, a request to end.
void on_wake(Tray& tray) {
  const TrayIconState& state = *tray.state;
  if (state.live_icon) {
    on_tick(*state.live_icon);
  } else if (state.exit_requested && tray.desktop.dismiss_boxes) {
    tray.desktop.dismiss_boxes();
  }
}

// Has the GUI thread call on_wake for `tray`, unless the tray has ended by
// then. Callable from any thread while the tray lives, and from the thread
// of a stop it started.
void wake_gui_thread(Tray& tray, const std::weak_ptr<TrayIconState>& tray_state) {
  call_on_gui_thread([&tray, tray_state] {
    // Trays end on the GUI thread, so one found here stays until this is done.
    if (tray_state.lock()) on_wake(tray);
  });
}

// What a stop calls on its own thread once the agent has gone.
std::function<void()> wake_when_stopped(Tray& tray) {
  return [&tray, tray_state = std::weak_ptr<TrayIconState>(tray.state)] { wake_gui_thread(tray, tray_state); };
}

void show_open_failure(ErrorBox error_box, const std::string& what, const std::filesystem::path& path,
                       const std::string& reason) {
  show_error(error_box, "Could not open " + what + ":\n\n" + platform::path_to_utf8(path) + "\n\n" + reason);
}

// Opens `path` for the user, or says in a box why not: `missing` when it is not there.
void open_for_user(const Tray& tray, const std::string& what, const std::filesystem::path& path,
                   const std::string& missing) {
  const ErrorBox error_box = tray.desktop.error_box;
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    show_open_failure(error_box, what, path, missing);
    return;
  }
  // The opener may answer once it has tried, so its answer takes the box
  // along rather than the tray.
  if (tray.desktop.open_path) {
    tray.desktop.open_path(
        path, [error_box, what, path](const std::string& reason) { show_open_failure(error_box, what, path, reason); });
  }
}

}  // namespace

std::string send_waiting_text(long long waiting) {
  return waiting > 0 ? "Send waiting clips (" + std::to_string(waiting) + ")" : "Send waiting clips";
}

void on_send_waiting(TrayIcon& icon, const MenuItem&) {
  Tray& tray = tray_of(icon);
  const AgentRun run = tray.agent.agent_run();
  if (run.kind != AgentRun::Kind::running) return;
  if (!orvanta::post_request(run.folder, orvanta::Request{orvanta::RequestKind::send_waiting, 0})) {
    show_error(tray.desktop.error_box, "Orvanta could not ask its agent to send the waiting clips: " +
                                           platform::path_to_utf8(run.folder / orvanta::names::REQUESTS_FOLDER) +
                                           " cannot be written.");
  }
}

const std::vector<MenuItem>& tray_menu() {
  static const std::vector<MenuItem> menu = {
      {"Start Orvanta", on_start},
      {"Stop Orvanta", on_stop},
      {"Pause",
       nullptr,
       false,
       {{"for 15 minutes", on_pause_short}, {"for 1 hour", on_pause_long}, {"until I resume", on_pause_until_resumed}}},
      {"Resume", on_resume},
      {send_waiting_text(0), on_send_waiting},
      {"", nullptr, true},
      {"Open clips folder", on_open_folder},
      {"Open log", on_open_log},
      {"Settings...", on_settings_window},
      {"Open settings", on_open_settings},
      {"Exit Orvanta", on_exit},
  };
  return menu;
}

TrayIcon* build_tray_icon(Tray& tray) {
  TrayIconState& state = *tray.state;
  state.shown = Shown{};
  state.last_status.reset();
  state.status_age = StatusAge{};
  state.notifications = NotificationDecider{};
  state.quick_end_told = 0;
  state.restarts = Restarts{};
  state.start_after_stop = false;
  state.exiting = false;
  state.exited = false;
  tray.agent.allow_agent_starts(true);
  TrayIcon* icon = show_tray_icon(tray, icon_image_for_colour(IconColour::grey), APP_NAME, tray_menu());
  state.shown.colour = IconColour::grey;
  state.live_icon = icon;
  show_agent_state(*icon);
  return icon;
}

void close_tray_icon(TrayIcon* icon) {
  if (!icon) return;
  TrayIconState& state = *tray_of(*icon).state;
  if (state.live_icon == icon) state.live_icon = nullptr;
  remove_tray_icon(icon);
}

void on_start(TrayIcon& icon, const MenuItem&) {
  Tray& tray = tray_of(icon);
  if (tray.state->exiting) return;
  if (tray.agent.agent_run().kind == AgentRun::Kind::stopping) {
    tray.state->start_after_stop = true;
    return;
  }
  tray.state->quick_end_told = 0;
  // The user's start begins a new run of restarts; the ended agent is theirs to start.
  tray.state->restarts = Restarts{0, FIRST_RESTART_WAIT, tray.agent.agent_run().pid, std::nullopt};
  tray.agent.ensure_agent_running();
  show_agent_state(icon);
}

void on_stop(TrayIcon& icon, const MenuItem&) {
  Tray& tray = tray_of(icon);
  if (tray.state->exiting) return;
  if (tray.state->restarts.due) {
    tray.state->restarts.due.reset();
    show_agent_state(icon);
  }
  if (tray.agent.agent_run().kind != AgentRun::Kind::running) return;
  tray.agent.stop_agent_in_background(wake_when_stopped(tray));
  show_agent_state(icon);
}

void on_pause_short(TrayIcon& icon, const MenuItem&) { ask_to_pause_for(icon, SHORT_PAUSE); }

void on_pause_long(TrayIcon& icon, const MenuItem&) { ask_to_pause_for(icon, LONG_PAUSE); }

void on_pause_until_resumed(TrayIcon& icon, const MenuItem&) {
  ask_agent(icon, orvanta::Request{orvanta::RequestKind::pause, 0}, "to pause");
}

void on_resume(TrayIcon& icon, const MenuItem&) {
  ask_agent(icon, orvanta::Request{orvanta::RequestKind::resume, 0}, "to resume");
}

void on_open_folder(TrayIcon& icon, const MenuItem&) {
  const Tray& tray = tray_of(icon);
  const std::filesystem::path clips = tray.agent.resource_path(orvanta::names::CLIPS_FOLDER);
  std::error_code error;
  open_for_user(tray, "the clips folder", std::filesystem::is_directory(clips, error) ? clips : tray.agent.base_dir(),
                "The folder does not exist.");
}

void on_open_log(TrayIcon& icon, const MenuItem&) {
  Tray& tray = tray_of(icon);
  open_for_user(tray, "the log", agent_folder(tray.agent) / orvanta::names::LOG_FILE,
                "There is no log yet: the agent writes it there once it has started.");
}

void on_open_settings(TrayIcon& icon, const MenuItem&) {
  Tray& tray = tray_of(icon);
  open_for_user(tray, "the settings", agent_folder(tray.agent) / orvanta::names::CONFIG_FILE,
                "There are no settings yet: the agent writes them there, with their defaults, when it first starts.");
}

void on_settings_window(TrayIcon& icon, const MenuItem&) {
  Tray& tray = tray_of(icon);
  const std::weak_ptr<TrayIconState> tray_state = tray.state;
  show_settings_window(icon, agent_folder(tray.agent),
                       tray.agent.resource_path(platform::program_file_name("orvanta_check")),
                       [&tray, tray_state](bool restart_needed) {
                         // The window may outlive the tray that opened it.
                         const std::shared_ptr<TrayIconState> state = tray_state.lock();
                         if (!state || !restart_needed || state->exiting) return;
                         if (tray.agent.agent_run().kind != AgentRun::Kind::running) return;
                         state->start_after_stop = true;
                         tray.agent.stop_agent_in_background(wake_when_stopped(tray));
                         if (state->live_icon) show_agent_state(*state->live_icon);
                       });
}

void open_settings_when_unset(TrayIcon& icon) {
  if (upload_service_unset(agent_folder(tray_of(icon).agent) / orvanta::names::CONFIG_FILE)) {
    on_settings_window(icon, tray_menu()[row_of(on_settings_window)]);
  }
}

void on_exit(TrayIcon& icon, const MenuItem&) {
  Tray& tray = tray_of(icon);
  if (tray.state->exiting) return;
  tray.state->exiting = true;
  tray.agent.allow_agent_starts(false);
  show_agent_state(icon);
  // Ends the loop once the agent has gone: at once when none runs.
  if (!tray.agent.stop_agent_in_background(wake_when_stopped(tray))) finish_exit(icon);
}

void end_tray_now(TrayIcon& icon) {
  Tray& tray = tray_of(icon);
  tray.state->exiting = true;
  tray.agent.allow_agent_starts(false);
  tray.agent.stop_agent();
  finish_exit(icon);
}

void on_tick(TrayIcon& icon) {
  Tray& tray = tray_of(icon);
  TrayIconState& state = *tray.state;
  if (state.exited) return;
  if (state.exit_requested.exchange(false)) {
    on_exit(icon, tray_menu()[row_of(on_exit)]);
    return;
  }
  if (state.exiting) {
    if (tray.agent.agent_run().kind != AgentRun::Kind::stopping) finish_exit(icon);
    return;
  }
  if (state.start_after_stop && tray.agent.agent_run().kind != AgentRun::Kind::stopping) {
    state.start_after_stop = false;
    on_start(icon, tray_menu()[row_of(on_start)]);
    return;
  }
  if (tray.holds_session && take_session_knock(tray.session_dir)) {
    // The user started Orvanta again: here it is.
    show_tray_notification(icon, "Orvanta is already running",
                           "Its icon is here, in the notification area: its menu starts, stops and pauses Orvanta.");
  }
  if (restart_when_due(icon)) return;
  show_agent_state(icon);
}

void request_exit(Tray& tray) {
  tray.state->exit_requested = true;
  wake_gui_thread(tray, tray.state);
}

bool exit_requested(const Tray& tray) { return tray.state->exit_requested; }

bool take_exit_request(Tray& tray) { return tray.state->exit_requested.exchange(false); }

}  // namespace orvanta_tray
