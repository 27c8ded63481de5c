// The verdict on a reply. A body that is not JSON as a whole is searched for
// the JSON values it holds: at each "{" or "[" the extent of a value is found
// by its brackets and strings, and what lies within is handed to the JSON
// parser. The extent search stops at the first character that JSON allows
// nowhere outside a string ("<", "=", most letters), so HTML, CSS and script
// are passed over at once; a value found whole is skipped as one, so an object
// inside an array, or inside another object, is not taken for a verdict of
// its own. Text made to defeat the search (brackets opened by the thousand and
// never closed) could cost time in proportion to the square of its length:
// past a budget of work the reply counts as unreadable.
#include "reply_verdict.h"

#include <string_view>

#include "json.h"
#include "text.h"

namespace orvanta {
namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
// How many characters the search may look at per character of the body.
constexpr std::size_t SEARCH_WORK_PER_CHARACTER = 16;

// White space, brackets, separators, and the characters of numbers and of
// true, false and null: all that JSON allows outside its strings.
bool may_stand_outside_strings(char c) {
  constexpr std::string_view ALLOWED = " \t\r\n{}[]:,-+.0123456789eEtrufalsn";
  return ALLOWED.find(c) != std::string_view::npos;
}

// Where the value that opens at `open` would close, judged by its brackets
// and strings alone; npos when the text there cannot be JSON. Every character
// looked at is counted in `work`.
std::size_t find_closing_bracket(std::string_view text, std::size_t open, std::size_t& work) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t at = open; at < text.size(); ++at) {
    ++work;
    const char c = text[at];
    if (in_string) {
      if (c == '\\') {
        ++at;
      } else if (c == '"') {
        in_string = false;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        return std::string_view::npos;  // JSON strings hold no raw control characters
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return at;
    } else if (!may_stand_outside_strings(c)) {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// The JSON objects that stand in a text at its outer level, up to two.
struct ObjectsFound {
  int count = 0;
  Json first;
  bool unreadable = false;  // the search ran past its budget
};

ObjectsFound find_objects(std::string_view text) {
  ObjectsFound found;
  const std::size_t budget = SEARCH_WORK_PER_CHARACTER * text.size() + 1024;
  std::size_t work = 0;
  for (std::size_t at = 0; at < text.size() && found.count < 2; ++at) {
    if (text[at] != '{' && text[at] != '[') continue;
    const std::size_t close = find_closing_bracket(text, at, work);
    if (close != std::string_view::npos) {
      work += close - at + 1;
      Json value = Json::parse(text.begin() + at, text.begin() + close + 1, nullptr, false);
      if (!value.is_discarded()) {
        if (value.is_object() && found.count++ == 0) found.first = std::move(value);
        at = close;
      }
    }
    if (work > budget) {
      found.unreadable = true;
      break;
    }
  }
  return found;
}

bool says_ok(const Json& object) {
  const auto ok = object.find("ok");
  return ok != object.end() && truth_value(*ok);
}

bool opens_an_object(std::string_view text) {
  text = trim_white_space(text);
  if (text.substr(0, BYTE_ORDER_MARK.size()) == BYTE_ORDER_MARK) {
    text = trim_white_space(text.substr(BYTE_ORDER_MARK.size()));
  }
  return !text.empty() && text.front() == '{';
}

}  // namespace

bool is_accepted(long status, const ReplyBody& body) {
  const bool redirect = status >= 300 && status < 400;
  const bool accepted_by_status = status < 400 && !redirect;
  // A service that names no character set may well write Latin-1: its
  // refusal must still parse.
  const std::string text = to_valid_utf8(body.kept);

  if (body.cut()) {
    if (opens_an_object(text)) return false;
    const ObjectsFound found = find_objects(text);
    return accepted_by_status && found.count == 0 && !found.unreadable;
  }

  const Json whole = Json::parse(text, nullptr, false);
  if (!whole.is_discarded()) return whole.is_object() ? says_ok(whole) : accepted_by_status;

  const ObjectsFound found = find_objects(text);
  if (found.unreadable || found.count > 1) return false;
  if (found.count == 1) return says_ok(found.first);
  return accepted_by_status;
}

bool reply_has_ok(const ReplyBody& body) {
  const std::string text = to_valid_utf8(body.kept);
  if (!body.cut()) {
    const Json whole = Json::parse(text, nullptr, false);
    if (!whole.is_discarded()) return whole.is_object() && whole.contains("ok");
  }
  const ObjectsFound found = find_objects(text);
  return !found.unreadable && found.count == 1 && found.first.contains("ok");
}

}  // namespace orvanta
