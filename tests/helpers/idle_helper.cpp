// Stands in for a detached agent. It reports, in "started.txt" in its working
// folder, that folder and whether it has a console; then it idles until it is
// terminated, or for 60 s at most so that a failed test leaves nothing
// running for long.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

int main() {
  {
    std::ofstream report("started.tmp", std::ios::binary | std::ios::trunc);
    const std::u8string folder = std::filesystem::current_path().u8string();
    report << std::string(folder.begin(), folder.end()) << '\n'
           << (GetConsoleWindow() ? "console" : "no console") << '\n';
  }
  std::filesystem::rename("started.tmp", "started.txt");
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}
