// The settings window's form; see settings_form.h.
#include "settings_form.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>
#include <system_error>
#include <utility>

#include "platform.h"
#include "schedule.h"
#include "settings.h"
#include "settings_file.h"
#include "text.h"

namespace orvanta_tray {

using orvanta::Json;
using orvanta::SettingDeclaration;
using orvanta::SettingKind;

namespace {

// The fields the form offers, in their order, where the table declares them.
struct FieldPlan {
  const char* name;
  FormPage page;
  const char* label;
};
constexpr FieldPlan FIELD_PLANS[] = {
    {"upload_url", FormPage::upload, "Upload address"},
    {"api_key", FormPage::upload, "Key"},
    {"pc_id", FormPage::upload, "PC name"},
    {"verify_tls", FormPage::upload, "Check certificates"},
    {"resend_failed_clips", FormPage::upload, "Send failed clips again"},
    {"camera_index", FormPage::camera, "Camera"},
    {orvanta::CAMERA_URL_SETTING, FormPage::camera, "Network camera address"},
    {CAMERA_USER_FIELD, FormPage::camera, "User"},
    {CAMERA_PASSWORD_FIELD, FormPage::camera, "Password"},
    {"min_motion_area", FormPage::motion, "Motion area"},
    {"pre_record_seconds", FormPage::motion, "Seconds before motion"},
    {"ignore_light_changes", FormPage::motion, "Ignore light changes"},
    {"min_motion_frames", FormPage::motion, "Frames of motion in a row"},
    {"motion_mask", FormPage::motion, "Mask file"},
    {"max_clip_seconds", FormPage::clips, "Longest clip (seconds)"},
    {"record_idle_seconds", FormPage::clips, "End after quiet (seconds)"},
    {"delete_after_upload", FormPage::clips, "Delete clips once uploaded"},
    {ACTIVE_HOURS_SETTING, FormPage::clips, "Active hours (empty: always)"},
};

constexpr const char* CHECKED = "true";
constexpr const char* UNCHECKED = "false";

bool is_camera_login(const std::string& name) { return name == CAMERA_USER_FIELD || name == CAMERA_PASSWORD_FIELD; }

// A setting a new settings file leaves out: written only when set.
bool is_optional(const SettingDeclaration& setting) { return !setting.written; }

// "09:30" of a member's text, checked only for its form; the agent's rules
// check the rest.
bool looks_like_clock_time(const std::string& text) {
  return text.size() == 5 && std::isdigit(static_cast<unsigned char>(text[0])) &&
         std::isdigit(static_cast<unsigned char>(text[1])) && text[2] == ':' &&
         std::isdigit(static_cast<unsigned char>(text[3])) && std::isdigit(static_cast<unsigned char>(text[4]));
}

// The member of that name in `object`, or nullptr.
const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// The text a field shows for a setting's value (nullptr: not set).
std::string shown_text(const SettingDeclaration& setting, const Json* value) {
  if (setting.name == ACTIVE_HOURS_SETTING && value) {
    if (const std::optional<std::string> text = active_hours_text(*value)) return *text;
  }
  if (!value) {
    if (std::holds_alternative<std::monostate>(setting.default_value)) {
      return setting.kind == SettingKind::truth_value ? UNCHECKED : "";
    }
    const Json absent = orvanta::default_json(setting);
    return shown_text(setting, &absent);
  }
  switch (setting.kind) {
    case SettingKind::truth_value:
      return orvanta::truth_value(*value) ? CHECKED : UNCHECKED;
    case SettingKind::whole_number:
      if (const auto number = orvanta::as_whole_number(*value)) return std::to_string(*number);
      break;
    case SettingKind::real:
      if (const auto number = orvanta::as_real(*value)) return orvanta::format_real(*number);
      break;
    case SettingKind::text:
      // The agent uses the computer's name for a pc_id that is false.
      if (setting.name == "pc_id" && !orvanta::truth_value(*value)) return "";
      break;
  }
  return orvanta::as_text(*value);
}

// A field's text as a value of its setting's kind; a text that does not
// convert stays a text, which the checks then refuse.
Json typed_value(const SettingDeclaration& setting, const std::string& text) {
  const Json as_entered(std::string(orvanta::trim_white_space(text)));
  if (setting.name == ACTIVE_HOURS_SETTING) return active_hours_value(text).value_or(as_entered);
  switch (setting.kind) {
    case SettingKind::truth_value:
      return text == CHECKED;
    case SettingKind::whole_number:
      if (const auto number = orvanta::as_whole_number(as_entered)) return *number;
      return as_entered;
    case SettingKind::real:
      if (const auto number = orvanta::as_real(as_entered)) return *number;
      return as_entered;
    case SettingKind::text:
      break;
  }
  return text;
}

const std::string& value_of(const SettingsForm& form, const std::string& name) {
  static const std::string NONE;
  const auto found = form.values.find(name);
  return found == form.values.end() ? NONE : found->second;
}

bool changed(const SettingsForm& form, const std::string& name) {
  const auto loaded = form.loaded.find(name);
  return loaded == form.loaded.end() || loaded->second != value_of(form, name);
}

bool camera_url_changed(const SettingsForm& form) {
  return form.network_camera != form.network_camera_loaded || changed(form, orvanta::CAMERA_URL_SETTING) ||
         changed(form, CAMERA_USER_FIELD) || changed(form, CAMERA_PASSWORD_FIELD);
}

CameraAddress entered_camera(const SettingsForm& form) {
  return {std::string(orvanta::trim_white_space(value_of(form, orvanta::CAMERA_URL_SETTING))),
          value_of(form, CAMERA_USER_FIELD), value_of(form, CAMERA_PASSWORD_FIELD)};
}

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percent_encoded(const std::string& text) {
  std::string encoded;
  for (const unsigned char c : text) {
    if (is_unreserved(c)) {
      encoded += static_cast<char>(c);
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      encoded += escape;
    }
  }
  return encoded;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// A setting's value as the agent works with it, for telling a change.
Json read_as_kind(const SettingDeclaration& setting, const Json& config) {
  const Json* value = member(config, setting.name);
  if (!value) return nullptr;
  switch (setting.kind) {
    case SettingKind::truth_value:
      return orvanta::truth_value(*value);
    case SettingKind::whole_number:
      if (const auto number = orvanta::as_whole_number(*value)) return *number;
      break;
    case SettingKind::real:
      if (const auto number = orvanta::as_real(*value)) return *number;
      break;
    case SettingKind::text:
      break;
  }
  return *value;
}

// The few words of a refusal by the agent's rules: what follows "but" in
// "setting 'x' is 7, but must be 1 to 5", or the line without its setting's
// name.
std::string short_problem(const std::string& problem, const std::string& named) {
  const std::string but = ", but ";
  if (const auto at = problem.find(but); at != std::string::npos) return problem.substr(at + but.size());
  return problem.rfind(named, 0) == 0 ? problem.substr(named.size()) : problem;
}

std::optional<std::string> number_problem(const SettingDeclaration& setting, const std::string& text) {
  const Json entered(std::string(orvanta::trim_white_space(text)));
  const orvanta::EnteredRange range = orvanta::entered_range(setting);
  const std::string must_be = "must be " + std::string(range.must_be);
  if (setting.kind == SettingKind::whole_number) {
    const auto number = orvanta::as_whole_number(entered);
    if (!number) return std::string("must be a whole number");
    const auto as_double = static_cast<double>(*number);
    if (as_double < range.range.lowest || as_double > range.range.highest) return must_be;
  } else {
    const auto number = orvanta::as_real(entered);
    if (!number) return std::string("must be a number");
    if (!(*number > range.range.lowest) || *number > range.range.highest) return must_be;
  }
  return std::nullopt;
}

}  // namespace

std::string page_title(FormPage page) {
  switch (page) {
    case FormPage::upload:
      return "Upload";
    case FormPage::camera:
      return "Camera";
    case FormPage::motion:
      return "Motion";
    case FormPage::clips:
      return "Clips";
  }
  return "";
}

const std::vector<FormField>& settings_form_fields() {
  static const std::vector<FormField> fields = [] {
    std::vector<FormField> made;
    for (const FieldPlan& plan : FIELD_PLANS) {
      const std::string name = plan.name;
      const SettingDeclaration* setting = orvanta::find_setting(name);
      if (!setting && !is_camera_login(name)) continue;
      FieldInput input = FieldInput::line;
      if (name == "api_key" || name == CAMERA_PASSWORD_FIELD) {
        input = FieldInput::secret;
      } else if (setting && setting->kind == SettingKind::truth_value) {
        input = FieldInput::check;
      }
      made.push_back(FormField{name, plan.page, plan.label, input, setting});
    }
    return made;
  }();
  return fields;
}

const FormField* find_form_field(const std::string& name) {
  for (const FormField& field : settings_form_fields()) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

SettingsForm load_settings_form(const std::filesystem::path& config_path) {
  SettingsForm form;
  form.config_path = config_path;
  std::error_code error;
  if (std::filesystem::exists(config_path, error)) {
    orvanta::SettingsFileRead read = orvanta::read_settings_file(config_path);
    if (!read.json) {
      form.read_error = read.error;
    } else if (read.json->is_object()) {
      form.file = std::move(*read.json);
    } else {
      form.read_error = "it holds no settings";
    }
  }
  for (const FormField& field : settings_form_fields()) {
    if (field.setting) form.values[field.name] = shown_text(*field.setting, member(form.file, field.name));
  }
  const std::string url = form.values[orvanta::CAMERA_URL_SETTING];
  form.network_camera = !std::string(orvanta::trim_white_space(url)).empty();
  CameraAddress camera = split_camera_url(url);
  form.values[orvanta::CAMERA_URL_SETTING] = std::move(camera.address);
  form.values[CAMERA_USER_FIELD] = std::move(camera.user);
  form.values[CAMERA_PASSWORD_FIELD] = std::move(camera.password);
  form.loaded = form.values;
  form.network_camera_loaded = form.network_camera;
  return form;
}

bool field_checked(const SettingsForm& form, const std::string& name) { return value_of(form, name) == CHECKED; }

void set_field_checked(SettingsForm& form, const std::string& name, bool checked) {
  form.values[name] = checked ? CHECKED : UNCHECKED;
}

Json settings_of_form(const SettingsForm& form) {
  Json settings = orvanta::settings_over_defaults(form.file);
  for (const FormField& field : settings_form_fields()) {
    if (!field.setting) continue;
    const std::string& name = field.name;
    const bool camera_url = name == orvanta::CAMERA_URL_SETTING;
    if (camera_url ? !camera_url_changed(form) : !changed(form, name)) continue;
    std::string text = value_of(form, name);
    if (camera_url) text = form.network_camera ? camera_url_with_login(entered_camera(form)).value_or("") : "";
    const bool was_set = member(form.file, name) != nullptr;
    if (is_optional(*field.setting)) {
      const bool is_set = field.setting->kind == SettingKind::truth_value
                              ? text == CHECKED || was_set
                              : !std::string(orvanta::trim_white_space(text)).empty();
      if (!is_set) {
        settings.erase(name);
        continue;
      }
    }
    settings[name] = typed_value(*field.setting, text);
  }
  return settings;
}

std::vector<FieldProblem> check_settings_form(const SettingsForm& form) {
  std::map<std::string, std::string> problems;
  const auto refuse = [&problems](const std::string& field, std::string message) {
    problems.emplace(field, std::move(message));
  };
  for (const FormField& field : settings_form_fields()) {
    if (!field.setting || field.input == FieldInput::check) continue;
    const std::string& text = value_of(form, field.name);
    const bool is_number = field.setting->kind == SettingKind::whole_number || field.setting->kind == SettingKind::real;
    // The camera not watched keeps what it had.
    if (field.name == "camera_index" && form.network_camera) continue;
    if (!is_number || !changed(form, field.name)) continue;
    if (is_optional(*field.setting) && std::string(orvanta::trim_white_space(text)).empty()) continue;
    if (auto problem = number_problem(*field.setting, text)) refuse(field.name, std::move(*problem));
  }
  if (changed(form, ACTIVE_HOURS_SETTING) && find_form_field(ACTIVE_HOURS_SETTING)) {
    const std::string& text = value_of(form, ACTIVE_HOURS_SETTING);
    const std::optional<Json> hours = active_hours_value(text);
    if (!std::string(orvanta::trim_white_space(text)).empty() &&
        (!hours || !orvanta::read_active_hours(*hours).hours)) {
      refuse(ACTIVE_HOURS_SETTING, "must be like Mon-Fri 18:00-08:00; Sat-Sun 00:00-24:00");
    }
  }
  if (form.network_camera) {
    const CameraAddress camera = entered_camera(form);
    if (camera.address.empty()) {
      refuse(orvanta::CAMERA_URL_SETTING, "must be a camera address");
    } else if (!camera_url_with_login(camera)) {
      refuse(CAMERA_USER_FIELD, "needs an address such as rtsp://camera/stream");
    }
  }
  // The agent's own rules, over the whole file as it would be saved.
  for (const std::string& problem : orvanta::agent_setting_problems(settings_of_form(form))) {
    for (const FormField& field : settings_form_fields()) {
      const std::string named = "setting '" + field.name + "' ";
      if (field.setting && problem.rfind(named, 0) == 0) refuse(field.name, short_problem(problem, named));
    }
  }
  std::vector<FieldProblem> in_order;
  for (const FormField& field : settings_form_fields()) {
    const auto found = problems.find(field.name);
    if (found != problems.end()) in_order.push_back({field.name, found->second});
  }
  return in_order;
}

bool restart_needed(const Json& before, const Json& after) {
  const Json before_settings = orvanta::settings_over_defaults(before);
  const Json after_settings = orvanta::settings_over_defaults(after);
  for (const SettingDeclaration& setting : orvanta::SETTINGS) {
    if (read_as_kind(setting, before_settings) != read_as_kind(setting, after_settings)) return true;
  }
  return false;
}

FormSave save_settings_form(SettingsForm& form) {
  FormSave outcome;
  outcome.problems = check_settings_form(form);
  if (!outcome.problems.empty()) return outcome;
  const Json settings = settings_of_form(form);
  std::filesystem::path new_file = form.config_path;
  new_file += ".new";
  if (auto error = orvanta::write_settings_file(new_file, settings)) {
    outcome.error = std::move(*error);
    std::error_code ignored;
    std::filesystem::remove(new_file, ignored);
    return outcome;
  }
  std::error_code rename_error;
  std::filesystem::rename(new_file, form.config_path, rename_error);
  if (rename_error) {
    outcome.error = rename_error.message();
    std::error_code ignored;
    std::filesystem::remove(new_file, ignored);
    return outcome;
  }
  outcome.saved = true;
  outcome.restart_needed = restart_needed(form.file, settings);
  form.file = settings;
  form.read_error.clear();
  form.loaded = form.values;
  form.network_camera_loaded = form.network_camera;
  return outcome;
}

CameraAddress split_camera_url(const std::string& url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return {url, "", ""};
  const std::size_t authority = scheme_end + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  const std::size_t at = url.rfind('@', authority_end - 1);
  if (at == std::string::npos || at < authority) return {url, "", ""};
  const std::string_view login(url.data() + authority, at - authority);
  const std::size_t colon = login.find(':');
  CameraAddress camera;
  camera.address = url.substr(0, authority) + url.substr(at + 1);
  camera.user = percent_decoded(login.substr(0, colon));
  if (colon != std::string_view::npos) camera.password = percent_decoded(login.substr(colon + 1));
  return camera;
}

std::optional<std::string> camera_url_with_login(const CameraAddress& camera) {
  if (camera.user.empty() && camera.password.empty()) return camera.address;
  const std::size_t scheme_end = camera.address.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  std::string login = percent_encoded(camera.user);
  if (!camera.password.empty()) login += ":" + percent_encoded(camera.password);
  const std::size_t authority = scheme_end + 3;
  return camera.address.substr(0, authority) + login + "@" + camera.address.substr(authority);
}

std::vector<CameraChoice> camera_choices(const std::vector<orvanta::ListedCamera>& listed, int configured_index) {
  std::vector<CameraChoice> choices;
  const auto text = [](int index, const std::string& name) {
    return "Camera " + std::to_string(index) + (name.empty() ? "" : ": " + name);
  };
  for (const orvanta::ListedCamera& camera : listed) choices.push_back({camera.index, text(camera.index, camera.name)});
  const auto listed_configured = std::find_if(
      choices.begin(), choices.end(), [&](const CameraChoice& choice) { return choice.index == configured_index; });
  if (listed_configured == choices.end()) {
    const auto after = std::find_if(choices.begin(), choices.end(),
                                    [&](const CameraChoice& choice) { return choice.index > configured_index; });
    choices.insert(after, {configured_index, text(configured_index, "")});
  }
  return choices;
}

bool upload_service_unset(const std::filesystem::path& config_path) {
  const orvanta::SettingsFileRead read = orvanta::read_settings_file(config_path);
  if (!read.json) return true;
  const Json* upload_url = member(*read.json, "upload_url");
  if (!upload_url) return true;
  const std::string address(orvanta::trim_white_space(orvanta::as_text(*upload_url)));
  return address.empty() || address == orvanta::DEFAULT_UPLOAD_URL;
}

std::string test_upload_answer(const std::string& check_output) {
  std::istringstream lines(check_output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("Upload: the test clip", 0) == 0) return "Accepted: the service took the test clip.";
    const std::string problem = "Problem: upload: ";
    if (line.rfind(problem, 0) != 0) continue;
    const std::string said = line.substr(problem.size());
    const std::string refused = "the service refused the test clip (";
    if (said.rfind(refused, 0) == 0) {
      const std::string status = said.substr(refused.size(), said.find_first_of(" )", refused.size()) - refused.size());
      if (status == "401" || status == "403") return "Refused (" + status + "): wrong key?";
      if (status == "404") return "Refused (404): is the address right?";
      return "Refused (" + status + ").";
    }
    if (said.rfind("nothing answers", 0) == 0) return "Unreachable: nothing answers at that address.";
    if (said.rfind("the secure connection", 0) == 0) {
      return "Refused: the secure connection failed (untick Check certificates for a self-signed one).";
    }
    if (said.find("did not answer in time") != std::string::npos) return "Unreachable: no answer in time.";
    if (said.find("still the default") != std::string::npos) return "Set the upload address first.";
    return "Not sent: " + said;
  }
  return "orvanta_check gave no answer.";
}

std::optional<std::string> active_hours_text(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::string text;
  for (const Json& span : value) {
    if (!span.is_object()) return std::nullopt;
    const auto member_text = [&span](const char* name) -> std::optional<std::string> {
      const auto found = span.find(name);
      if (found == span.end() || !found->is_string()) return std::nullopt;
      return found->get<std::string>();
    };
    const auto days = member_text("days");
    const auto from = member_text("from");
    const auto to = member_text("to");
    if (!days || !from || !to || span.size() != 3) return std::nullopt;
    text += (text.empty() ? "" : "; ") + *days + " " + *from + "-" + *to;
  }
  return text;
}

std::optional<Json> active_hours_value(const std::string& text) {
  Json spans = Json::array();
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find(';');
    const std::string part(orvanta::trim_white_space(rest.substr(0, end)));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (part.empty()) continue;
    // "{days} {from}-{to}": the days may hold no blank, the times are HH:MM.
    const std::size_t blank = part.rfind(' ');
    if (blank == std::string::npos) return std::nullopt;
    const std::string days(orvanta::trim_white_space(part.substr(0, blank)));
    const std::string times = part.substr(blank + 1);
    const std::size_t dash = times.find('-');
    if (days.empty() || dash == std::string::npos) return std::nullopt;
    const std::string from = times.substr(0, dash);
    const std::string to = times.substr(dash + 1);
    if (!looks_like_clock_time(from) || !looks_like_clock_time(to)) return std::nullopt;
    spans.push_back(Json{{"days", days}, {"from", from}, {"to", to}});
  }
  if (spans.empty()) return std::nullopt;
  return spans;
}

}  // namespace orvanta_tray
