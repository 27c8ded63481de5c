// Shared pieces of the test suite: temporary folders, a log capture, whole
// files, the lines of a text, and a wait for what another thread or process
// does.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvanta_test {

// A fresh empty folder, removed with everything in it when the test ends.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sends the agent's log lines to memory while it lives; safe while other
// threads log.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string text() const;
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// The lines of a text, without their line breaks; a last line without one counts.
std::vector<std::string> split_lines(const std::string& text);

// Looks at `condition` every few milliseconds until it holds, or until
// `limit` has passed; true when it held. For what another process does,
// which gives no signal to wait on (a file it writes, a window it opens, its
// end); under wine, or a sanitizer, on a busy machine that may take long,
// hence the limit.
template <typename Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Folder of the test programs and their helpers, and of the real programs.
std::filesystem::path test_programs_dir();
std::filesystem::path program_dir();

}  // namespace orvanta_test
