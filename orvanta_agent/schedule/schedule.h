// The active hours: the spans of the week, in local time, in which the agent
// monitors (the optional active_hours setting), and what they say at a moment:
// whether it is inside one, and when that next changes.
//
// A span is a set of weekdays and a from-to in minutes of the day:
// {"days": "Mon-Fri", "from": "18:00", "to": "08:00"}. A `to` before its
// `from` crosses midnight, and the span belongs to the day it starts on, so
// that "Fri 22:00 to 06:00" runs into Saturday morning; "24:00" as `to` is the
// end of the day. Days are names of three letters, as a range ("Mon-Fri",
// "Fri-Mon" wraps round the week), a list ("Sat,Sun") or both ("Mon,Wed-Fri").
//
// Local time comes from a function of the moment, so that tests give it a
// zone of their own (and change days of its own). On a day the clock is put
// forward, a local time that does not exist is reached at the first moment
// after it: a span from 02:30 begins at 03:00. On a day it is put back, the
// repeated hour is taken as standing at the moment before the turn, so that
// an edge passed in the first run of that hour is not passed again: a span to
// 02:30 ends at the first 02:30 and stays ended.
//
// Plain C++: no clock of its own, no platform, no log. Errors: reading the
// setting gives the one line that says what is wrong, and never throws.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json.h"

namespace orvanta {

// A moment as the local clock shows it.
struct LocalTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The local time at a moment given in seconds since 1970 (UTC).
using LocalTimeOf = std::function<LocalTime(std::int64_t unix_seconds)>;

// The system's time zone (the platform's local time).
LocalTimeOf system_local_time();

// The local time as seconds since 1970 had the local clock been UTC; and the
// local time such seconds stand for. Tests build time zones from these.
std::int64_t local_seconds(const LocalTime& time);
LocalTime local_time_at(std::int64_t local_seconds);

struct ActiveSpan {
  // Bit 0 is Monday, bit 6 Sunday: the days the span starts on.
  unsigned days = 0;
  int from_minute = 0;  // 0 to 1439
  int to_minute = 0;    // 0 to 1440; before from_minute: on the next day
  bool operator==(const ActiveSpan&) const = default;
};

struct ActiveHours {
  std::vector<ActiveSpan> spans;
  bool operator==(const ActiveHours&) const = default;
};

// The setting's value read: the spans, or the line that says why it cannot
// be used ("setting 'active_hours' ..."), with its value's texts quoted.
struct ActiveHoursRead {
  std::optional<ActiveHours> hours;
  std::string problem;
};
ActiveHoursRead read_active_hours(const Json& value);

// Whether the moment lies in a span.
bool is_active_at(const ActiveHours& hours, std::int64_t unix_seconds, const LocalTimeOf& local_time);

// The first moment after `unix_seconds` at which is_active_at changes, looked
// for over the next eight days; nothing when it does not change in them (all
// week inside the spans, or never).
std::optional<std::int64_t> next_change(const ActiveHours& hours, std::int64_t unix_seconds,
                                        const LocalTimeOf& local_time);

}  // namespace orvanta
