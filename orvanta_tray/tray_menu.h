// The tray icon's menu and what its rows do, the icon as the handlers and the
// tick keep it (its image, tooltip and greyed rows follow the agent this tray
// started and the status it writes, and a new problem is told once in a
// notification), and the request to end the tray as "Exit Orvanta" does.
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
#include <string>
#include <vector>

namespace orvanta_tray {

// The icon as the GUI side holds it; only tray_gui.h's functions look inside.
struct TrayIcon;
struct MenuItem;

using MenuHandler = void (*)(TrayIcon& icon, const MenuItem& item);

// One row of the icon's menu: a text and what picking it does, or a separator
// (no text, no handler).
struct MenuItem {
  std::string text;
  MenuHandler handler = nullptr;
  bool separator = false;
};

// The menu, top to bottom: "Start Orvanta", "Stop Orvanta", a separator,
// "Open clips folder", "Open log", "Open settings", "Exit Orvanta". No row is
// the default action and none shows a check mark or changes its text;
// "Start Orvanta" is greyed while the agent runs, "Stop Orvanta" while none
// does (or it is stopping).
const std::vector<MenuItem>& tray_menu();

// What the agent keeps beside itself, which "Open log" and "Open settings" open.
inline const std::string AGENT_LOG_NAME = "orvanta_agent.log";
inline const std::string AGENT_SETTINGS_NAME = "config.json";

// Shows the icon through the GUI side, named "Orvanta", with the menu above
// and what fits the agent's state now. GUI thread.
TrayIcon* build_tray_icon();

// Removes the icon build_tray_icon showed. GUI thread.
void close_tray_icon(TrayIcon* icon);

// Opens a folder or file as the desktop would, telling `failed` why when it
// cannot. While it is empty nothing is opened; the program points it at
// desktop.h's open_path, as it points ERROR_BOX at the desktop's box, so that
// the menu needs no desktop library of its own.
using PathOpener = void (*)(const std::filesystem::path& path, std::function<void(const std::string& reason)> failed);
extern PathOpener PATH_OPENER;

// Dismisses the boxes that are up (desktop.h's dismiss_boxes), so that
// a request to end that comes while a box is up before the icon exists ends
// the tray anyway. While it is empty nothing is dismissed.
using BoxDismisser = void (*)();
extern BoxDismisser BOX_DISMISSER;

// Starts the agent; picked while the agent still finishes a stop (the row
// is greyed then, but a command may come all the same), once it has gone.
void on_start(TrayIcon& icon, const MenuItem& item);
// Asks the agent to stop and returns; the icon shows it stopping until it has gone.
void on_stop(TrayIcon& icon, const MenuItem& item);
// Opens the clips folder beside the tray, or the tray's own folder when there is none.
void on_open_folder(TrayIcon& icon, const MenuItem& item);
// Open the agent's log and its settings file, beside the agent's program
// (beside the tray when no agent is found); one that is not there yet says
// so in a box.
void on_open_log(TrayIcon& icon, const MenuItem& item);
void on_open_settings(TrayIcon& icon, const MenuItem& item);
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

// An agent that fails (ends by itself with an exit status other than 0)
// within this long of its start has most likely not started at all: the tray
// says why in a box rather than a notification. One that ends with 0 was
// closed through its own window, which shows why it does not monitor.
// 10 s; the tests set their own.
extern std::chrono::milliseconds ENDED_AT_START_WITHIN;

// Each tick on the GUI thread: ends the tray as "Exit Orvanta" does once it
// was asked to end, else shows what fits the agent's state and tells of a
// new problem.
void on_tick(TrayIcon& icon);

// Asks the tray to end as "Exit Orvanta" does, at once on the GUI thread (a
// box that is up before the icon exists is dismissed). Callable from any
// thread; the termination handler (SIGINT, SIGTERM) calls it.
void request_exit();

// True once request_exit was called, until the request was acted on.
bool exit_requested();

// Acts on a request to end where no tick will (no icon was shown): true when
// there was one, which then counts as acted on.
bool take_exit_request();

}  // namespace orvanta_tray
