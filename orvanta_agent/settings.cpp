// Settings: the agent's place on disk, its settings file with the defaults
// under it, and the rules that turn a setting into a value of its kind. The
// log line is in log.cpp, UTF-8 and number forms in text.cpp.
#include "agent.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <numeric>
#include <sstream>
#include <system_error>

#include "log.h"
#include "platform.h"
#include "text.h"

namespace orvanta {

std::filesystem::path BASE_DIR;
std::filesystem::path CLIPS_DIR;
Json CONFIG;
std::optional<std::filesystem::path> FFMPEG_PATH;

namespace {

// At most `limit` bytes of the file; a longer file is refused unread, so that
// no file can take more than a bounded time and memory to load.
std::string read_limited_file(const std::filesystem::path& path, std::uintmax_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::filesystem::filesystem_error("cannot open file", path, std::error_code(errno, std::generic_category()));
  }
  std::string content;
  std::error_code size_error;
  const std::uintmax_t expected = std::filesystem::file_size(path, size_error);
  if (!size_error) content.reserve(static_cast<std::size_t>(std::min(expected, limit + 1)));
  // Read up to the limit whatever the size said: the file may grow meanwhile.
  char chunk[64 * 1024];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    content.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (content.size() > limit) {
      throw std::length_error("the file is larger than " + std::to_string(limit / (1024 * 1024)) + " MiB");
    }
  }
  if (in.bad()) {
    throw std::filesystem::filesystem_error("cannot read file", path, std::error_code(EIO, std::generic_category()));
  }
  return content;
}

