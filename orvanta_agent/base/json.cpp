// Reading a JSON value as a value of its kind; see json.h.
#include "json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <system_error>

#include "text.h"

namespace orvanta {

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

}  // namespace orvanta
