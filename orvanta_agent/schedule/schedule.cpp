// The active hours read from the setting, and what they say at a moment; see
// schedule.h.
#include "schedule.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <string_view>

#include "platform.h"
#include "text.h"

namespace orvanta {

namespace {

constexpr std::int64_t DAY_SECONDS = 86400;
constexpr int DAY_MINUTES = 1440;
// A local clock put back replays at most this much (an hour nearly
// everywhere, half an hour on Lord Howe Island).
constexpr std::int64_t LONGEST_TURN_BACK = 3 * 3600;
// next_change looks this far ahead: a week and a day, so that a span that
// starts a week from now, on a day with a change of the clock, is found.
constexpr std::int64_t LOOK_AHEAD = 8 * DAY_SECONDS + 3600;

constexpr std::string_view DAY_NAMES[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

constexpr const char* SPAN_EXAMPLE = R"({"days": "Mon-Fri", "from": "18:00", "to": "08:00"})";

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar, and
// back (H. Hinnant's days_from_civil and civil_from_days).
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  const std::int64_t quotient = value / divisor;
  return quotient * divisor > value ? quotient - 1 : quotient;
}

// 0 for Monday: 1970-01-01 was a Thursday.
int weekday_of_day(std::int64_t days) { return static_cast<int>(((days + 3) % 7 + 7) % 7); }

std::string lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered;
}

std::optional<int> day_number(std::string_view name) {
  const std::string lowered = lower(trim_white_space(name));
  for (int day = 0; day < 7; ++day) {
    if (lowered == DAY_NAMES[day]) return day;
  }
  return std::nullopt;
}

// "Mon-Fri", "Sat,Sun", "Mon", "Mon,Wed-Fri", "Fri-Mon" as days' bits.
std::optional<unsigned> parse_days(std::string_view text) {
  unsigned days = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view item = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    const std::size_t dash = item.find('-');
    const std::optional<int> first = day_number(item.substr(0, dash));
    const std::optional<int> last = dash == std::string_view::npos ? first : day_number(item.substr(dash + 1));
    if (!first || !last) return std::nullopt;
    for (int day = *first;; day = (day + 1) % 7) {
      days |= 1u << day;
      if (day == *last) break;
    }
    if (comma == std::string_view::npos) return days;
    start = comma + 1;
  }
}

// "HH:MM" (or "H:MM") as minutes of the day, up to `highest`.
std::optional<int> parse_time(std::string_view text, int highest) {
  text = trim_white_space(text);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 2 || text.size() != colon + 3) return std::nullopt;
  const auto digits = [](std::string_view part) {
    return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(text.substr(0, colon)) || !digits(text.substr(colon + 1))) return std::nullopt;
  const int hours = std::stoi(std::string(text.substr(0, colon)));
  const int minutes = std::stoi(std::string(text.substr(colon + 1)));
  if (minutes > 59) return std::nullopt;
  const int total = hours * 60 + minutes;
  if (total > highest) return std::nullopt;
  return total;
}

std::string shown(const Json& value) {
  std::string text(1, '"');
  text += quoted_value(as_text(value));
  text += '"';
  return text;
}

std::string span_problem(const Json& span, std::size_t number) {
  const std::string of_span = " of its span " + std::to_string(number);
  if (!span.is_object()) {
    return "has " + quoted_value(span.dump()) + " as its span " + std::to_string(number) +
           ", but each span must be like " + SPAN_EXAMPLE;
  }
  for (const char* member : {"days", "from", "to"}) {
    if (!span.contains(member) || !span[member].is_string()) {
      return std::string("has no \"") + member + "\" text in its span " + std::to_string(number) +
             ", but each span must be like " + SPAN_EXAMPLE;
    }
  }
  if (!parse_days(span["days"].get_ref<const std::string&>())) {
    return "has " + shown(span["days"]) + " as the days" + of_span +
           ", but days must be like \"Mon-Fri\", \"Sat,Sun\" or \"Mon\"";
  }
  const auto from = parse_time(span["from"].get_ref<const std::string&>(), DAY_MINUTES - 1);
  if (!from) {
    return "has " + shown(span["from"]) + " as the \"from\"" + of_span +
           ", but it must be a time from \"00:00\" to \"23:59\"";
  }
  const auto to = parse_time(span["to"].get_ref<const std::string&>(), DAY_MINUTES);
  if (!to) {
    return "has " + shown(span["to"]) + " as the \"to\"" + of_span +
           ", but it must be a time from \"00:00\" to \"24:00\"";
  }
  if (*to == *from) {
    return "has " + shown(span["from"]) + " as both the \"from\" and the \"to\"" + of_span +
           ", but a span must end at another time than it starts";
  }
  return {};
}

