// The log: every line the agent writes, on standard output (or a sink the
// tests and tools set) and on standard error, and the same lines appended to
// orvanta_agent.log in the agent's folder with the local time in front; see
// log.h.
//
// An agent started by the tray has no console, so the file is where the user
// finds what happened. Every control character of a message is escaped
// before it reaches any of them (see log.h). One lock covers standard output, standard error and the
// file, so lines from different threads never mix in any of them, and the
// file holds them in the order they were written.
#include "log.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvanta_names.h"
#include "platform.h"
#include "text.h"

namespace orvanta {

namespace {

std::mutex LOG_MUTEX;
std::function<void(const std::string&)> LOG_SINK;
std::ofstream LOG_FILE;

// Appends `line` (ending in a line break, continuation lines after it) to
// the log file, if one is open, with the local time in front. Called under
// LOG_MUTEX.
void append_to_log_file(const std::string& line) {
  if (!LOG_FILE.is_open()) return;
  const std::tm local = platform::local_time(std::time(nullptr));
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local);
  std::string text = stamp;
  text += with_line_endings(line, platform::line_ending());
  LOG_FILE.write(text.data(), static_cast<std::streamsize>(text.size()));
  LOG_FILE.flush();
}

void write_line(std::FILE* stream, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

// An event line and its continuation lines, written together.
void write_log_text(const std::string& text) {
  std::lock_guard<std::mutex> lock(LOG_MUTEX);
  if (LOG_SINK) {
    LOG_SINK(text);
  } else {
    write_line(stdout, text);
  }
  append_to_log_file(text);
}

std::string event_line(std::string_view prefix, std::string_view msg) {
  std::string line;
  line.reserve(prefix.size() + msg.size() + 4);
  line += '[';
  line += prefix;
  line += "] ";
  line += escape_control_characters(msg);
  line += '\n';
  return line;
}

}  // namespace

std::optional<std::string> open_log_file(const std::filesystem::path& base_dir, LogRollOver roll_over) {
  const std::filesystem::path path = base_dir / names::LOG_FILE;
  std::string error;
  {
    std::lock_guard<std::mutex> lock(LOG_MUTEX);
    if (LOG_FILE.is_open()) LOG_FILE.close();
    LOG_FILE.clear();
  }
  if (platform::is_link(path)) {
    error = "it is a link, which Orvanta does not write through";
  } else {
    std::error_code ignored;
    if (roll_over == LogRollOver::allowed && std::filesystem::is_regular_file(path, ignored) &&
        std::filesystem::file_size(path, ignored) > LOG_ROLL_OVER_SIZE) {
      std::filesystem::path older = path;
      older += ".1";
      std::filesystem::remove(older, ignored);
      // When the rename fails (the file is open elsewhere on Windows), the
      // agent appends to the long file rather than losing lines.
      std::filesystem::rename(path, older, ignored);
    }
    std::lock_guard<std::mutex> lock(LOG_MUTEX);
    errno = 0;
    LOG_FILE.open(path, std::ios::binary | std::ios::app);
    if (LOG_FILE.is_open()) return std::nullopt;
    const int code = errno;
    error = code != 0 ? std::error_code(code, std::generic_category()).message() : "it cannot be opened";
  }
  report_error("cannot open the log file " + platform::path_to_utf8(path) + ": " + error);
  return error;
}

void set_log_sink(std::function<void(const std::string& line)> sink) {
  std::lock_guard<std::mutex> lock(LOG_MUTEX);
  LOG_SINK = std::move(sink);
}

void log(std::string_view prefix, std::string_view msg) { write_log_text(event_line(prefix, msg)); }

void log_with_lines(std::string_view prefix, std::string_view msg, std::string_view lines) {
  std::string text = event_line(prefix, msg);
  for (const std::string_view line : lines_of(lines)) {
    text += LOG_CONTINUATION_INDENT;
    text += escape_control_characters(line);
    text += '\n';
  }
  write_log_text(text);
}

void report_error(std::string_view message) {
  std::string line = "Orvanta: ";
  line += escape_control_characters(message);
  line += '\n';
  std::lock_guard<std::mutex> lock(LOG_MUTEX);
  write_line(stderr, line);
  append_to_log_file(line);
}

std::string describe_error(const std::exception& error) {
  if (const auto* fs_error = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
    return describe_file_error(fs_error->code(), fs_error->path1());
  }
  if (dynamic_cast<const nlohmann::json::parse_error*>(&error)) {
    return std::string("JSON error: ") + error.what();
  }
  if (dynamic_cast<const std::invalid_argument*>(&error)) return std::string("invalid value: ") + error.what();
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "memory error: out of memory";
  return std::string("error: ") + error.what();
}

std::string describe_file_error(const std::error_code& code, const std::filesystem::path& path) {
  return "OS error: " + code.message() + ": '" + platform::path_to_utf8(path) + "'";
}

}  // namespace orvanta
