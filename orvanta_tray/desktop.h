// What the tray asks of the desktop: a modal error box, a modal information
// box and the file manager's view of a folder. One implementation per
// desktop, chosen by the build: desktop_qt.cpp where Qt is the toolkit
// (Linux); on Windows these are MessageBoxW (no owner; style 16 for an
// error, MB_ICONINFORMATION for information) and ShellExecuteW with no verb.
#pragma once

#include <filesystem>
#include <string>

namespace orvanta_tray {

// Shows a critical box with an OK button and returns once the user has
// dismissed it. Callable from any thread: off the GUI thread it waits while
// the GUI thread shows the box, so the icon and its menu never wait on it.
// A box that cannot be shown is skipped.
void show_error_box(const std::string& title, const std::string& text);

// The same with the information icon, for news that is no failure.
void show_information_box(const std::string& title, const std::string& text);

// Opens `folder` in the desktop's file manager. Failures are ignored.
void open_folder(const std::filesystem::path& folder);

}  // namespace orvanta_tray
