#include "test_support.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include "log.h"
#include "platform.h"

namespace orvanta_test {

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device seed;
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto candidate = base / ("orvanta-test-" + std::to_string(seed()) + "-" + std::to_string(counter++));
    if (std::filesystem::create_directory(candidate)) {
      path_ = std::filesystem::canonical(candidate);
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

LogCapture::LogCapture() {
  orvanta::set_log_sink([this](const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ += line;
  });
}
LogCapture::~LogCapture() { orvanta::set_log_sink(nullptr); }

std::string LogCapture::text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

std::vector<std::string> LogCapture::lines() const { return split_lines(text()); }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The build lays out tests/ (test programs, helpers/ below it) and bin/ (the
// programs) side by side.
std::filesystem::path test_programs_dir() { return platform::executable_path().parent_path(); }

std::filesystem::path program_dir() { return platform::executable_path().parent_path().parent_path() / "bin"; }

}  // namespace orvanta_test

#if defined(__SANITIZE_ADDRESS__)
// Leaks inside libraries that OpenCV and Qt load, not in Orvanta: when its
// FFmpeg writer cannot open a file, OpenCV tries GStreamer, whose start-up
// keeps GLib allocations for the life of the process; Qt on an X display asks
// D-Bus for a tray and a theme, and libdbus keeps its connection's buffers.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:*libglib-2.0.so*\n"
         "leak:*libgstreamer-1.0.so*\n"
         "leak:*libdbus-1.so*\n";
}
#endif
