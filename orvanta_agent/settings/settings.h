// The agent's settings: the defaults the settings table declares, where the
// agent lives on disk (its base folder), loading the settings file over the
// defaults once at start-up, and the rules that tell which values can work. The file itself (reading it
// within bounds, writing it in its layout) is settings_file.h's; the map the
// running agent uses is shared_state.h's CONFIG.
//
// Errors, as everywhere in the agent: a failure is handled where it happens.
// load_config never fails: it logs each outcome as the user sees it and
// falls back on the defaults.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json.h"
#include "orvanta_names.h"
#include "settings_table.h"

namespace orvanta {

inline constexpr const char* CONFIG_FILENAME = names::CONFIG_FILE;

// The settings the first start writes, with their defaults, in the order a
// new file lists them: the written ones of the settings table.
const Json& default_config();

// The folder that holds the running agent program, absolute, links resolved.
std::filesystem::path get_base_dir();

// The settings map for what a settings file holds: the defaults, with the
// members of `file_settings` (when it is an object) laid over them: a member
// replaces the default of its name in its place, other names go to the end.
Json settings_over_defaults(Json file_settings);

// Reads base_dir/config.json over the defaults, or writes the defaults there
// when the file does not exist. Every outcome is logged as the user sees it,
// and so is each of agent_setting_warnings of what was read.
Json load_config(const std::filesystem::path& base_dir);

// A setting of the map, or its default when the map lacks it: null for an
// optional setting without one.
const Json& setting_value(const Json& config, std::string_view name);

// Whether the map holds the setting itself, not only its default.
bool setting_is_set(const Json& config, std::string_view name);

// One rectangle of motion_zones: x, y, width and height in fractions of the
// picture's width and height.
using ZoneFractions = std::array<double, 4>;
// The rectangles a motion_zones value lists: a list that is not empty of
// [x, y, width, height], each 0 to 1, each rectangle of some width and
// height within the picture; nothing for any other value.
std::optional<std::vector<ZoneFractions>> motion_zones(const Json& value);

// The transcode_for_browser setting's truth value.
bool transcoding_wanted(const Json& config);

// The ffmpeg_path setting as the encoder's search takes it: empty when it
// has a false truth value, else its text trimmed.
std::string configured_ffmpeg_path(const Json& config);

// Every setting of the monitoring task that cannot be converted to its kind,
// or that converts to a value it cannot work with, each as the one line that
// says so: "setting 'fps' is 0, but must be 1 to 2147483647", in the settings
// table's order. Empty when all is well. A value is quoted as quoted_value
// gives it, a camera_url with its secrets hidden.
std::vector<std::string> agent_setting_problems(const Json& config);

// Settings the task works with that are surely mistakes, each as one line:
// "setting 'max_clip_seconds' is 0.2, under a second: ...". They are warned
// of, never refused.
std::vector<std::string> agent_setting_warnings(const Json& config);

}  // namespace orvanta
