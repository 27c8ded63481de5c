// orvanta_upload_receiver: a local upload service for trying Orvanta out and
// for the tests. It needs no shutdown step: a clip is moved into place only
// once it is whole, so ending the process (Ctrl+C) loses nothing stored.
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "orvanta_version.h"
#include "platform.h"
#include "receiver.h"

namespace {

int run_receiver_program(const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), "--version") != args.end()) {
    std::cout << "orvanta_upload_receiver " << ORVANTA_VERSION << std::endl;
    return 0;
  }
  if (std::any_of(args.begin(), args.end(), platform::is_help_argument)) {
    std::cout << orvanta_receiver::usage_text();
    return 0;
  }
  std::string error;
  const auto options =
      orvanta_receiver::parse_options(args, std::getenv(orvanta_receiver::KEY_ENVIRONMENT_VARIABLE), error);
  if (!options) {
    std::cerr << "orvanta_upload_receiver: " << error << "\n" << orvanta_receiver::usage_text();
    return 2;
  }
  return orvanta_receiver::run_receiver(*options);
}

}  // namespace

int main(int argc, char** argv) { return platform::run_console_program(argc, argv, run_receiver_program); }
