// The settings half of the set-up check: what is wrong with a settings file,
// read the agent's way, each problem as one line for the user.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "settings.h"

namespace orvanta_check {

struct SettingsReport {
  std::vector<std::string> problems;  // one line each, in the order the file is read
  std::vector<std::string> warnings;  // values that work but are surely mistakes
  // The settings the agent runs with now: the defaults when it cannot use the
  // file, a file with a byte-order mark included (its content is still
  // checked, for once the mark is gone).
  orvanta::Json config;
  bool file_found = false;
};

// How many members that are no setting are named one by one; the rest are
// counted.
inline constexpr std::size_t UNKNOWN_MEMBERS_LISTED = 50;

// Reads FOLDER/config.json without writing or logging anything, in a time
// that grows with the file's size alone. Names and values are quoted as
// orvanta::quoted_value gives them.
SettingsReport check_settings_file(const std::filesystem::path& config_file);

// The setting nearest to `name` by edit distance, or "" when none is near.
std::string nearest_setting(const std::string& name);

}  // namespace orvanta_check