// "line 3, column 7" of the byte `position` counts into the text, as the parser counts.
std::string text_position(std::string_view text, std::size_t position) {
  const std::string_view read = text.substr(0, std::min(position, text.size()));
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
  const std::size_t line_start = read.rfind('\n');
  const std::size_t column = line_start == std::string_view::npos ? read.size() : read.size() - line_start - 1;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Builds the parsed value from the parser's events, as the library's own DOM
// builder does, with three differences that a hostile file makes necessary:
// nesting is bounded (copying and destroying a value recurse per level, and
// a few thousand levels overflow a thread's stack); an object's members are
// gathered, rid of repeated names by one sort, and moved into the object
// once, whole, where the ordered map would search its members on every
// insert and copy their names whenever it grew (a file of many members took
// seconds); and a syntax error's text leaves out the token it stopped at,
// which may be the api_key.
struct SettingsBuilder {
  // An object being filled: its members in file order, a repeated name
  // repeated. Kept for reuse, so a file of many small objects costs no
  // allocation per object.
  struct OpenObject {
    std::vector<std::pair<std::string, Json>> members;
  };

  std::string_view text;
  Json root;
  std::vector<bool> open_is_object;  // the arrays and objects being filled, innermost last
  std::vector<Json> open_arrays;
  std::vector<OpenObject> open_objects;  // the first `object_depth` are in use
  std::size_t object_depth = 0;
  std::vector<std::size_t> member_order;      // end_object's scratch
  std::vector<unsigned char> member_dropped;  // end_object's scratch
  std::string error;

  SettingsBuilder() { open_objects.reserve(MAX_SETTINGS_NESTING); }

  bool place(Json&& value) {
    if (open_is_object.empty()) {
      root = std::move(value);
    } else if (open_is_object.back()) {
      open_objects[object_depth - 1].members.back().second = std::move(value);  // the member whose key came last
    } else {
      open_arrays.back().get_ref<Json::array_t&>().push_back(std::move(value));
    }
    return true;
  }
  bool open_value(bool is_object) {
    if (open_is_object.size() >= MAX_SETTINGS_NESTING) {
      error = "nested deeper than " + std::to_string(MAX_SETTINGS_NESTING) + " levels";
      return false;
    }
    open_is_object.push_back(is_object);
    if (!is_object) {
      open_arrays.push_back(Json::array());
    } else if (object_depth++ == open_objects.size()) {
      open_objects.emplace_back();
    }
    return true;
  }

  bool null() { return place(Json(nullptr)); }
  bool boolean(bool value) { return place(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return place(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return place(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return place(Json(value)); }
  bool string(Json::string_t& value) { return place(Json(std::move(value))); }
  bool binary(Json::binary_t& value) { return place(Json::binary(std::move(value))); }
  bool start_object(std::size_t) { return open_value(true); }
  bool key(Json::string_t& name) {
    open_objects[object_depth - 1].members.emplace_back(std::move(name), Json());
    return true;
  }
  bool end_object() {
    std::vector<std::pair<std::string, Json>>& gathered = open_objects[--object_depth].members;
    // A name given twice keeps its first place and its last value, as the
    // library's own parser does. The repeats are found with one sort of the
    // members' order (a stable one, so equal names stay in file order).
    const std::size_t count = gathered.size();
    member_dropped.assign(count, 0);
    std::size_t kept = count;
    if (count > 1) {
      member_order.resize(count);
      std::iota(member_order.begin(), member_order.end(), std::size_t{0});
      std::stable_sort(member_order.begin(), member_order.end(),
                       [&](std::size_t a, std::size_t b) { return gathered[a].first < gathered[b].first; });
      for (std::size_t run = 0; run < count;) {
        std::size_t run_end = run + 1;
        while (run_end < count && gathered[member_order[run_end]].first == gathered[member_order[run]].first) {
          member_dropped[member_order[run_end++]] = 1;
          --kept;
        }
        if (run_end - run > 1) {
          gathered[member_order[run]].second = std::move(gathered[member_order[run_end - 1]].second);
        }
        run = run_end;
      }
    }
    Json object = Json::object();
    // The ordered map is a plain vector underneath; filled through it, whole,
    // it neither searches nor grows.
    auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
    members.reserve(kept);
    for (std::size_t i = 0; i < count; ++i) {
      if (!member_dropped[i]) members.emplace_back(std::move(gathered[i].first), std::move(gathered[i].second));
    }
    gathered.clear();
    open_is_object.pop_back();
    return place(std::move(object));
  }
  bool start_array(std::size_t) { return open_value(false); }
  bool end_array() {
    Json array = std::move(open_arrays.back());
    open_arrays.pop_back();
    open_is_object.pop_back();
    return place(std::move(array));
  }
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::json::exception& failure) {
    if (failure.id != 101) {
      // The one other failure the parser reports is a number too large for a
      // double, and its text quotes the number.
      error = "number out of range at " + text_position(text, position);
      return false;
    }
    // "[json.exception.parse_error.101] parse error at line 1, column 11:
    // syntax error while parsing object - invalid literal; last read: '...';
    // expected ..." without its tag and without what was read.
    std::string message = failure.what();
    const auto tag_end = message.find("] ");
    if (message.rfind("[json.exception.", 0) == 0 && tag_end != std::string::npos) message.erase(0, tag_end + 2);
    const std::string quoted = "; last read: '" + last_token + "'";
    if (const auto at = message.find(quoted); at != std::string::npos) message.erase(at, quoted.size());
    error = message;
    return false;
  }
};

void write_default_config(const std::filesystem::path& path) {
  // dump() gives the two-blank layout with no final line break; ensure_ascii
  // writes every character outside ASCII as a \u escape.
  std::string text = default_config().dump(2, ' ', true);
  const std::string ending = platform::line_ending();
  if (ending != "\n") {
    std::string converted;
    for (char c : text) {
      if (c == '\n')
        converted += ending;
      else
        converted += c;
    }
    text = std::move(converted);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    throw std::filesystem::filesystem_error("cannot create file", path,
                                            std::error_code(errno, std::generic_category()));
  }
  // The file is to hold the api_key: readable by its owner only, set while it
  // is still empty. (On Windows this only keeps it writable.)
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) {
    throw std::filesystem::filesystem_error("cannot write file", path, std::error_code(EIO, std::generic_category()));
  }
}

}  // namespace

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
  std::error_code error;
  std::filesystem::create_directories(clips_dir, error);
  if (error) return describe_file_error(error, clips_dir);
  if (!std::filesystem::is_directory(clips_dir, error)) {
    return "OS error: not a folder: '" + platform::path_to_utf8(clips_dir) + "'";
  }
  return std::nullopt;
}