bool span_holds(const ActiveSpan& span, int weekday, int minute) {
  const auto starts_on = [&span](int day) { return (span.days >> day & 1u) != 0; };
  if (span.to_minute > span.from_minute)
    return starts_on(weekday) && minute >= span.from_minute && minute < span.to_minute;
  // Across midnight: the evening of its day, and the morning after.
  return (starts_on(weekday) && minute >= span.from_minute) ||
         (starts_on((weekday + 6) % 7) && minute < span.to_minute);
}

// The local clock's reading at a moment, as local seconds, with a repeated
// stretch after the clock was put back taken as standing at the moment
// before the turn.
std::int64_t steady_local_seconds(std::int64_t moment, const LocalTimeOf& local_time) {
  const std::int64_t now = local_seconds(local_time(moment));
  const std::int64_t earlier_moment = moment - LONGEST_TURN_BACK;
  const std::int64_t earlier_offset = local_seconds(local_time(earlier_moment)) - earlier_moment;
  if (earlier_offset <= now - moment) return now;
  // The clock was put back since: find the turn, the first moment with
  // another offset (at most one turn lies in a span this short).
  std::int64_t before = earlier_moment, after = moment;
  while (after - before > 1) {
    const std::int64_t middle = before + (after - before) / 2;
    if (local_seconds(local_time(middle)) - middle == earlier_offset) {
      before = middle;
    } else {
      after = middle;
    }
  }
  return std::max(now, before + earlier_offset);
}

bool active_at_local(const ActiveHours& hours, std::int64_t local) {
  const std::int64_t day = floor_div(local, DAY_SECONDS);
  const int minute = static_cast<int>((local - day * DAY_SECONDS) / 60);
  const int weekday = weekday_of_day(day);
  return std::any_of(hours.spans.begin(), hours.spans.end(),
                     [&](const ActiveSpan& span) { return span_holds(span, weekday, minute); });
}

}  // namespace

LocalTimeOf system_local_time() {
  return [](std::int64_t unix_seconds) {
    const std::tm local = platform::local_time(static_cast<std::time_t>(unix_seconds));
    return LocalTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour,        local.tm_min,     std::min(local.tm_sec, 59)};
  };
}

std::int64_t local_seconds(const LocalTime& time) {
  return days_from_civil(time.year, time.month, time.day) * DAY_SECONDS + time.hour * 3600 + time.minute * 60 +
         time.second;
}

LocalTime local_time_at(std::int64_t seconds) {
  const std::int64_t days = floor_div(seconds, DAY_SECONDS);
  const std::int64_t of_day = seconds - days * DAY_SECONDS;
  const std::int64_t shifted = days + 719468;
  const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
  const std::int64_t day_of_era = shifted - era * 146097;
  const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;
  const int day = static_cast<int>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
  const int month = static_cast<int>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
  const int year = static_cast<int>(year_of_era + era * 400 + (month <= 2));
  return LocalTime{year,
                   month,
                   day,
                   static_cast<int>(of_day / 3600),
                   static_cast<int>(of_day / 60 % 60),
                   static_cast<int>(of_day % 60)};
}

ActiveHoursRead read_active_hours(const Json& value) {
  const std::string named = "setting 'active_hours' ";
  if (!value.is_array() || value.empty()) {
    return {std::nullopt, named + "is " + quoted_value(as_text(value)) + ", but must be a list of spans such as [" +
                              SPAN_EXAMPLE + "]"};
  }
  ActiveHours hours;
  for (std::size_t index = 0; index < value.size(); ++index) {
    const Json& span = value[index];
    const std::string problem = span_problem(span, index + 1);
    if (!problem.empty()) return {std::nullopt, named + problem};
    hours.spans.push_back(ActiveSpan{*parse_days(span["days"].get_ref<const std::string&>()),
                                     *parse_time(span["from"].get_ref<const std::string&>(), DAY_MINUTES - 1),
                                     *parse_time(span["to"].get_ref<const std::string&>(), DAY_MINUTES)});
  }
  return {std::move(hours), {}};
}

bool is_active_at(const ActiveHours& hours, std::int64_t unix_seconds, const LocalTimeOf& local_time) {
  return active_at_local(hours, steady_local_seconds(unix_seconds, local_time));
}

std::optional<std::int64_t> next_change(const ActiveHours& hours, std::int64_t unix_seconds,
                                        const LocalTimeOf& local_time) {
  // Spans change on whole local minutes, which are whole minutes of UTC in
  // every zone of today.
  const bool active = is_active_at(hours, unix_seconds, local_time);
  for (std::int64_t moment = floor_div(unix_seconds, 60) * 60 + 60; moment <= unix_seconds + LOOK_AHEAD; moment += 60) {
    if (is_active_at(hours, moment, local_time) != active) return moment;
  }
  return std::nullopt;
}

}  // namespace orvanta
