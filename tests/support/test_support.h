// Shared pieces of the test suite: temporary folders, a log capture, whole
// files and the lines of a text.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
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

// Folder of the test programs and their helpers, and of the real programs.
std::filesystem::path test_programs_dir();
std::filesystem::path program_dir();

}  // namespace orvanta_test
