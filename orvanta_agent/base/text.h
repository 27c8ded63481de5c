// Text helpers of the agent: UTF-8 (what a valid sequence is, decoding one,
// making any bytes valid), the number forms the log and the settings file
// write, and small pieces of text that several rooms share.
//
// The agent's texts are UTF-8 throughout; bytes from outside (a settings
// file, an encoder's or a service's reply) are checked or made valid here
// before they reach a log line or a JSON value, and their control characters
// are written as escapes before they reach a line of the log or a console,
// where a line break would start a line of their making and an escape
// sequence would drive the terminal.
//
// Errors: nothing here fails or throws; bytes that are not UTF-8 are told
// apart by the result (a length of 0, false, U+FFFD in their place).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta {

// One character of a UTF-8 text: how many bytes its sequence has and which
// code point it stands for.
struct Utf8Character {
  std::size_t length = 0;  // 0: no valid sequence starts there
  char32_t code_point = 0;
};

// The character whose sequence starts at byte `at` of `bytes` (`at` below
// bytes.size()). Valid is what the standard allows: the shortest form only,
// no UTF-16 surrogates, nothing above U+10FFFF.
Utf8Character decode_utf8(std::string_view bytes, std::size_t at);

bool is_valid_utf8(std::string_view bytes);

// The text with every byte that starts no valid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// A Unicode mark that changes the order in which the text around it is
// shown: the left-to-right and right-to-left marks (U+200E, U+200F), the
// embeddings and overrides (U+202A to U+202E) and the isolates (U+2066 to
// U+2069). In a name or a line of the log it would make the text pass for
// another ("clip" + U+202E + "4pm.exe" shows as "clipexe.mp4").
constexpr bool is_direction_control(char32_t c) {
  return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The text as one line of plain characters: valid UTF-8 (see to_valid_utf8),
// every control character written as an escape: "\n", "\r" and "\t" by
// name, the other C0 controls and DEL as "\x1b", "\x07", ..., the C1 controls,
// the Unicode line and paragraph separators and the direction controls as
// "\u009b", "\u2028", "\u202e", ... Nothing else changes; a backslash stays
// as it is, since paths hold many.
std::string escape_control_characters(std::string_view text);

// How many characters of a value a message quotes.
inline constexpr std::size_t QUOTED_VALUE_CHARACTERS = 200;

// A value as a message quotes it: its first QUOTED_VALUE_CHARACTERS
// characters (cut at a whole UTF-8 character), "..." after them when there
// were more, with its control characters escaped.
std::string quoted_value(std::string_view text);

// A real in its shortest exact form, digits with a point and at least one
// digit after it, never an exponent: 5234.0, 6012.5, 100000.0, 0.0001.
std::string format_real(double value);

// A real rounded to one decimal, as "%.1f" writes it: 10.0, 7.5, 0.3.
std::string one_decimal(double value);

// The text without white space (blanks, tabs, line breaks) at either end.
std::string_view trim_white_space(std::string_view text);

// The lines of a text shown line by line: a line feed, a carriage return or
// the two together end a line, so every progress update of a program
// ("frame=  42 ...\r") counts as one. A break at the very end opens no empty
// line; empty lines inside the text are kept. The views point into `text`.
std::vector<std::string_view> lines_of(std::string_view text);

// The text with every "\n" written as `ending` (a file's line ending).
std::string with_line_endings(std::string_view text, std::string_view ending);

// "True" or "False", as the log writes flags.
inline const char* flag_text(bool flag) { return flag ? "True" : "False"; }

}  // namespace orvanta