SettingsFileRead parse_settings_text(std::string_view text) {
  SettingsFileRead result;
  try {
    // The parser would skip a byte-order mark; the file format has none, and
    // the user is told so rather than left guessing which settings applied.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
      throw std::invalid_argument("Unexpected UTF-8 byte-order mark at the start of the file");
    }
    if (!is_valid_utf8(text)) throw std::invalid_argument("the file is not UTF-8 text");
    SettingsBuilder builder;
    builder.text = text;
    if (!Json::sax_parse(text, &builder)) {
      result.error = "JSON error: " + builder.error;
      return result;
    }
    result.json = std::move(builder.root);
  } catch (const std::exception& error) {
    result.error = describe_error(error);
  }
  return result;
}

SettingsFileRead read_settings_file(const std::filesystem::path& path) {
  std::string text;
  try {
    text = read_limited_file(path, MAX_SETTINGS_FILE_BYTES);
  } catch (const std::exception& error) {
    return SettingsFileRead{std::nullopt, describe_error(error)};
  }
  return parse_settings_text(text);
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
      // Members are moved, not copied; only the defaults can already hold a
      // name (the file's names are unique), so a name outside them goes
      // straight to the end without a search of the whole map.
      auto& settings = static_cast<Json::object_t::Container&>(config.get_ref<Json::object_t&>());
      const std::size_t default_count = settings.size();
      for (auto& member : read.json->get_ref<Json::object_t&>()) {
        const auto end_of_defaults = settings.begin() + static_cast<std::ptrdiff_t>(default_count);
        const auto found = std::find_if(settings.begin(), end_of_defaults,
                                        [&](const auto& setting) { return setting.first == member.first; });
        if (found != end_of_defaults)
          found->second = std::move(member.second);
        else
          settings.emplace_back(member.first, std::move(member.second));
      }
      log("Orvanta", "Loaded config from " + platform::path_to_utf8(path));
    }
  } else {
    try {
      write_default_config(path);
      log("Orvanta", "Created default config.json.");
    } catch (const std::exception& error) {
      log("Orvanta", "Could not write default config.json: " + describe_error(error));
    }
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

const Json& setting_value(const Json& config, const char* name) {
  if (config.is_object()) {
    const auto found = config.find(name);
    if (found != config.end()) return *found;
  }
  return default_config().at(name);
}

std::vector<std::string> agent_setting_problems(const Json& config) {
  // What each number of the monitoring task must be for the loop to work:
  // OpenCV takes the camera index, the frame size and the rate as 32-bit
  // numbers, and a writer cannot be made for a rate of 0 or a frame larger
  // than its codec's limit.
  struct NumberRule {
    const char* name;
    bool whole;
    double lowest;  // inclusive for whole numbers, exclusive for reals
    double highest;
    const char* must_be;
  };
  static const NumberRule RULES[] = {
      {"camera_index", true, 0, INT_MAX, "0 to 2147483647"}, {"frame_width", true, 1, 16384, "1 to 16384"},
      {"frame_height", true, 1, 16384, "1 to 16384"},        {"fps", true, 1, 240, "1 to 240"},
      {"min_motion_area", true, 0, 9.3e18, "0 or more"},     {"record_idle_seconds", false, 0, HUGE_VAL, "above 0"},
      {"max_clip_seconds", false, 0, HUGE_VAL, "above 0"},
  };
  std::vector<std::string> problems;
  for (const auto& rule : RULES) {
    const Json& value = setting_value(config, rule.name);
    const std::string shown = as_text(value);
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

std::string as_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace orvanta
