// Stands in for the agent in the tray's tests. Started, it writes
// "started-{pid}.txt" beside its own program file, holding the folder it was
// started in, then waits to be ended: killed by the tray, or asked to end by
// itself when a file "quit-{pid}.txt" appears beside it. It also ends when
// its report goes, so that a test that failed before ending it leaves no
// process behind once its folder is cleaned up.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "platform.h"

// The process's own id; fake_agent_posix.cpp and fake_agent_windows.cpp.
long long current_process_id();

int main() {
  const std::filesystem::path own_dir = platform::executable_path().parent_path();
  const std::string pid = std::to_string(current_process_id());
  {
    // Written under another name and renamed, so a reader never sees half of it.
    std::ofstream out(own_dir / ("starting-" + pid + ".txt"), std::ios::binary);
    out << platform::path_to_utf8(std::filesystem::current_path());
  }
  const std::filesystem::path report = own_dir / ("started-" + pid + ".txt");
  std::filesystem::rename(own_dir / ("starting-" + pid + ".txt"), report);

  const std::filesystem::path quit_file = own_dir / ("quit-" + pid + ".txt");
  std::error_code ignored;
  while (!std::filesystem::exists(quit_file, ignored) && std::filesystem::exists(report, ignored))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return 0;
}
