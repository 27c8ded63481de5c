// The settings half of the set-up check: a settings file read the agent's
// way, each problem with it as one line for the user, in a time that grows
// with the file's size alone.
#include "settings_report.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <numeric>
#include <optional>
#include <string_view>

#include "platform.h"
#include "settings_file.h"
#include "text.h"

namespace orvanta_check {
namespace {

using orvanta::Json;

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

std::string lower_case(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Insertions, deletions and substitutions that turn one name into the other.
std::size_t edit_distance(const std::string& from, const std::string& to) {
  std::vector<std::size_t> row(to.size() + 1);
  std::iota(row.begin(), row.end(), 0);
  for (std::size_t i = 1; i <= from.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= to.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (from[i - 1] == to[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[to.size()];
}

// A text that a reader takes for "false", though the agent reads any text but
// the empty one as true.
bool reads_like_false(const Json& value) {
  if (!value.is_string()) return false;
  const std::string text = lower_case(std::string(orvanta::trim_white_space(value.get_ref<const std::string&>())));
  return text == "false" || text == "no" || text == "off" || text == "0";
}

void check_members(const Json& file, SettingsReport& report) {
  std::size_t unknown = 0;
  for (const auto& [name, value] : file.items()) {
    if (orvanta::find_setting(name)) continue;
    // A file may hold a hundred thousand of them: the first are named, the
    // rest counted, so the report stays readable and quick.
    if (++unknown > UNKNOWN_MEMBERS_LISTED) continue;
    const std::string nearest = nearest_setting(name);
    report.problems.push_back(orvanta::quoted_value(name) + ": no such setting, the agent ignores it" +
                              (nearest.empty() ? "" : "; did you mean " + nearest + "?"));
  }
  if (unknown > UNKNOWN_MEMBERS_LISTED) {
    report.problems.push_back(std::to_string(unknown - UNKNOWN_MEMBERS_LISTED) +
                              " more members are no setting, and the agent ignores them (" + std::to_string(unknown) +
                              " in all)");
  }
  for (const orvanta::SettingDeclaration& setting : orvanta::SETTINGS) {
    if (setting.kind != orvanta::SettingKind::truth_value) continue;
    const auto found = file.find(setting.name);
    if (found == file.end() || !reads_like_false(*found)) continue;
    report.problems.push_back(std::string(setting.name) + ": \"" + orvanta::quoted_value(found->get<std::string>()) +
                              "\" is text, and any text but \"\" reads as true; write false without quotes");
  }
}

void check_values(const Json& config, SettingsReport& report) {
  for (const std::string& problem : orvanta::agent_setting_problems(config)) report.problems.push_back(problem);
  for (const std::string& warning : orvanta::agent_setting_warnings(config)) report.warnings.push_back(warning);
  if (orvanta::as_text(orvanta::setting_value(config, "upload_url")) == orvanta::DEFAULT_UPLOAD_URL) {
    report.problems.push_back(std::string("upload_url: still the default ") + orvanta::DEFAULT_UPLOAD_URL +
                              "; set the address of your upload service");
  }
  if (orvanta::as_text(orvanta::setting_value(config, "api_key")) == orvanta::DEFAULT_API_KEY) {
    report.problems.push_back(std::string("api_key: still the placeholder ") + orvanta::DEFAULT_API_KEY +
                              "; set the key your upload service gave you");
  }
}

}  // namespace

std::string nearest_setting(const std::string& name) {
  // Near means at most half the longer name changed: "uploadurl" is upload_url
  // mistyped, "comment" is no setting at all. A name more than twice as long
  // as the longest setting is near none, and is not measured.
  const std::size_t longest_near_name =
      2 *
      std::max_element(std::begin(orvanta::SETTINGS), std::end(orvanta::SETTINGS), [](const auto& a, const auto& b) {
        return a.name.size() < b.name.size();
      })->name.size();
  if (name.size() > longest_near_name) return std::string();
  const std::string wanted = lower_case(name);
  std::string nearest;
  std::size_t best = std::string::npos;
  for (const orvanta::SettingDeclaration& setting : orvanta::SETTINGS) {
    const std::string setting_name(setting.name);
    const std::size_t distance = edit_distance(wanted, setting_name);
    if (distance < best) {
      best = distance;
      nearest = setting_name;
    }
  }
  return best * 2 <= std::max(wanted.size(), nearest.size()) ? nearest : std::string();
}

SettingsReport check_settings_file(const std::filesystem::path& config_file) {
  SettingsReport report;
  report.config = orvanta::default_config();
  std::error_code error;
  report.file_found = std::filesystem::exists(config_file, error);
  if (!report.file_found) {
    report.problems.push_back("config.json: not found; the agent creates it with the defaults at its first start");
    check_values(report.config, report);
    return report;
  }

  const orvanta::SettingsFileText file = orvanta::read_settings_file_text(config_file);
  if (!file.text) {
    report.problems.push_back("config.json: " + file.error + "; the agent uses the defaults");
    return report;
  }
  orvanta::SettingsFileRead read = orvanta::parse_settings_text(*file.text);
  // With a byte-order mark the agent uses the defaults; what follows the mark
  // is still checked, so that every problem is known once the mark is gone.
  bool agent_reads_it = true;
  if (!read.json && file.text->rfind(BYTE_ORDER_MARK, 0) == 0) {
    report.problems.push_back(
        "config.json: begins with a byte-order mark, so the agent reads none of it and uses the defaults; "
        "save it without one (Windows Notepad: Save As, Encoding \"UTF-8\", not \"UTF-8 with BOM\")");
    read = orvanta::parse_settings_text(std::string_view(*file.text).substr(BYTE_ORDER_MARK.size()));
    agent_reads_it = false;
  }
  if (!read.json) {
    report.problems.push_back("config.json: " + read.error + "; the agent uses the defaults");
    return report;
  }
  if (!read.json->is_object()) {
    report.problems.push_back("config.json: holds no JSON object { ... }; the agent uses the defaults");
    return report;
  }
  check_members(*read.json, report);
  const Json mended = orvanta::settings_over_defaults(std::move(*read.json));
  check_values(mended, report);
  if (agent_reads_it) report.config = mended;
  return report;
}

}  // namespace orvanta_check
