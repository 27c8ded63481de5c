// orvanta_agent: start-up steps, then the window and the monitoring task on
// the camera. It takes no arguments but --version, which prints its version.
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "orvanta_version.h"
#include "platform.h"
#include "program.h"
#include "task.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments = platform::program_arguments(argc, argv);
  if (std::find(arguments.begin(), arguments.end(), "--version") != arguments.end()) {
    platform::write_to_parent_console();
    std::cout << "orvanta_agent " << ORVANTA_VERSION << std::endl;
    return 0;
  }
  orvanta::run_agent_program(orvanta::run_agent);
}
