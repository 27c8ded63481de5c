// Settings: the defaults, the agent's place on disk, loading the settings
// file over the defaults, and the rules that turn a setting into a value of
// its kind; see settings.h.
#include "settings.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>
#include <string_view>

#include "log.h"
#include "platform.h"
#include "schedule.h"
#include "secrets.h"
#include "settings_file.h"
#include "text.h"

namespace orvanta {

const Json& default_config() {
  static const Json DEFAULT_CONFIG = [] {
    Json config = Json::object();
    for (const SettingDeclaration& setting : SETTINGS) {
      if (setting.written) config[std::string(setting.name)] = default_json(setting);
    }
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

const Json& setting_value(const Json& config, std::string_view name) {
  if (config.is_object()) {
    const auto found = config.find(name);
    if (found != config.end()) return *found;
  }
  // Every setting's default, the optional ones' too (null where absence has
  // a meaning of its own).
  static const Json EVERY_DEFAULT = [] {
    Json defaults = Json::object();
    for (const SettingDeclaration& setting : SETTINGS) defaults[std::string(setting.name)] = default_json(setting);
    return defaults;
  }();
  return EVERY_DEFAULT.at(name);
}

bool setting_is_set(const Json& config, std::string_view name) {
  return config.is_object() && config.find(name) != config.end();
}

std::optional<std::vector<ZoneFractions>> motion_zones(const Json& value) {
  std::vector<ZoneFractions> zones;
  if (!value.is_array() || value.empty()) return std::nullopt;
  for (const Json& zone : value) {
    if (!zone.is_array() || zone.size() != 4) return std::nullopt;
    ZoneFractions fractions;
    for (std::size_t i = 0; i < 4; ++i) {
      if (!zone[i].is_number()) return std::nullopt;
      fractions[i] = zone[i].get<double>();
      if (!(fractions[i] >= 0.0 && fractions[i] <= 1.0)) return std::nullopt;
    }
    // A rectangle of no width or height, or one that reaches past the
    // picture, watches nothing the user meant.
    if (!(fractions[2] > 0.0 && fractions[3] > 0.0) || fractions[0] + fractions[2] > 1.0 + 1e-9 ||
        fractions[1] + fractions[3] > 1.0 + 1e-9) {
      return std::nullopt;
    }
    zones.push_back(fractions);
  }
  return zones;
}

bool transcoding_wanted(const Json& config) { return truth_value(setting_value(config, "transcode_for_browser")); }

std::string configured_ffmpeg_path(const Json& config) {
  const Json& configured = setting_value(config, "ffmpeg_path");
  return truth_value(configured) ? std::string(trim_white_space(as_text(configured))) : "";
}

namespace {

// The scheme by which the camera's library (FFmpeg) picks what reads a
// camera_url: the letters, digits, "+", "-" and "." before its first ":", or
// before a "," with a ":" after it (as in "subfile,,start,0,end,9,,:x.mp4").
// Empty for a file's path, a Windows one ("C:\videos\a.mp4") included.
std::string_view url_scheme(std::string_view url) {
  constexpr std::string_view SCHEME_CHARACTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";
  const std::size_t length = url.find_first_not_of(SCHEME_CHARACTERS);
  if (length == std::string_view::npos || length == 0) return {};
  const bool ends_in_colon = url[length] == ':' && length > 1;
  const bool ends_in_comma = url[length] == ',' && url.find(':', length) != std::string_view::npos;
  return ends_in_colon || ends_in_comma ? url.substr(0, length) : std::string_view();
}

bool is_camera_scheme(std::string_view scheme) {
  return std::any_of(std::begin(CAMERA_URL_SCHEMES), std::end(CAMERA_URL_SCHEMES), [&](std::string_view allowed) {
    return std::equal(scheme.begin(), scheme.end(), allowed.begin(), allowed.end(), [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
    });
  });
}

// The camera_url the task watches: a text, trimmed, as read_agent_settings
// takes it; any other value is no address and is not watched.
std::optional<std::string> camera_url_problem(const Json& config, const SettingDeclaration& setting) {
  if (!config.is_object()) return std::nullopt;
  const auto found = config.find(setting.name);
  if (found == config.end() || !found->is_string()) return std::nullopt;
  const std::string url(trim_white_space(found->get_ref<const std::string&>()));
  const std::string_view scheme = url_scheme(url);
  if (scheme.empty() || is_camera_scheme(scheme)) return std::nullopt;
  const std::string shown = quoted_value(url_for_log(url, as_text(setting_value(config, "api_key"))));
  return "setting '" + std::string(setting.name) + "' is " + shown + ", but must be " + std::string(setting.must_be);
}

// motion_zones, when it is there, as a list of rectangles within the picture.
std::optional<std::string> motion_zones_problem(const Json& config, const SettingDeclaration& setting) {
  if (!config.is_object()) return std::nullopt;
  const auto found = config.find(setting.name);
  if (found == config.end() || found->is_null() || motion_zones(*found)) return std::nullopt;
  return "setting '" + std::string(setting.name) + "' is " + quoted_value(as_text(*found)) + ", but must be " +
         std::string(setting.must_be);
}

// A number setting's value that cannot be converted to its kind, or that
// lies outside its range.
std::optional<std::string> number_problem(const Json& config, const SettingDeclaration& setting) {
  const Json& value = setting_value(config, setting.name);
  const std::string shown = quoted_value(as_text(value));
  const std::string named = "setting '" + std::string(setting.name) + "'";
  const std::string must_be = std::string(setting.must_be);
  if (setting.kind == SettingKind::whole_number) {
    const auto number = as_whole_number(value);
    if (!number) return named + " is not a whole number: " + shown;
    const auto as_double = static_cast<double>(*number);
    if (as_double < setting.range.lowest || as_double > setting.range.highest) {
      return named + " is " + shown + ", but must be " + must_be;
    }
  } else {
    const auto number = as_real(value);
    if (!number) return named + " is not a number: " + shown;
    if (!(*number > setting.range.lowest) || *number > setting.range.highest) {
      return named + " is " + shown + ", but must be " + must_be;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> agent_setting_problems(const Json& config) {
  // Only what cannot work is refused. OpenCV takes the camera index, the
  // frame size and the rate as 32-bit numbers; a rate, a size or a span of
  // time of 0 or below means nothing. Anything else works: the frame size is
  // only asked of the camera, which delivers what it has, and OpenCV's
  // writer takes any rate it can hold.
  std::vector<std::string> problems;
  for (const SettingDeclaration& setting : SETTINGS) {
    std::optional<std::string> problem;
    if (setting.name == CAMERA_URL_SETTING) {
      problem = camera_url_problem(config, setting);
    } else if (setting.name == MOTION_ZONES_SETTING) {
      problem = motion_zones_problem(config, setting);
    } else if (!setting.written && !setting_is_set(config, setting.name)) {
      // An optional setting left out stands for its absence's meaning.
    } else if (setting.kind == SettingKind::whole_number || setting.kind == SettingKind::real) {
      problem = number_problem(config, setting);
    } else if (setting.name == ACTIVE_HOURS_SETTING) {
      // null stands for not set, as leaving it out does.
      if (const Json& value = setting_value(config, setting.name); !value.is_null()) {
        ActiveHoursRead read = read_active_hours(value);
        if (!read.hours) problem = std::move(read.problem);
      }
    }
    if (problem) problems.push_back(std::move(*problem));
  }
  return problems;
}

std::vector<std::string> agent_setting_warnings(const Json& config) {
  std::vector<std::string> warnings;
  for (const SettingDeclaration& setting : SETTINGS) {
    if (!setting.warn_under_a_second) continue;
    const Json& value = setting_value(config, setting.name);
    const auto seconds = as_real(value);
    // Under a second a clip ends at the first pause in the motion, or right
    // after it began: a few seconds of motion make dozens of clips.
    if (seconds && *seconds > 0 && *seconds < 1) {
      warnings.push_back("setting '" + std::string(setting.name) + "' is " + quoted_value(as_text(value)) +
                         ", under a second: a few seconds of motion make many short clips");
    }
  }
  return warnings;
}

}  // namespace orvanta
