// The settings file "config.json": reading it within bounds that a hostile
// file cannot push (its size, its nesting, its time to parse; only a regular
// file, so that a FIFO cannot hold the start-up), and writing a
// settings map in the file's own layout. What the settings mean, and how the
// file is laid over the defaults, is settings.h's.
//
// Errors, as everywhere in the agent: nothing here throws or logs. A file
// that cannot be read, parsed or written gives back the {error} text of the
// log line that its caller writes; exceptions of the file system and the JSON
// parser are caught inside settings_file.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "settings.h"

namespace orvanta {

// A settings file larger than this, or nested deeper, is refused as unreadable:
// both bound the time and the stack that reading it can take.
inline constexpr std::uintmax_t MAX_SETTINGS_FILE_BYTES = 1024 * 1024;
inline constexpr std::size_t MAX_SETTINGS_NESTING = 64;

// A settings file read and parsed, or why it could not be: `error` is the
// {error} text of the log line. It never quotes the file's content, which
// holds the api_key.
struct SettingsFileRead {
  std::optional<Json> json;
  std::string error;
};
SettingsFileRead read_settings_file(const std::filesystem::path& path);
SettingsFileRead parse_settings_text(std::string_view text);

// The settings file's bytes, or why they could not be read (`error`, as in
// SettingsFileRead). Only a regular file is read: a FIFO, a device or a
// folder named config.json is refused at once, never waited on.
struct SettingsFileText {
  std::optional<std::string> text;
  std::string error;
};
SettingsFileText read_settings_file_text(const std::filesystem::path& path);

// The text of a settings file holding `settings`: UTF-8, the platform's line
// endings, one member a line indented by two blanks, text outside ASCII as
// \u escapes, no line break after the closing brace.
std::string settings_file_text(const Json& settings);

// Writes `settings` to `path` as a new settings file (settings_file_text),
// readable by its owner only, since it holds the api_key. Gives back the
// {error} text, or nothing once the file is written whole.
std::optional<std::string> write_settings_file(const std::filesystem::path& path, const Json& settings);

}  // namespace orvanta
