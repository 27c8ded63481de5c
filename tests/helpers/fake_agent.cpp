// Stands in for the agent in the tray's tests. Started, it writes
// "started-{pid}.txt" beside its own program file, holding the folder it was
// started in and a line end, then waits to be ended:
// - asked to stop as the agent's close box is asked (SIGTERM; WM_CLOSE to its
//   window), it writes "stopped-{pid}.txt" and ends, as the agent finishes its
//   clip; while a file "hold-stop" sits beside it, it first waits for that file
//   to go, as an agent still finishing its clip would; while a file
//   "ignore-stop-requests" sits beside it, it ignores such requests instead, as
//   an agent that hangs would, and only termination ends it;
// - asked to end by itself when a file "quit-{pid}.txt" appears beside it, with
//   the exit code that file holds (0 when it holds none).
// It writes the agent's status file as the agent does: a file
// "status-next.json" beside it, one JSON object of status members, is taken
// away and written whole as "orvanta_status.json" with its own "pid" and the
// time as "updated_unix" in front (a member of the same name in the object
// comes later, and so wins).
// It also ends when its report goes, so that a test that failed before ending
// it leaves no process behind once its folder is cleaned up.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "fake_agent.h"
#include "platform.h"

namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes `text` as `name` in `dir` whole: under another name, then renamed,
// so a reader never sees half of it.
void write_whole(const std::filesystem::path& dir, const std::string& name, const std::string& text) {
  const std::filesystem::path partial = dir / ("partial-" + std::to_string(current_process_id()) + "-" + name);
  {
    std::ofstream out(partial, std::ios::binary);
    out << text;
  }
  // Windows refuses to replace a file while a reader has it open: tried again
  // for a moment, as the agent does.
  std::error_code error;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::rename(partial, dir / name, error);
    if (!error) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void write_report(const std::filesystem::path& dir, const std::string& name, const std::string& text) {
  write_whole(dir, name + "-" + std::to_string(current_process_id()) + ".txt", text);
}

// Writes the status file from a waiting "status-next.json", if there is one.
void write_next_status(const std::filesystem::path& dir) {
  const std::filesystem::path next = dir / "status-next.json";
  std::error_code ignored;
  if (!std::filesystem::exists(next, ignored)) return;
  const std::string members = read_text(next);
  const std::size_t open = members.find('{');
  if (open == std::string::npos) return;
  write_whole(dir, "orvanta_status.json",
              "{\"pid\": " + std::to_string(current_process_id()) + ", \"updated_unix\": " +
                  std::to_string(static_cast<long long>(std::time(nullptr))) + ", " + members.substr(open + 1));
  std::filesystem::remove(next, ignored);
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
    write_next_status(own_dir);
    if (stop_requested()) {
      while (std::filesystem::exists(own_dir / "hold-stop", ignored) && std::filesystem::exists(report, ignored))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      write_report(own_dir, "stopped", "");
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::istringstream exit_code(std::filesystem::exists(quit_file, ignored) ? read_text(quit_file) : "");
  int code = 0;
  exit_code >> code;
  return code;
}
