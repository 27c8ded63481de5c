// The tray's icon in the notification area, its menu, and the program's run,
// with no GUI toolkit in it.
//
// Everything the user sees of the tray is decided here: the menu's rows and
// what each does, the icon's pixels and which image is shown when. The
// toolkit only draws it and reports picks: tray_gui.h is what this asks of it,
// and tray_qt.cpp (Qt) or tray_win32.cpp (Win32) provides it. The icon is
// drawn, not loaded from a file, so the program needs nothing beside it but
// the agent. Handlers take the icon and the menu item they were picked from,
// whether or not they use them, so that every row is wired alike.
#pragma once

#include <chrono>
#include <cstdint>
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

// An image as rows of straight (not premultiplied) RGBA pixels, four bytes a
// pixel, top row first.
struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

inline constexpr int ICON_SIZE = 64;

// The 64x64 icon: transparent, a white ring 2 pixels wide in the box
// 8,8..56,56 and a disc in 16,16..48,48, green (0,200,0) when `active`, grey
// (150,150,150) when not. Every pixel is one of the colours or clear.
IconImage create_icon_image(bool active);

// The image the icon shows: the active one while the agent this tray started
// runs, the grey one while none does.
IconImage icon_image_for(bool agent_running);

// Shows the icon through the GUI side, named and titled "Orvanta", with the
// menu above and the image that fits the agent's state now. GUI thread.
TrayIcon* build_tray_icon();

// Opens a folder in the file manager; desktop.h's open_folder unless a test
// points it elsewhere.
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

// How long the tray waits at start for a notification area to appear: at
// login the panel that hosts it may come up a moment after the tray.
inline constexpr std::chrono::seconds TRAY_HOST_WAIT{10};

// Shows a modal information box and returns once the user has dismissed it;
// the program points it at the desktop's box, and while it is empty no box
// is shown.
using InformationBox = void (*)(const std::string& title, const std::string& text);
extern InformationBox INFORMATION_BOX;

// The file in the tray's base folder whose lock the running tray holds, so
// that one folder has one tray (and so one agent started from it).
inline const std::string TRAY_LOCK_NAME = "orvanta_tray.lock";

// The text of the box shown when this desktop (an XDG_CURRENT_DESKTOP value,
// which may be empty) offers no notification area.
std::string missing_tray_text(const std::string& desktop);

// The tray's run on the GUI thread once the toolkit is set up: takes the
// folder's tray lock (else shows the "Orvanta tray" information box "Orvanta
// tray is already running." and gives back 1), waits up to `tray_host_wait` for a notification area (else shows
// the "Orvanta tray error" box and gives back 1), starts the agent on a thread
// of its own, then shows the icon and serves its menu until "Exit Orvanta" or
// a request to end. Gives back the exit status.
int run_tray(std::chrono::milliseconds tray_host_wait);

}  // namespace orvanta_tray
