// Settings: the agent's place on disk, its settings file with the defaults
// under it, and the rules that turn a setting into a value of its kind. The
// log line is in log.cpp.
#include "agent.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

#include "platform.h"

namespace orvanta {

std::filesystem::path BASE_DIR;
std::filesystem::path CLIPS_DIR;
Json CONFIG;
std::optional<std::filesystem::path> FFMPEG_PATH;

namespace {

std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::filesystem::filesystem_error("cannot open file", path,
                                            std::error_code(errno, std::generic_category()));
  }
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) {
    throw std::filesystem::filesystem_error("cannot read file", path,
                                            std::error_code(EIO, std::generic_category()));
  }
  return content.str();
}

// Length of the UTF-8 sequence starting at `at`, or 0 when it is not valid UTF-8.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no UTF-16 surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > bytes.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

void write_default_config(const std::filesystem::path& path) {
  // dump() gives the two-blank layout with no final line break; ensure_ascii
  // writes every character outside ASCII as a \u escape.
  std::string text = default_config().dump(2, ' ', true);
  const std::string ending = platform::line_ending();
  if (ending != "\n") {
    std::string converted;
    for (char c : text) {
      if (c == '\n') converted += ending;
      else converted += c;
    }
    text = std::move(converted);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    throw std::filesystem::filesystem_error("cannot create file", path,
                                            std::error_code(errno, std::generic_category()));
  }
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) {
    throw std::filesystem::filesystem_error("cannot write file", path,
                                            std::error_code(EIO, std::generic_category()));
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
  if (error) return "OS error: " + error.message() + ": '" + platform::path_to_utf8(clips_dir) + "'";
  if (!std::filesystem::is_directory(clips_dir, error)) {
    return "OS error: not a folder: '" + platform::path_to_utf8(clips_dir) + "'";
  }
  return std::nullopt;
}

Json load_config(const std::filesystem::path& base_dir) {
  Json config = default_config();
  const std::filesystem::path path = base_dir / CONFIG_FILENAME;
  std::error_code exists_error;
  if (std::filesystem::exists(path, exists_error)) {
    try {
      const std::string text = read_whole_file(path);
      // The parser would skip a byte-order mark; the file format has none, and
      // the user is told so rather than left guessing which settings applied.
      if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
        throw std::invalid_argument("Unexpected UTF-8 byte-order mark at the start of the file");
      }
      if (to_valid_utf8(text) != text) throw std::invalid_argument("the file is not UTF-8 text");
      const Json loaded = Json::parse(text);
      if (loaded.is_object()) {
        for (const auto& [name, value] : loaded.items()) config[name] = value;
        log("Orvanta", "Loaded config from " + platform::path_to_utf8(path));
      }
    } catch (const std::exception& error) {
      config = default_config();
      log("Orvanta", "Failed to load config.json, using defaults: " + describe_error(error));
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
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<long long>() != 0;
    case Json::value_t::number_unsigned: return value.get<unsigned long long>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return true;
  }
}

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
    std::string_view text = trim_white_space(value.get_ref<const std::string&>());
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    long long number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
  }
  return std::nullopt;
}

std::optional<double> as_real(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    std::string_view text = trim_white_space(value.get_ref<const std::string&>());
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    double number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
  }
  return std::nullopt;
}

std::string as_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string_view trim_white_space(std::string_view text) {
  constexpr std::string_view WHITE_SPACE = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(WHITE_SPACE);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(WHITE_SPACE);
  return text.substr(first, last - first + 1);
}

std::string format_real(double value) {
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, error == std::errc() ? end : buffer);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t length = utf8_sequence_length(bytes, at);
    if (length == 0) {
      text += "\xEF\xBF\xBD";
      ++at;
    } else {
      text.append(bytes.substr(at, length));
      at += length;
    }
  }
  return text;
}

std::string describe_error(const std::exception& error) {
  if (const auto* fs_error = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
    return "OS error: " + fs_error->code().message() + ": '" + platform::path_to_utf8(fs_error->path1()) + "'";
  }
  if (dynamic_cast<const nlohmann::json::parse_error*>(&error)) {
    return std::string("JSON error: ") + error.what();
  }
  if (dynamic_cast<const std::invalid_argument*>(&error)) return std::string("invalid value: ") + error.what();
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "memory error: out of memory";
  return std::string("error: ") + error.what();
}

}  // namespace orvanta
