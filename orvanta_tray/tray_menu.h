// The tray icon's menu and what its rows do, the icon as the menu's handlers
// and the tick keep it (its image follows the agent this tray started), and
// the request to end the tray as "Exit Orvanta" does.
//
// Everything the user sees of the icon is decided here; the toolkit only
// draws it and reports picks: tray_gui.h is what this asks of it, and
// tray_qt.cpp (Qt) or tray_win32.cpp (Win32) provides it. Handlers take the
// icon and the menu item they were picked from, whether or not they use them,
// so that every row is wired alike.
//
// Failures: no handler fails. What the user must act on (an agent that
// cannot be found or started) is shown in a box by the process control;
// a folder that cannot be opened is ignored.
#pragma once

#include <chrono>
#include <filesystem>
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
// "Open clips folder", "Exit Orvanta". No row is the default action, every row
// is always enabled, none shows a check mark or changes its text.
const std::vector<MenuItem>& tray_menu();

// Shows the icon through the GUI side, named and titled "Orvanta", with the
// menu above and the image that fits the agent's state now. GUI thread.
TrayIcon* build_tray_icon();

// Opens a folder in the file manager. While it is empty no folder is opened;
// the program points it at desktop.h's open_folder, as it points ERROR_BOX at
// the desktop's box, so that the menu needs no desktop library of its own.
using FolderOpener = void (*)(const std::filesystem::path& folder);
extern FolderOpener FOLDER_OPENER;

void on_start(TrayIcon& icon, const MenuItem& item);
void on_stop(TrayIcon& icon, const MenuItem& item);
// Opens the clips folder beside the tray, or the tray's own folder when there is none.
void on_open_folder(TrayIcon& icon, const MenuItem& item);
// Stops the agent, hides the icon and ends the event loop.
void on_exit(TrayIcon& icon, const MenuItem& item);

// How often the GUI thread looks whether the agent still runs (which also
// reaps one that has ended) and whether the tray was asked to end: the icon
// follows the agent within a second.
inline constexpr std::chrono::milliseconds TICK_INTERVAL{250};

// Each tick on the GUI thread: ends the tray as "Exit Orvanta" does once it
// was asked to end, else shows the image that fits the agent's state.
void on_tick(TrayIcon& icon);

// Asks the tray to end as "Exit Orvanta" does, at the next tick. Callable from
// any thread; the termination handler (SIGINT, SIGTERM) calls it.
void request_exit();

}  // namespace orvanta_tray
