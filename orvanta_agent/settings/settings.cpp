// Settings: the defaults, the agent's place on disk, loading the settings
// file over the defaults, and the rules that turn a setting into a value of
// its kind; see settings.h.
#include "settings.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

#include "log.h"
#include "platform.h"
#include "settings_file.h"
#include "text.h"

namespace orvanta {

const Json& default_config() {
  static const Json DEFAULT_CONFIG = [] {
    Json config = Json::object();
    config["pc_id"] = "office_pc_1";
    config["upload_url"] = DEFAULT_UPLOAD_URL;
    config["api_key"] = "SET_A_KEY";
    config["verify_tls"] = true;
    config["camera_index"] = 0;
    config["frame_width"] = 640;
    config["frame_height"] = 480;
    config["fps"] = 10;
    config["min_motion_area"] = 5000;
    config["record_idle_seconds"] = 8.0;
    config["max_clip_seconds"] = 30.0;
    config["delete_after_upload"] = true;
    config["transcode_for_browser"] = true;
    config["ffmpeg_path"] = "";
    return config;
  }();
  return DEFAULT_CONFIG;
}

std::filesystem::path get_base_dir() { return platform::executable_path().parent_path(); }

Json settings_over_defaults(Json file_settings) {
  Json config = default_config();
  if (!file_settings.is_object()) return config;
  // Members are moved, not copied; only the defaults can already hold a name
  // (the file's names are unique), so a name outside them goes straight to
  // the end without a search of the whole map, which with many members
  // would take a time that grows with their square.
  auto& settings = static_cast<Json::object_t::Container&>(config.get_ref<Json::object_t&>());
  const std::size_t default_count = settings.size();
  auto& members = static_cast<Json::object_t::Container&>(file_settings.get_ref<Json::object_t&>());
  settings.reserve(default_count + members.size());
  for (auto& member : members) {
    const auto end_of_defaults = settings.begin() + static_cast<std::ptrdiff_t>(default_count);
    const auto found = std::find_if(settings.begin(), end_of_defaults,
                                    [&](const auto& setting) { return setting.first == member.first; });
    if (found != end_of_defaults)
      found->second = std::move(member.second);
    else
      settings.emplace_back(member.first, std::move(member.second));
  }
  return config;
}

Json load_config(const std::filesystem::path& base_dir) {
  Json config = default_config();
  const std::filesystem::path path = base_dir / CONFIG_FILENAME;
  std::error_code exists_error;
  if (std::filesystem::exists(path, exists_error)) {
    SettingsFileRead read = read_settings_file(path);
    if (!read.json) {
      log("Orvanta", "Failed to load config.json, using defaults: " + read.error);
    } else if (read.json->is_object()) {
      config = settings_over_defaults(std::move(*read.json));
      log("Orvanta", "Loaded config from " + platform::path_to_utf8(path));
      for (const std::string& warning : agent_setting_warnings(config)) log("Orvanta", "WARNING: " + warning);
    }
  } else if (const auto error = write_settings_file(path, default_config())) {
    log("Orvanta", "Could not write default config.json: " + *error);
  } else {
    log("Orvanta", "Created default config.json.");
  }
  return config;
}

const Json& setting_value(const Json& config, const char* name) {
  if (config.is_object()) {
    const auto found = config.find(name);
    if (found != config.end()) return *found;
  }
  return default_config().at(name);
}

bool transcoding_wanted(const Json& config) { return truth_value(setting_value(config, "transcode_for_browser")); }

std::string configured_ffmpeg_path(const Json& config) {
  const Json& configured = setting_value(config, "ffmpeg_path");
  return truth_value(configured) ? std::string(trim_white_space(as_text(configured))) : "";
}

std::vector<std::string> agent_setting_problems(const Json& config) {
  // Only what cannot work is refused. OpenCV takes the camera index, the
  // frame size and the rate as 32-bit numbers; a rate, a size or a span of
  // time of 0 or below means nothing. Anything else works: the frame size is
  // only asked of the camera, which delivers what it has, and OpenCV's
  // writer takes any rate it can hold.
  struct NumberRule {
    const char* name;
    bool whole;
    double lowest;  // inclusive for whole numbers, exclusive for reals
    double highest;
    const char* must_be;
  };
  static const NumberRule RULES[] = {
      {"camera_index", true, 0, INT_MAX, "0 to 2147483647"}, {"frame_width", true, 1, INT_MAX, "1 to 2147483647"},
      {"frame_height", true, 1, INT_MAX, "1 to 2147483647"}, {"fps", true, 1, INT_MAX, "1 to 2147483647"},
      {"min_motion_area", true, 0, 9.3e18, "0 or more"},     {"record_idle_seconds", false, 0, HUGE_VAL, "above 0"},
      {"max_clip_seconds", false, 0, HUGE_VAL, "above 0"},
  };
  std::vector<std::string> problems;
  for (const auto& rule : RULES) {
    const Json& value = setting_value(config, rule.name);
    const std::string shown = quoted_value(as_text(value));
    const std::string named = std::string("setting '") + rule.name + "'";
    if (rule.whole) {
      const auto number = as_whole_number(value);
      if (!number) {
        problems.push_back(named + " is not a whole number: " + shown);
      } else if (static_cast<double>(*number) < rule.lowest || static_cast<double>(*number) > rule.highest) {
        problems.push_back(named + " is " + shown + ", but must be " + rule.must_be);
      }
    } else {
      const auto number = as_real(value);
      if (!number) {
        problems.push_back(named + " is not a number: " + shown);
      } else if (!(*number > rule.lowest)) {
        problems.push_back(named + " is " + shown + ", but must be " + rule.must_be);
      }
    }
  }
  return problems;
}

std::vector<std::string> agent_setting_warnings(const Json& config) {
  std::vector<std::string> warnings;
  for (const char* name : {"record_idle_seconds", "max_clip_seconds"}) {
    const Json& value = setting_value(config, name);
    const auto seconds = as_real(value);
    // Under a second a clip ends at the first pause in the motion, or right
    // after it began: a few seconds of motion make dozens of clips.
    if (seconds && *seconds > 0 && *seconds < 1) {
      warnings.push_back(std::string("setting '") + name + "' is " + quoted_value(as_text(value)) +
                         ", under a second: a few seconds of motion make many short clips");
    }
  }
  return warnings;
}

}  // namespace orvanta
