// What the tray asks of the GUI toolkit: an icon in the notification area
// with a menu, its image, tooltip and notifications, a periodic tick, calls
// handed over from other threads, and the event loop. One implementation per
// toolkit, chosen by the build: tray_qt.cpp (Qt, Linux) and tray_win32.cpp
// (Win32). Which rows the menu has, what they do and what the icon shows is
// decided in tray_menu.cpp; this side only draws and reports.
//
// The GUI thread is the thread that runs main. Every function here is called
// on it, but for call_on_gui_thread, and every callback below is made on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "icon_image.h"
#include "tray_menu.h"

namespace orvanta_tray {

// Sets the toolkit up; the first call in main. `argc` and `argv` are main's
// own and must outlive the program's run.
void set_up_gui(int& argc, char** argv);

// Waits up to `wait` for a notification area to appear (at login the panel
// may come up after the tray); true as soon as there is one, false when there
// is none by then, or as soon as `give_up` (when given) says so. A `wait` of
// zero looks once.
bool wait_for_notification_area(std::chrono::milliseconds wait, const std::function<bool()>& give_up = {});

// The "Orvanta tray error" box's text when there is no notification area:
// what is missing and how to get it on this desktop.
std::string missing_notification_area_text();

// Creates the icon of `tray` and shows it in the notification area with
// `image` (any size; scaled to fit), `tooltip` and `menu` (copied). Its name
// is `tooltip` too. The menu opens on a right click and on a left click on
// the icon, at the mouse pointer; picking a row calls its handler with this
// icon and that row. The icon stays until remove_tray_icon, and `tray` must
// outlive it.
TrayIcon* show_tray_icon(Tray& tray, const IconImage& image, const std::string& tooltip,
                         const std::vector<MenuItem>& menu);

// The tray the icon was shown for.
Tray& tray_of(TrayIcon& icon);

// Replaces the image the icon shows.
void set_tray_icon_image(TrayIcon& icon, const IconImage& image);

// Replaces the icon's tooltip: one line, which Windows cuts at 127 UTF-16 units.
void set_tray_tooltip(TrayIcon& icon, const std::string& tooltip);

// Greys out (false) or enables again the menu's row at `row`, its place in
// the menu counting separators.
void set_tray_menu_row_enabled(TrayIcon& icon, std::size_t row, bool enabled);

// Replaces the text of the menu's row at `row`, keeping whether it is greyed.
void set_tray_menu_row_text(TrayIcon& icon, std::size_t row, const std::string& text);

// Shows a notification beside the icon: Qt's tray message; on Windows a
// balloon (NIF_INFO), which Windows 10 and 11 show as a toast. Windows cuts
// the title at 63 and the text at 255 UTF-16 units.
void show_tray_notification(TrayIcon& icon, const std::string& title, const std::string& text);

// Opens the settings window for the agent whose folder is `agent_folder`
// (its config.json, preview and clips), or brings the one that is open to
// the front. The test upload runs `check_program` (orvanta_check); `saved` is
// called on the GUI thread after each save with whether the agent must start
// again.
void show_settings_window(TrayIcon& icon, const std::filesystem::path& agent_folder,
                          const std::filesystem::path& check_program, std::function<void(bool restart_needed)> saved);

// Takes the icon out of the notification area; it can be shown no more.
void hide_tray_icon(TrayIcon& icon);

// Hides the icon if still shown and frees it, with its tick.
void remove_tray_icon(TrayIcon* icon);

// Calls `tick` with `icon` every `interval` while the event loop runs, until
// the icon is removed.
void start_tick(TrayIcon& icon, std::chrono::milliseconds interval, void (*tick)(TrayIcon& icon));

// Has the GUI thread call `call` soon: from the event loop, or from the loop
// of a box it shows, also one shown before run_event_loop. Callable from any
// thread; does nothing before set_up_gui.
void call_on_gui_thread(std::function<void()> call);

// Runs the event loop until end_event_loop is called; gives back the status
// passed to it.
int run_event_loop();

// Makes run_event_loop return `status` once the current callback is done,
// also from inside a box's own loop.
void end_event_loop(int status);

}  // namespace orvanta_tray
