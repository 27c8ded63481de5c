// The tray icon as the Qt side holds it (tray_qt.cpp), for the tests that
// look at the real Qt objects behind tray_gui.h.
#pragma once

#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

#include <vector>

#include "tray_menu.h"

namespace orvanta_tray {

struct TrayIcon {
  Tray* tray = nullptr;
  // The rows the menu's actions stand for, in the same order; a handler is
  // given the row it was picked from.
  std::vector<MenuItem> rows;
  // Before the icon, so that it goes after it: the icon does not own its menu.
  QMenu menu;
  QSystemTrayIcon icon;
  QTimer tick;
};

}  // namespace orvanta_tray
