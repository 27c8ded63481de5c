// The agent's log: the one line format every message uses, "[{prefix}]
// {message}", on standard output (or a sink that tests and tools set), the
// lines on standard error that the format has no place for, the log file
// beside the agent that holds both, and the {error} text of a failure.
//
// One event, one line. Messages carry text from outside (a service's reply,
// the pc_id, a setting's text, paths, an encoder's output, error texts), and
// a line break in it would start a line of its making, which the reader would
// take for the agent's own ("[UPLOAD] ... Deleted local file after success"),
// while an escape sequence would drive the terminal. So the log writes every
// control character of a message as an escape ("\n", "\r", "\x1b", "\x07",
// see escape_control_characters): a message is always one line, whatever it
// holds. The few texts the log is meant to show line by line (the encoder's
// last lines of error output) go through log_with_lines, which writes each of
// their lines on a line of its own, escaped the same way and indented by
// LOG_CONTINUATION_INDENT: an event line begins with "[" (with the time in
// front in the file), a continuation line with a blank, so none can pass for
// an event.
//
// Errors, as everywhere in the agent: a stage handles a failure where it
// happens, with one log line, and carries on with its fallback; exceptions
// stay inside a unit, and describe_error turns a caught one into the {error}
// of that line. The log itself never throws and never stops the agent: a log
// file that cannot be opened is reported and the log goes on without it.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace orvanta {

// One log line, "[{prefix}] {msg}", written whole and flushed at once, so
// lines from different threads never mix; the message's control characters
// are written as escapes.
void log(std::string_view prefix, std::string_view msg);

// What opens each line of a text that log_with_lines shows line by line.
inline constexpr std::string_view LOG_CONTINUATION_INDENT = "  ";

// The event line "[{prefix}] {msg}", then each line of `lines` (ended by a
// line feed, a carriage return or both) on a line of its own after
// LOG_CONTINUATION_INDENT, all written together, every control character left
// in them escaped.
void log_with_lines(std::string_view prefix, std::string_view msg, std::string_view lines);

// Where log lines go: standard output, unless a sink is set (the tests and
// tools set one). The sink is called with each whole line (with the
// continuation lines of log_with_lines), under the log's lock.
void set_log_sink(std::function<void(const std::string& line)> sink);

// One line on standard error, "Orvanta: {message}", for a failure the log
// line format has no place for; its control characters are escaped as log's are.
void report_error(std::string_view message);

inline constexpr std::uintmax_t LOG_ROLL_OVER_SIZE = 1024 * 1024;

// Whether opening the log file may roll it over. Only the agent that holds
// its folder's lock rolls: a second agent renaming the file would take the
// running agent's log away from under it.
enum class LogRollOver { allowed, never };

// From now on every log line and every report_error line is also appended to
// base_dir/orvanta_agent.log, with the local time in front, flushed per line.
// When rolling over is allowed, a file over LOG_ROLL_OVER_SIZE is first
// renamed to orvanta_agent.log.1 (in place of an older one), so the folder
// never fills. A log file that is a symbolic link (on Windows any reparse
// point) is not written through: it could lead anywhere. When the file
// cannot be opened, that is reported on standard error, the agent goes on
// without it, and the reason comes back for the caller to show.
std::optional<std::string> open_log_file(const std::filesystem::path& base_dir,
                                         LogRollOver roll_over = LogRollOver::allowed);

// `what` of an exception as "{kind}: {text}", the form of {error} in log lines.
std::string describe_error(const std::exception& error);

// The {error} of a failed file operation: "OS error: {the OS's text}: '{path}'".
std::string describe_file_error(const std::error_code& code, const std::filesystem::path& path);

}  // namespace orvanta
