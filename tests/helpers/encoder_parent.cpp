// Stands in for the agent ending while its encoder runs: a worker thread runs
// the encoder stand-in given as the first argument through the platform
// layer, as the upload worker does; once the encoder has written its process
// id into the file given second, the program leaves with std::_Exit, as the
// agent does at its cut-off, with the worker still waiting.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::filesystem::path encoder = argv[1];
  const std::filesystem::path pid_file = argv[2];
  std::thread([encoder, pid_file] { platform::run_program(encoder, {pid_file.string()}); }).detach();
  for (int waited = 0; waited < 3000; ++waited) {
    std::ifstream in(pid_file);
    std::string pid;
    if (in >> pid && !pid.empty()) {
      std::fflush(stdout);
      std::_Exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 3;
}
