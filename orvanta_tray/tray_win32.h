// The tray icon as the Win32 side holds it (tray_win32.cpp), for the tests
// that look at what it handed to the shell behind tray_gui.h.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "tray_menu.h"

namespace orvanta_tray {

struct TrayIcon {
  Tray* tray = nullptr;
  std::vector<MenuItem> rows;
  HWND window = nullptr;
  HMENU menu = nullptr;
  HICON image = nullptr;
  // The icon as the shell holds it: its image, tooltip and messages.
  NOTIFYICONDATAW data{};
  // The tooltip the icon has; the shell has none of it while the menu is open.
  std::wstring tooltip;
  bool menu_open = false;
  bool shown = false;
  // Taken out by hide_tray_icon: not to be added again on a taskbar restart.
  bool hidden = false;
  void (*tick)(TrayIcon& icon) = nullptr;
  // The last balloon handed to the shell, how many were, and whether the
  // shell took the last one.
  NOTIFYICONDATAW balloon{};
  int balloons = 0;
  bool balloon_taken = false;
};

}  // namespace orvanta_tray
