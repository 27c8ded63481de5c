// The tray's icon in the notification area, its menu, and the program's run.
//
// The icon is drawn, not loaded from a file, so the program needs nothing
// beside it but the agent. Handlers take the icon and the menu item they were
// picked from, whether or not they use them, so that every row is wired alike.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <QAction>
#include <QImage>
#include <QSystemTrayIcon>

namespace orvanta_tray {

// Opens a folder in the file manager; desktop.h's open_folder unless a test
// points it elsewhere.
using FolderOpener = void (*)(const std::filesystem::path& folder);
extern FolderOpener FOLDER_OPENER;

// How long the tray waits at start for a notification area to appear: at
// login the panel that hosts it may come up a moment after the tray.
inline constexpr std::chrono::seconds TRAY_HOST_WAIT{10};

// The 64x64 RGBA icon: transparent, a white ring in 8,8..56,56 and a disc in
// 16,16..48,48, green when `active`, grey when not.
QImage create_icon_image(bool active);

// The icon named and titled "Orvanta" with the active image and its menu:
// "Start Orvanta", "Stop Orvanta", a separator, "Open clips folder",
// "Exit Orvanta". The menu goes with the icon. Not yet shown.
std::unique_ptr<QSystemTrayIcon> build_tray_icon();

void on_start(QSystemTrayIcon* icon, QAction* item);
void on_stop(QSystemTrayIcon* icon, QAction* item);
// Opens the clips folder beside the tray, or the tray's own folder when there is none.
void on_open_folder(QSystemTrayIcon* icon, QAction* item);
// Stops the agent, hides the icon and ends the event loop.
void on_exit(QSystemTrayIcon* icon, QAction* item);

// The text of the box shown when this desktop (an XDG_CURRENT_DESKTOP value,
// which may be empty) offers no notification area.
std::string missing_tray_text(const std::string& desktop);

// The tray's run on an existing QApplication: waits up to `tray_host_wait`
// for a notification area (else shows the "Orvanta tray error" box and gives
// back 1), starts the agent on a thread of its own, then shows the icon and
// serves its menu until "Exit Orvanta". Gives back the exit status.
int run_tray(std::chrono::milliseconds tray_host_wait);

}  // namespace orvanta_tray
