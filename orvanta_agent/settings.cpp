// Settings: the defaults, the agent's place on disk, loading the settings
// file over the defaults, and the rules that turn a setting into a value of
// its kind; see settings.h.
#include "settings.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <limits>
#include <string_view>
#include <system_error>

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

std::optional<std::string> create_clips_dir(const std::filesystem::path& clips_dir) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::create_directories(clips_dir, error);
  if (error) return describe_file_error(error, clips_dir);
  const fs::file_status status = fs::status(clips_dir, error);
  if (!fs::is_directory(status)) {
    return "OS error: not a folder: '" + platform::path_to_utf8(clips_dir) + "'";
  }
  // The folder holds webcam videos: its owner's alone, like config.json,
  // however it was made (an older agent, a umask of 000, by hand). On
  // Windows the folder inherits its parent's access list, and this changes
  // nothing.
  constexpr fs::perms OTHERS = fs::perms::group_all | fs::perms::others_all;
  if ((status.permissions() & OTHERS) != fs::perms::none) {
    fs::permissions(clips_dir, fs::perms::owner_all, error);
    if (error) {
      log("Orvanta", "WARNING: other users of this computer can open the clips folder; it could not be made " +
                         std::string("private: ") + describe_file_error(error, clips_dir));
    }
  }
  return std::nullopt;
}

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

bool truth_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<long long>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<unsigned long long>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    default:
      return true;
  }
}

namespace {

// The text of a decimal number, signs and blanks aside: its first character
// must be a digit (or a point, where a fraction may follow). This keeps the
// number readers' words "nan", "inf" and "infinity" out, and a second sign
// after a leading "+".
std::optional<std::string_view> number_text(const Json& value, bool fraction_allowed) {
  std::string_view text = trim_white_space(value.get_ref<const std::string&>());
  std::string_view unsigned_part = text;
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);  // the number reader takes no "+"
    unsigned_part = text;
  } else if (!text.empty() && text.front() == '-') {
    unsigned_part = text.substr(1);
  }
  if (unsigned_part.empty()) return std::nullopt;
  const char first = unsigned_part.front();
  if (!(first >= '0' && first <= '9') && !(fraction_allowed && first == '.')) return std::nullopt;
  return text;
}

}  // namespace

std::optional<long long> as_whole_number(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_unsigned()) {
    const auto number = value.get<unsigned long long>();
    if (number > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(number);
  }
  if (value.is_number_float()) {
    const double number = std::trunc(value.get<double>());
    if (!std::isfinite(number) || std::fabs(number) > 9.0e18) return std::nullopt;
    return static_cast<long long>(number);
  }
  if (value.is_string()) {
    const auto text = number_text(value, false);
    if (!text) return std::nullopt;
    long long number = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), number);
    if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return number;
  }
  return std::nullopt;
}

std::optional<double> as_real(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const auto text = number_text(value, true);
    if (!text) return std::nullopt;
    double number = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), number);
    if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return number;
  }
  return std::nullopt;
}

std::string as_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const Json& setting_value(const Json& config, const char* name) {
  if (config.is_object()) {
    const auto found = config.find(name);
    if (found != config.end()) return *found;
  }
  return default_config().at(name);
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
