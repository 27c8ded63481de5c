#include "receiver_log.h"

#include <cstdio>
#include <mutex>

namespace orvanta_receiver {

namespace {

std::mutex LOG_MUTEX;

bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

void append_hex_escape(std::string& out, unsigned char byte) {
  static const char* HEX = "0123456789abcdef";
  out += "\\x";
  out += HEX[byte >> 4];
  out += HEX[byte & 15];
}

}  // namespace

void log_line(const std::string& line) {
  std::string text = "[RECEIVER] ";
  for (const char c : line) {
    if (is_control(static_cast<unsigned char>(c))) {
      append_hex_escape(text, static_cast<unsigned char>(c));
    } else {
      text += c;
    }
  }
  text += '\n';
  std::lock_guard<std::mutex> lock(LOG_MUTEX);
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

std::string escape_for_log(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (is_control(static_cast<unsigned char>(c))) {
      append_hex_escape(out, static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace orvanta_receiver
