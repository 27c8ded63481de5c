// orvanta_upload_receiver: a local upload service for trying Orvanta out and
// for the tests. It needs no shutdown step: a clip is moved into place only
// once it is whole, so ending the process (Ctrl+C) loses nothing stored.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "receiver.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  const auto options =
      orvanta_receiver::parse_options(args, std::getenv(orvanta_receiver::KEY_ENVIRONMENT_VARIABLE), error);
  if (!options) {
    if (error.empty()) {
      std::cout << orvanta_receiver::usage_text();
      return 0;
    }
    std::cerr << "orvanta_upload_receiver: " << error << "\n" << orvanta_receiver::usage_text();
    return 2;
  }
  return orvanta_receiver::run_receiver(*options);
}
