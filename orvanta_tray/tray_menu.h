// The tray icon's menu and what its rows do, the icon as the handlers and the
// tick keep it (its image, tooltip and greyed rows follow the agent this tray
// started and the status it writes, and a new problem is told once in a
// notification), the start again of an agent that ended by itself, and the
// request to end the tray as "Exit Orvanta" does. A pause is asked of the
// running agent through its request folder (requests.h); the agent's status
// tells when it is paused.
//
// A Tray holds what they work on: the agent it controls, the desktop it shows
// boxes on and opens folders with, and what its icon shows. The program sets
// up one in main from the tray's own folder; each test makes its own. The
// icon carries the tray it was built with (tray_gui.h's tray_of), and the
// handlers and the tick reach it through the icon they are given.
//
// Everything the user sees of the icon is decided here, from what
// agent_status.h makes of the agent's status file; the toolkit only draws it
// and reports picks: tray_gui.h is what this asks of it, and tray_qt.cpp (Qt)
// or tray_win32.cpp (Win32) provides it. Handlers take the icon and the menu
// item they were picked from, whether or not they use them, so that every row
// is wired alike. No handler waits: a stop waits for the agent on a thread of
// its own, and the icon shows it stopping meanwhile.
//
// Failures: no handler fails. What the user must act on (an agent that
// cannot be found or started, a file or folder that cannot be opened, an
// agent that ended right after it started) is shown in a box.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "process_control.h"

