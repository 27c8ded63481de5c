// The active hours: which moments of the week they hold and when that next
// changes, in a zone whose clock is put forward on 28 March 2027 and back on
// 31 October 2027 (as central Europe's is), and how the setting's value is
// read or refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schedule.h"
#include "settings.h"

using namespace orvanta;

namespace {

// Central European time: UTC+1, and UTC+2 from 2027-03-28 01:00 UTC to
// 2027-10-31 01:00 UTC.
constexpr std::int64_t SUMMER_BEGINS = 1806195600;
constexpr std::int64_t SUMMER_ENDS = 1824944400;

std::int64_t offset_at(std::int64_t moment) { return moment >= SUMMER_BEGINS && moment < SUMMER_ENDS ? 7200 : 3600; }
LocalTime zone_time(std::int64_t moment) { return local_time_at(moment + offset_at(moment)); }

std::int64_t utc(int year, int month, int day, int hour, int minute) {
  return local_seconds(LocalTime{year, month, day, hour, minute, 0});
}
// A local time that occurs once: the moment it stands for.
std::int64_t local(int year, int month, int day, int hour, int minute) {
  const std::int64_t as_utc = utc(year, month, day, hour, minute);
  return as_utc - offset_at(as_utc - 3600);
}

ActiveHours hours_of(const std::string& json) {
  const ActiveHoursRead read = read_active_hours(Json::parse(json));
  EXPECT_TRUE(read.hours) << read.problem;
  return read.hours.value_or(ActiveHours{});
}

const std::string EVENINGS = R"([{"days": "Mon-Fri", "from": "18:00", "to": "08:00"}])";
const std::string WEEKEND = R"([{"days": "Sat,Sun", "from": "00:00", "to": "24:00"}])";

struct Case {
  const char* name;
  std::string hours;
  std::int64_t at;
  bool active;
  std::optional<std::int64_t> next;
};

TEST(ActiveHours, HoldTheirSpansOfTheWeekAndTellTheNextEdge) {
  const std::vector<Case> cases = {
      {"before a weekday's evening", EVENINGS, local(2027, 1, 4, 17, 59), false, local(2027, 1, 4, 18, 0)},
      {"at its start", EVENINGS, local(2027, 1, 4, 18, 0), true, local(2027, 1, 5, 8, 0)},
      {"past midnight, on the day after", EVENINGS, local(2027, 1, 5, 3, 0), true, local(2027, 1, 5, 8, 0)},
      {"Friday's span runs into Saturday", EVENINGS, local(2027, 1, 9, 7, 59), true, local(2027, 1, 9, 8, 0)},
      {"at its end", EVENINGS, local(2027, 1, 9, 8, 0), false, local(2027, 1, 11, 18, 0)},
      {"Monday morning: no span from Sunday", EVENINGS, local(2027, 1, 11, 7, 0), false, local(2027, 1, 11, 18, 0)},
      {"24:00 ends the day, and the next span goes on", WEEKEND, local(2027, 1, 9, 0, 0), true,
       local(2027, 1, 11, 0, 0)},
      {"a range that wraps round the week", R"([{"days": "Fri-Mon", "from": "09:00", "to": "17:00"}])",
       local(2027, 1, 5, 12, 0), false, local(2027, 1, 8, 9, 0)},
      {"days in a list and a range", R"([{"days": "mon, Wed-Thu", "from": "09:00", "to": "17:00"}])",
       local(2027, 1, 5, 12, 0), false, local(2027, 1, 6, 9, 0)},
      {"two spans: the weekend, then weekday evenings",
       R"([{"days": "Mon-Fri", "from": "18:00", "to": "08:00"}, {"days": "Sat-Sun", "from": "00:00", "to": "24:00"}])",
       local(2027, 1, 9, 9, 0), true, local(2027, 1, 11, 0, 0)},
      {"all week: no edge", R"([{"days": "Mon-Sun", "from": "00:00", "to": "24:00"}])", local(2027, 1, 6, 12, 0), true,
       std::nullopt},
      // 2027-03-28: 02:00 to 03:00 does not exist; a span from 02:30 begins at 03:00.
      {"spring: a start in the missing hour", R"([{"days": "Sun", "from": "02:30", "to": "05:00"}])",
       utc(2027, 3, 28, 0, 59), false, utc(2027, 3, 28, 1, 0)},
      {"spring: a span wholly in the missing hour", R"([{"days": "Sun", "from": "02:00", "to": "02:30"}])",
       utc(2027, 3, 28, 0, 30), false, local(2027, 4, 4, 2, 0)},
      {"spring: a span over the change ends at its local time", R"([{"days": "Sat", "from": "18:00", "to": "08:00"}])",
       utc(2027, 3, 28, 5, 59), true, utc(2027, 3, 28, 6, 0)},
      // 2027-10-31: 02:00 to 03:00 comes twice, 00:00-01:00 and 01:00-02:00 UTC.
      {"autumn: an end in the repeated hour is at its first run",
       R"([{"days": "Sat", "from": "22:00", "to": "02:30"}])", utc(2027, 10, 31, 0, 29), true,
       utc(2027, 10, 31, 0, 30)},
      {"autumn: and stays ended in its second run", R"([{"days": "Sat", "from": "22:00", "to": "02:30"}])",
       utc(2027, 10, 31, 1, 15), false, local(2027, 11, 6, 22, 0)},
      {"autumn: a start in the repeated hour holds through its second run",
       R"([{"days": "Sun", "from": "02:30", "to": "04:00"}])", utc(2027, 10, 31, 1, 10), true, utc(2027, 10, 31, 3, 0)},
  };
  for (const Case& c : cases) {
    const ActiveHours hours = hours_of(c.hours);
    EXPECT_EQ(is_active_at(hours, c.at, zone_time), c.active) << c.name;
    EXPECT_EQ(next_change(hours, c.at, zone_time), c.next) << c.name;
  }
}

TEST(ActiveHours, ValueThatCannotBeUsedIsItsSettingsOwnLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("18:00-08:00")",
       "is 18:00-08:00, but must be a list of spans such as [{\"days\": \"Mon-Fri\", \"from\": "
       "\"18:00\", \"to\": \"08:00\"}]"},
      {"[]",
       "is [], but must be a list of spans such as [{\"days\": \"Mon-Fri\", \"from\": \"18:00\", \"to\": "
       "\"08:00\"}]"},
      {R"([{"days": "Mo-Fr", "from": "18:00", "to": "08:00"}])",
       "has \"Mo-Fr\" as the days of its span 1, but days must be like \"Mon-Fri\", \"Sat,Sun\" or \"Mon\""},
      {R"([{"days": "Sat", "from": "00:00", "to": "24:00"}, {"days": "Mon", "from": "25:00", "to": "08:00"}])",
       "has \"25:00\" as the \"from\" of its span 2, but it must be a time from \"00:00\" to \"23:59\""},
      {R"([{"days": "Mon", "from": "24:00", "to": "08:00"}])",
       "has \"24:00\" as the \"from\" of its span 1, but it must be a time from \"00:00\" to \"23:59\""},
      {R"([{"days": "Mon", "from": "18:00", "to": "8h"}])",
       "has \"8h\" as the \"to\" of its span 1, but it must be a time from \"00:00\" to \"24:00\""},
      {R"([{"days": "Mon", "from": "18:00", "to": "18:00"}])",
       "has \"18:00\" as both the \"from\" and the \"to\" of its span 1, but a span must end at another time than "
       "it starts"},
      {R"([{"days": "Mon", "from": "18:00"}])",
       "has no \"to\" text in its span 1, but each span must be like {\"days\": \"Mon-Fri\", \"from\": \"18:00\", "
       "\"to\": \"08:00\"}"},
  };
  for (const auto& [value, line] : cases) {
    Json config = default_config();
    config["active_hours"] = Json::parse(value);
    EXPECT_EQ(agent_setting_problems(config), std::vector<std::string>{"setting 'active_hours' " + line}) << value;
  }
  Json config = default_config();
  EXPECT_TRUE(agent_setting_problems(config).empty());
  config["active_hours"] = nullptr;
  EXPECT_TRUE(agent_setting_problems(config).empty()) << "null stands for not set";
  EXPECT_FALSE(default_config().contains("active_hours")) << "a new settings file does not list it";
}

}  // namespace
