// The settings window's form, in plain C++ that names no toolkit: which
// fields it has on which page, the texts it shows for a settings file, the
// checks of what the user entered, and the file it writes. The Qt window
// (settings_window_qt.cpp) and the Win32 one draw this form and hand back
// what the user typed.
//
// The fields come from the agent's settings table (settings_table.h), looked
// up by name while the program runs: an optional setting that this build's
// table does not declare has no field, and gets one as soon as the table
// declares it. The values are checked with the agent's own rules
// (agent_setting_problems) and with the range a person enters
// (entered_range), and every refusal is a short line about its field alone:
// "must be 0 to 99".
//
// Saving writes the whole file: the written settings in the table's order,
// then the file's other members (optional settings and names this version
// does not know) in their order, an optional setting only while it is set.
// What the user did not change keeps the very value the file held. The file
// is written under another name and renamed over the old one, so that the
// agent never reads half of it.
//
// Errors: nothing here throws; a file that cannot be read gives the defaults
// and says why in read_error, and one that cannot be written says why in
// FormSave::error.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "camera_list.h"
#include "json.h"
#include "settings_table.h"

namespace orvanta_tray {

enum class FormPage { upload, camera, motion, clips };

// How a field is entered: a line of text, a line whose text is hidden until
// shown, or a box to tick.
enum class FieldInput { line, secret, check };

struct FormField {
  // The setting's name; for the network camera's user and password, which
  // go into camera_url, CAMERA_USER_FIELD and CAMERA_PASSWORD_FIELD.
  std::string name;
  FormPage page = FormPage::upload;
  // The label beside it, without a trailing colon.
  std::string label;
  FieldInput input = FieldInput::line;
  // The table's declaration; nullptr for the camera's user and password.
  const orvanta::SettingDeclaration* setting = nullptr;
};

inline constexpr const char* CAMERA_USER_FIELD = "camera_user";
inline constexpr const char* CAMERA_PASSWORD_FIELD = "camera_password";

// The page's title: "Upload", "Camera", "Motion", "Clips".
std::string page_title(FormPage page);

// Every field, page by page in page order, each page's in the order shown:
// Upload: upload_url, api_key, pc_id, verify_tls, resend_failed_clips;
// Camera: camera_index, camera_url, its user and password; Motion:
// min_motion_area, pre_record_seconds, ignore_light_changes,
// min_motion_frames, motion_mask; Clips: max_clip_seconds,
// record_idle_seconds, delete_after_upload, active_hours. An optional
// setting only once the table declares it.
const std::vector<FormField>& settings_form_fields();

// The field of that name, or nullptr.
const FormField* find_form_field(const std::string& name);

// What the form holds: the file as read, and the text of every field (a
// check field's is "true" or "false").
struct SettingsForm {
  std::filesystem::path config_path;
  // The file's members as read: an object, empty when there was no file.
  orvanta::Json file = orvanta::Json::object();
  // Why the file could not be read, when it exists but could not; the form
  // then shows the defaults.
  std::string read_error;
  // Watch the network camera at camera_url (else the camera at camera_index).
  bool network_camera = false;
  std::map<std::string, std::string> values;
  // The texts as loaded, to tell what the user changed.
  std::map<std::string, std::string> loaded;
  bool network_camera_loaded = false;
};

// The form for the settings file at `config_path`: every field's text from
// the file over the defaults. A pc_id with a false truth value shows empty
// (the computer's name is used); an optional setting that is not set shows
// empty or unticked; camera_url shows without its user and password, which
// show in their own fields.
SettingsForm load_settings_form(const std::filesystem::path& config_path);

bool field_checked(const SettingsForm& form, const std::string& name);
void set_field_checked(SettingsForm& form, const std::string& name, bool checked);

// A field whose value cannot be saved, and why, in a few words ("must be 1
// to 240", "must be a whole number").
struct FieldProblem {
  std::string field;
  std::string message;
};

// Every field whose value cannot be saved, in the fields' order; empty when
// all can.
std::vector<FieldProblem> check_settings_form(const SettingsForm& form);

// The file the form saves: the members described above. Only for a form
// that check_settings_form passed.
orvanta::Json settings_of_form(const SettingsForm& form);

// True when the agent, which reads every setting of its table at its start,
// would work differently with `after` than with `before`: a setting of the
// table whose value, read as its kind, differs.
bool restart_needed(const orvanta::Json& before, const orvanta::Json& after);

struct FormSave {
  bool saved = false;
  std::vector<FieldProblem> problems;
  // Why the file could not be written.
  std::string error;
  // A setting the agent reads changed (restart_needed).
  bool restart_needed = false;
};

// Checks every field and, when all pass, writes the file whole and renames
// it over the old one. `form` then holds what was saved, as loaded.
FormSave save_settings_form(SettingsForm& form);

// A network camera's address with its user and password apart.
struct CameraAddress {
  std::string address;
  std::string user;
  std::string password;
};

// Takes the user and password out of a camera_url's authority
// ("rtsp://user:pa%40ss@cam/x" gives "rtsp://cam/x", "user", "pa@ss").
CameraAddress split_camera_url(const std::string& url);

// The camera_url for an address and a user and password, both
// percent-encoded into its authority; the address alone when both are
// empty. Nothing when a user or password is given for an address that has
// no "scheme://" to put them after.
std::optional<std::string> camera_url_with_login(const CameraAddress& camera);

// One camera the choice offers: the index it opens and its text, "Camera 0:
// Integrated Webcam", or "Camera 2" where the system gives no name.
struct CameraChoice {
  int index = 0;
  std::string text;
};

// The cameras the system lists, and the one the settings name among them
// even when the system does not list it (unplugged, or not allowed), in the
// order of their indexes.
std::vector<CameraChoice> camera_choices(const std::vector<orvanta::ListedCamera>& listed, int configured_index);

// True when the agent still has no upload service: the settings file at
// `config_path` is missing or unreadable, or its upload_url is missing,
// empty or the placeholder DEFAULT_UPLOAD_URL.
bool upload_service_unset(const std::filesystem::path& config_path);

// The test upload's answer in words, from what orvanta_check --upload wrote,
// for both window sides: "Accepted: ...", "Refused (401): wrong key?",
// "Unreachable: ...".
std::string test_upload_answer(const std::string& check_output);

// The active hours as the window shows them, one span after another:
// "Mon-Fri 18:00-08:00; Sat-Sun 00:00-24:00"; nothing for a value that is not
// a list of such spans. And the setting's value for such a text (nothing for
// a text of another form; the agent's rules check days and times).
inline constexpr const char* ACTIVE_HOURS_SETTING = "active_hours";
std::optional<std::string> active_hours_text(const orvanta::Json& value);
std::optional<orvanta::Json> active_hours_value(const std::string& text);

}  // namespace orvanta_tray