namespace orvanta_tray {

// The icon as the GUI side holds it; only tray_gui.h's functions look inside.
struct TrayIcon;
struct MenuItem;

using MenuHandler = void (*)(TrayIcon& icon, const MenuItem& item);

// One row of the icon's menu: a text and what picking it does, a separator
// (no text, no handler), or a text that opens a submenu of its own rows (no
// handler).
struct MenuItem {
  std::string text;
  MenuHandler handler = nullptr;
  bool separator = false;
  std::vector<MenuItem> submenu{};
};

// Shows a modal information box and returns once the user has dismissed it.
using InformationBox = void (*)(const std::string& title, const std::string& text);

// Opens a folder or file as the desktop would, telling `failed` why when it
// cannot.
using PathOpener = void (*)(const std::filesystem::path& path, std::function<void(const std::string& reason)> failed);

// Dismisses the boxes that are up, so that a request to end that comes while
// a box is up before the icon exists ends the tray anyway.
using BoxDismisser = void (*)();

// What the tray asks of the desktop. The program hands in desktop.h's
// functions, so that the menu needs no desktop library of its own; tests
// hand in their own. While one is empty, nothing is shown, opened or
// dismissed.
struct Desktop {
  ErrorBox error_box = nullptr;
  InformationBox information_box = nullptr;
  PathOpener open_path = nullptr;
  BoxDismisser dismiss_boxes = nullptr;
};

// An agent that fails (ends by itself with an exit status other than 0)
// within this long of its start has most likely not started at all: the tray
// says why in a box rather than a notification. One that ends with 0 was
// closed through its own window, which shows why it does not monitor.
inline constexpr std::chrono::milliseconds ENDED_AT_START_WITHIN{10000};

// An agent that ends by itself, other than with an end code that says a new
// start cannot help (common/orvanta_names.h), is started again after a wait:
// the first one, then twice as long each time it ends again, up to the
// longest. One that ran for RESTARTS_FORGOTTEN_AFTER before it ended starts a
// new run of restarts, with the first wait and a notification again. One
// that fails right after the user's start (ENDED_AT_START_WITHIN) has most
// likely not started at all, and is told of in a box instead.
inline constexpr std::chrono::seconds FIRST_RESTART_WAIT{5};
inline constexpr std::chrono::minutes LONGEST_RESTART_WAIT{5};
inline constexpr std::chrono::minutes RESTARTS_FORGOTTEN_AFTER{10};

// How long the menu's timed pauses last.
inline constexpr std::chrono::minutes SHORT_PAUSE{15};
inline constexpr std::chrono::hours LONG_PAUSE{1};

// What the handlers and the tick keep of the icon; tray_menu.cpp's own.
struct TrayIconState;

// The tray program's state. Its `agent` may be used from any thread, and
// request_exit may be called from any; everything else happens on the GUI
// thread, which is also where a Tray is destroyed.
struct Tray {
  // `base_dir` is the folder that holds the running tray program;
  // `ended_at_start_within` is ENDED_AT_START_WITHIN, or a test's own;
  // `clock` is the monotonic clock that the waits before a restart and the
  // agent's runs are timed on, or a test's own.
  Tray(std::filesystem::path base_dir, Desktop desktop,
       std::chrono::milliseconds ended_at_start_within = ENDED_AT_START_WITHIN,
       SteadyClock clock = std::chrono::steady_clock::now);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  TrayAgent agent;
  const Desktop desktop;
  const std::chrono::milliseconds ended_at_start_within;
  const SteadyClock clock;
  // The folder of the session this tray is the one tray of (tray_session.h):
  // default_session_dir(), or a test's own. While the tray holds its lock,
  // its tick takes the knocks of trays started after it and says so.
  std::filesystem::path session_dir;
  bool holds_session = false;
  // Shared with the calls handed to the GUI thread, which find it gone once
  // the tray has ended and then do nothing.
  const std::shared_ptr<TrayIconState> state;
};

// The menu, top to bottom: "Start Orvanta", "Stop Orvanta", "Pause" (a
// submenu: "for 15 minutes", "for 1 hour", "until I resume"), "Resume",
// "Send waiting clips", a separator, "Open clips folder", "Open log",
// "Settings...", "Open settings", "Exit Orvanta". No row is the default
// action and none shows a check mark; "Start Orvanta" is greyed while the
// agent runs, "Stop Orvanta" while none does (or it is stopping) and no
// restart is due, "Pause" while none runs or it is paused, "Resume" while it
// is not paused. "Send waiting clips" reads "Send waiting clips (3)" while
// the running agent has 3 clips waiting, and is greyed while it has none; no
// other row changes its text.
const std::vector<MenuItem>& tray_menu();

// Shows the icon of `tray` through the GUI side, named "Orvanta", with the
// menu above and what fits the agent's state now. GUI thread.
TrayIcon* build_tray_icon(Tray& tray);

// Removes the icon build_tray_icon showed, if any. GUI thread.
void close_tray_icon(TrayIcon* icon);

// Starts the agent; picked while the agent still finishes a stop (the row
// is greyed then, but a command may come all the same), once it has gone.
void on_start(TrayIcon& icon, const MenuItem& item);
// Asks the agent to stop and returns; the icon shows it stopping until it has
// gone. A restart that is due is called off.
void on_stop(TrayIcon& icon, const MenuItem& item);
// Opens the clips folder beside the tray, or the tray's own folder when there is none.
void on_open_folder(TrayIcon& icon, const MenuItem& item);
// The text of "Send waiting clips" with `waiting` clips waiting.
std::string send_waiting_text(long long waiting);
// Asks the running agent, through its request folder, to send the clips
// that wait in its clips folder now, oldest first; a request that cannot be
// written is told in a box.
void on_send_waiting(TrayIcon& icon, const MenuItem& item);
// Open the agent's log and its settings file, beside the agent's program
// (beside the tray when no agent is found); one that is not there yet says
// so in a box.
void on_open_log(TrayIcon& icon, const MenuItem& item);
void on_open_settings(TrayIcon& icon, const MenuItem& item);
// Ask the running agent to pause (for SHORT_PAUSE, for LONG_PAUSE, until
// resumed) or to end its pause, through its request folder; the icon shows
// the pause once the agent's status says so. A request that cannot be
// written is said in a box.
void on_pause_short(TrayIcon& icon, const MenuItem& item);
void on_pause_long(TrayIcon& icon, const MenuItem& item);
void on_pause_until_resumed(TrayIcon& icon, const MenuItem& item);
void on_resume(TrayIcon& icon, const MenuItem& item);
// Opens the settings window; a save that changed what the agent reads at
// its start stops the agent this tray runs, which finishes its open clip,
// and starts it again once it has gone.
void on_settings_window(TrayIcon& icon, const MenuItem& item);
// Opens the settings window as "Settings..." does while the agent's settings
// name no upload service yet (settings_form.h's upload_service_unset): the
// tray's first start asks for one.
void open_settings_when_unset(TrayIcon& icon);
// Stops the agent (without waiting on the GUI thread), then hides the icon
// and ends the event loop. From then on nothing starts an agent.
void on_exit(TrayIcon& icon, const MenuItem& item);

// Ends the tray as "Exit Orvanta" does, but waits for the agent here: for
// the end of the session, when the process may be ended as soon as the GUI
// side returns.
void end_tray_now(TrayIcon& icon);

// How often the GUI thread looks at the agent (which also reaps one that has
// ended) and reads its status file: the icon follows within a second, and
// an idle tray wakes no more often than that.
inline constexpr std::chrono::milliseconds TICK_INTERVAL{1000};

// Each tick on the GUI thread: ends the tray as "Exit Orvanta" does once it
// was asked to end, else shows what fits the agent's state and tells of a
// new problem.
void on_tick(TrayIcon& icon);

// Asks `tray` to end as "Exit Orvanta" does, at once on the GUI thread (a
// box that is up before the icon exists is dismissed). Callable from any
// thread; the termination handler (SIGINT, SIGTERM) calls it.
void request_exit(Tray& tray);

// True once request_exit was called, until the request was acted on.
bool exit_requested(const Tray& tray);

// Acts on a request to end where no tick will (no icon was shown): true when
// there was one, which then counts as acted on.
bool take_exit_request(Tray& tray);

}  // namespace orvanta_tray
