// orvanta_tray: an icon in the notification area that starts the agent and
// shows how it is, and a menu to start and stop it, open its clips folder,
// its log and its settings, and leave. It takes no arguments but --version,
// which prints its version.
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "desktop.h"
#include "orvanta_version.h"
#include "platform.h"
#include "tray_gui.h"
#include "tray_menu.h"
#include "tray_program.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments = platform::program_arguments(argc, argv);
  if (std::find(arguments.begin(), arguments.end(), "--version") != arguments.end()) {
    platform::write_to_parent_console();
    std::cout << "orvanta_tray " << ORVANTA_VERSION << std::endl;
    return 0;
  }
  // The tray of this program: its agent is looked for beside it. Never
  // deleted: the start-up thread may still wait in a box of its own when the
  // tray ends, and the process then ends without waiting for it.
  static orvanta_tray::Tray* const tray =
      new orvanta_tray::Tray(platform::executable_path().parent_path(),
                             orvanta_tray::Desktop{orvanta_tray::show_error_box, orvanta_tray::show_information_box,
                                                   orvanta_tray::open_path, orvanta_tray::dismiss_boxes});
  // Asked to end from outside (Ctrl+C, SIGTERM, logoff), the tray ends as
  // "Exit Orvanta" does, so the agent it started stops with it.
  platform::on_termination_request([] { orvanta_tray::request_exit(*tray); });
  // The tray takes no command-line arguments; Qt gets only the program name.
  int qt_argc = argc > 0 ? 1 : 0;
  orvanta_tray::set_up_gui(qt_argc, argv);
  return orvanta_tray::run_tray(*tray, orvanta_tray::TRAY_HOST_WAIT);
}
