// The settings file: read within bounds, parsed by a builder of our own,
// and written in the file's layout; see settings_file.h.
#include "settings_file.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <numeric>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "log.h"
#include "platform.h"
#include "text.h"

namespace orvanta {

namespace {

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

// Throws what the file system reports; write_settings_file turns it into text.
void write_file_whole(const std::filesystem::path& path, const std::string& text) {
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

SettingsFileText read_settings_file_text(const std::filesystem::path& path) {
  // A longer file is refused unread, so that no file can take more than a
  // bounded time and memory to load.
  platform::RegularFileRead read = platform::read_regular_file(path, MAX_SETTINGS_FILE_BYTES);
  if (read.read) return SettingsFileText{std::move(read.content), {}};
  if (!read.not_regular.empty()) {
    return SettingsFileText{std::nullopt,
                            "not a regular file: '" + platform::path_to_utf8(path) + "' is " + read.not_regular};
  }
  if (read.too_large) {
    return SettingsFileText{std::nullopt, "error: the file is larger than " +
                                              std::to_string(MAX_SETTINGS_FILE_BYTES / (1024 * 1024)) + " MiB"};
  }
  return SettingsFileText{std::nullopt, describe_file_error(read.error, path)};
}

SettingsFileRead read_settings_file(const std::filesystem::path& path) {
  SettingsFileText read = read_settings_file_text(path);
  if (!read.text) return SettingsFileRead{std::nullopt, read.error};
  return parse_settings_text(*read.text);
}

std::string settings_file_text(const Json& settings) {
  // dump() gives the two-blank layout with no final line break; ensure_ascii
  // writes every character outside ASCII as a \u escape.
  return with_line_endings(settings.dump(2, ' ', true), platform::line_ending());
}

std::optional<std::string> write_settings_file(const std::filesystem::path& path, const Json& settings) {
  try {
    write_file_whole(path, settings_file_text(settings));
  } catch (const std::exception& error) {
    return describe_error(error);
  }
  return std::nullopt;
}

}  // namespace orvanta
