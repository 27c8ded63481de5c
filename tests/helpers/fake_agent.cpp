// Stands in for the agent in the tray's tests. Started, it writes
// "started-{pid}.txt" beside its own program file, holding the folder it was
// started in and a line end, then waits to be ended:
// - asked to stop as the agent's close box is asked (SIGTERM; WM_CLOSE to its
//   window), it writes "stopped-{pid}.txt" and ends, as the agent finishes its
//   clip; while a file "ignore-stop-requests" sits beside it, it ignores such
//   requests instead, as an agent that hangs would, and only termination ends it;
// - asked to end by itself when a file "quit-{pid}.txt" appears beside it.
// It also ends when its report goes, so that a test that failed before ending
// it leaves no process behind once its folder is cleaned up.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "fake_agent.h"
#include "platform.h"

namespace {

void write_report(const std::filesystem::path& dir, const std::string& name, const std::string& text) {
  const std::string pid = std::to_string(current_process_id());
  // Written under another name and renamed, so a reader never sees half of it.
  const std::filesystem::path partial = dir / ("partial-" + name + "-" + pid + ".txt");
  {
    std::ofstream out(partial, std::ios::binary);
    out << text;
  }
  std::filesystem::rename(partial, dir / (name + "-" + pid + ".txt"));
}

}  // namespace

int main() {
  const std::filesystem::path own_dir = platform::executable_path().parent_path();
  const std::string pid = std::to_string(current_process_id());
  std::error_code ignored;
  listen_for_stop_requests(!std::filesystem::exists(own_dir / "ignore-stop-requests", ignored));
  write_report(own_dir, "started", platform::path_to_utf8(std::filesystem::current_path()) + "\n");

  const std::filesystem::path report = own_dir / ("started-" + pid + ".txt");
  const std::filesystem::path quit_file = own_dir / ("quit-" + pid + ".txt");
  while (!std::filesystem::exists(quit_file, ignored) && std::filesystem::exists(report, ignored)) {
    if (stop_requested()) {
      write_report(own_dir, "stopped", "");
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}
