// orvanta_tray: an icon in the notification area that starts the agent, and
// a menu to start and stop it, open its clips folder and leave.
#include <QApplication>

#include "desktop.h"
#include "process_control.h"
#include "tray_icon.h"

int main(int argc, char** argv) {
  // The tray takes no command-line arguments; Qt gets only the program name,
  // so that no word on the command line (-platform, -style) changes it.
  int qt_argc = argc > 0 ? 1 : 0;
  QApplication app(qt_argc, argv);
  orvanta_tray::ERROR_BOX = orvanta_tray::show_error_box;
  return orvanta_tray::run_tray(orvanta_tray::TRAY_HOST_WAIT);
}
