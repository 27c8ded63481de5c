// orvanta_tray: an icon in the notification area that starts the agent, and
// a menu to start and stop it, open its clips folder and leave.
#include "desktop.h"
#include "platform.h"
#include "process_control.h"
#include "tray_gui.h"
#include "tray_menu.h"
#include "tray_program.h"

int main(int argc, char** argv) {
  // Asked to end from outside (Ctrl+C, SIGTERM, logoff), the tray ends as
  // "Exit Orvanta" does, so the agent it started stops with it.
  platform::on_termination_request(orvanta_tray::request_exit);
  // The tray takes no command-line arguments; Qt gets only the program name.
  int qt_argc = argc > 0 ? 1 : 0;
  orvanta_tray::set_up_gui(qt_argc, argv);
  orvanta_tray::ERROR_BOX = orvanta_tray::show_error_box;
  orvanta_tray::FOLDER_OPENER = orvanta_tray::open_folder;
  return orvanta_tray::run_tray(orvanta_tray::TRAY_HOST_WAIT);
}
