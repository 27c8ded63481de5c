// UTF-8, number forms and shared pieces of text; see text.h.
#include "text.h"

#include <charconv>
#include <cstdio>
#include <system_error>

namespace orvanta {

Utf8Character decode_utf8(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {1, lead};
  // The second byte's range is narrower after some leads: that keeps out
  // longer forms of shorter sequences, UTF-16 surrogates (after 0xED) and
  // code points above U+10FFFF (after 0xF4).
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  if (at + length > bytes.size()) return {};
  char32_t code_point = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return {};
    code_point = (code_point << 6) | (next & 0x3F);
  }
  return {length, code_point};
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = decode_utf8(bytes, at).length;
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = decode_utf8(bytes, at).length;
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

std::string escape_control_characters(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  const std::string text = to_valid_utf8(bytes);
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Character character = decode_utf8(text, at);
    const char32_t c = character.code_point;
    if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else if (c == '\t') {
      escaped += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      escaped += "\\x";
      escaped += HEX[c >> 4];
      escaped += HEX[c & 0xF];
    } else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || is_direction_control(c)) {
      escaped += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) escaped += HEX[(c >> shift) & 0xF];
    } else {
      escaped.append(text, at, character.length);
    }
    at += character.length;
  }
  return escaped;
}

std::string quoted_value(std::string_view text) {
  std::size_t cut = 0;
  for (std::size_t characters = 0; cut < text.size() && characters < QUOTED_VALUE_CHARACTERS; ++characters) {
    const std::size_t length = decode_utf8(text, cut).length;
    cut += length == 0 ? 1 : length;
  }
  if (cut >= text.size()) return escape_control_characters(text);
  return escape_control_characters(text.substr(0, cut)) + "...";
}

std::string format_real(double value) {
  // Fixed notation in its shortest exact form: the longest is a denormal's
  // 0.000...0005 of some 330 characters.
  char buffer[400];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text(buffer, error == std::errc() ? end : buffer);
  if (text.find_first_of(".n") == std::string::npos) text += ".0";
  return text;
}

std::string one_decimal(double value) {
  // The largest double has 309 digits before the point.
  char text[320];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  constexpr std::string_view WHITE_SPACE = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(WHITE_SPACE);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(WHITE_SPACE);
  return text.substr(first, last - first + 1);
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  return lines;
}

std::string with_line_endings(std::string_view text, std::string_view ending) {
  std::string written;
  written.reserve(text.size());
  for (char c : text) {
    if (c == '\n')
      written += ending;
    else
      written += c;
  }
  return written;
}

}  // namespace orvanta
