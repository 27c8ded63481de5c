// What the tray asks of the desktop: a modal error box, a modal information
// box, and a folder or file opened in the program the desktop opens it with.
// One implementation per desktop, chosen by the build: desktop_qt.cpp where
// Qt is the toolkit (Linux); desktop_windows.cpp on Windows, with MessageBoxW
// (no owner; style 16 for an error, MB_ICONINFORMATION for information) and
// ShellExecuteW.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace orvanta_tray {

// Shows a critical box with an OK button and returns once the user has
// dismissed it. Callable from any thread: off the GUI thread it waits while
// the GUI thread shows the box, so the icon and its menu never wait on it.
// A box that cannot be shown is skipped.
void show_error_box(const std::string& title, const std::string& text);

// The same with the information icon, for news that is no failure.
void show_information_box(const std::string& title, const std::string& text);

// Dismisses every box the two above have up, as if OK were pressed, so that
// a tray asked to end while one is up ends anyway. GUI thread.
void dismiss_boxes();

// Opens `path` as the desktop would on a double click: a folder in the file
// manager, a file in the program its kind opens with; on Windows a file of a
// kind that nothing opens (a .json, a .log) in Notepad. When it cannot be
// opened, `failed` is told why on the GUI thread, at once or once known: on
// Linux xdg-open is asked, and its answer comes after it has tried. GUI thread.
void open_path(const std::filesystem::path& path, std::function<void(const std::string& reason)> failed);

}  // namespace orvanta_tray
