#include "test_support.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "agent.h"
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

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> result;
  std::istringstream in(text());
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::filesystem::path test_programs_dir() {
  if (const char* dir = std::getenv("ORVANTA_TEST_PROGRAMS")) return dir;
  return platform::executable_path().parent_path();
}

std::filesystem::path program_dir() {
  if (const char* dir = std::getenv("ORVANTA_PROGRAM_DIR")) return dir;
  return platform::executable_path().parent_path().parent_path() / "bin";
}

}  // namespace orvanta_test
