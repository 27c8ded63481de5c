// The settings half of the set-up check: what is wrong with a settings file,
// read the agent's way, each problem as one line for the user.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "settings.h"

namespace orvanta_check {

struct SettingsReport {
  std::vector<std::string> problems;  // one line each, in the order the file is read
  orvanta::Json config;               // the settings the agent would run with once the file is mended
  bool file_found = false;
};

// Reads FOLDER/config.json without writing or logging anything.
SettingsReport check_settings_file(const std::filesystem::path& config_file);

// The setting nearest to `name` by edit distance, or "" when none is near.
std::string nearest_setting(const std::string& name);

}  // namespace orvanta_check
