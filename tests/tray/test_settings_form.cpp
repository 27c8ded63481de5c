// The settings window's form without a window: each field's rule and its
// words, the file a save writes (whole, in order, unknown members kept),
// when the agent must start again, the network camera's login, the cameras
// offered by name, and when the first start asks for an upload service.
#include "settings_form.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "settings_file.h"
#include "test_support.h"

namespace orvanta_tray {
namespace {

using orvanta::Json;
using orvanta_test::TempDir;

std::filesystem::path write_config(const TempDir& dir, const Json& settings) {
  const std::filesystem::path path = dir.path() / "config.json";
  orvanta_test::write_file(path, orvanta::settings_file_text(settings));
  return path;
}

Json read_config(const std::filesystem::path& path) { return *orvanta::read_settings_file(path).json; }

std::string problem_of(const SettingsForm& form, const std::string& field) {
  for (const FieldProblem& problem : check_settings_form(form)) {
    if (problem.field == field) return problem.message;
  }
  return "";
}

TEST(SettingsForm, EachFieldRefusesWhatTheAgentCannotUseInItsOwnWords) {
  struct Case {
    const char* field;
    const char* text;
    const char* message;  // empty: taken
  };
  const Case cases[] = {
      {"camera_index", "0", ""},
      {"camera_index", "99", ""},
      {"camera_index", "100", "must be 0 to 99"},
      {"camera_index", "-1", "must be 0 to 99"},
      {"camera_index", "one", "must be a whole number"},
      {"camera_index", "1.5", "must be a whole number"},
      {"min_motion_area", "0", ""},
      {"min_motion_area", " 1200 ", ""},
      {"min_motion_area", "-5", "must be 0 or more"},
      {"min_motion_area", "", "must be a whole number"},
      {"max_clip_seconds", "2.5", ""},
      {"max_clip_seconds", "0", "must be above 0"},
      {"max_clip_seconds", "soon", "must be a number"},
      {"record_idle_seconds", "-1", "must be above 0"},
      {"record_idle_seconds", "8", ""},
  };
  TempDir dir;
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.field) + " = '" + test.text + "'");
    SettingsForm form = load_settings_form(dir.path() / "config.json");
    form.values[test.field] = test.text;
    EXPECT_EQ(problem_of(form, test.field), test.message);
    EXPECT_EQ(check_settings_form(form).size(), std::string(test.message).empty() ? 0u : 1u);
  }
}

TEST(SettingsForm, ANetworkCameraNeedsAnAddressTheAgentTakes) {
  struct Case {
    const char* address;
    const char* user;
    const char* field;  // the field refused; empty: taken
    const char* message;
  };
  const Case cases[] = {
      {"rtsp://camera/stream", "viewer", "", ""},
      {"C:\\videos\\hall.mp4", "", "", ""},
      {"", "", "camera_url", "must be a camera address"},
      {"camera.local/stream", "viewer", CAMERA_USER_FIELD, "needs an address such as rtsp://camera/stream"},
      {"pipe:cat", "", "camera_url",
       "must be a file path or a file:, http:, https:, rtsp:, rtsps:, rtmp:, udp: or tcp: address"},
  };
  TempDir dir;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.address);
    SettingsForm form = load_settings_form(dir.path() / "config.json");
    form.network_camera = true;
    form.values["camera_url"] = test.address;
    form.values[CAMERA_USER_FIELD] = test.user;
    const std::vector<FieldProblem> problems = check_settings_form(form);
    if (std::string(test.field).empty()) {
      EXPECT_TRUE(problems.empty());
    } else {
      ASSERT_EQ(problems.size(), 1u);
      EXPECT_EQ(problems[0].field, test.field);
      EXPECT_EQ(problems[0].message, test.message);
    }
  }
}

TEST(SettingsForm, SaveWritesTheWholeFileInOrderKeepingWhatItDoesNotShow) {
  TempDir dir;
  // Out of order, values of other kinds than the defaults', unknown members
  // at the start and between.
  const std::filesystem::path path = write_config(dir, Json::parse(R"({
    "gallery_note": {"keep": [1, 2]},
    "fps": " 12 ",
    "verify_tls": "false",
    "upload_url": "https://clips.test/api/upload.php",
    "camera_url": "rtsp://old:secret@camera/stream",
    "another_unknown": null,
    "api_key": "old-key"
  })"));
  SettingsForm form = load_settings_form(path);
  EXPECT_EQ(form.read_error, "");
  EXPECT_TRUE(form.network_camera);
  EXPECT_EQ(form.values["camera_url"], "rtsp://camera/stream");
  EXPECT_EQ(form.values[CAMERA_PASSWORD_FIELD], "secret");
  // The text "false" reads as true, as the agent reads it.
  EXPECT_TRUE(field_checked(form, "verify_tls"));
  form.values["api_key"] = "new-key";
  form.values["max_clip_seconds"] = "20";
  form.values[CAMERA_PASSWORD_FIELD] = "p@ss word";

  const FormSave saved = save_settings_form(form);
  ASSERT_TRUE(saved.saved) << saved.error;
  EXPECT_TRUE(saved.restart_needed);
  const Json expected = Json::parse(R"({
    "pc_id": "office_pc_1",
    "upload_url": "https://clips.test/api/upload.php",
    "api_key": "new-key",
    "verify_tls": "false",
    "camera_index": 0,
    "frame_width": 640,
    "frame_height": 480,
    "fps": " 12 ",
    "min_motion_area": 5000,
    "record_idle_seconds": 8.0,
    "max_clip_seconds": 20.0,
    "delete_after_upload": true,
    "transcode_for_browser": true,
    "ffmpeg_path": "",
    "gallery_note": {"keep": [1, 2]},
    "camera_url": "rtsp://old:p%40ss%20word@camera/stream",
    "another_unknown": null
  })");
  EXPECT_EQ(orvanta_test::read_file(path), orvanta::settings_file_text(expected));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.json.new"));

  // Back to a local camera: camera_url is set no more.
  form.network_camera = false;
  form.values["camera_index"] = "2";
  ASSERT_TRUE(save_settings_form(form).saved);
  const Json local = read_config(path);
  EXPECT_FALSE(local.contains("camera_url"));
  EXPECT_EQ(local["camera_index"], 2);
  EXPECT_EQ(local.size(), expected.size() - 1);
}

TEST(SettingsForm, AValueRefusedLeavesTheFileAsItWas) {
  TempDir dir;
  const std::filesystem::path path = write_config(dir, Json::parse(R"({"api_key": "kept", "other": 1})"));
  const std::string before = orvanta_test::read_file(path);
  SettingsForm form = load_settings_form(path);
  form.values["api_key"] = "changed";
  form.values["record_idle_seconds"] = "0";
  const FormSave refused = save_settings_form(form);
  EXPECT_FALSE(refused.saved);
  ASSERT_EQ(refused.problems.size(), 1u);
  EXPECT_EQ(refused.problems[0].field, "record_idle_seconds");
  EXPECT_EQ(refused.problems[0].message, "must be above 0");
  EXPECT_EQ(orvanta_test::read_file(path), before);
}

TEST(SettingsForm, AFileThatCannotBeWrittenIsSaidAndNothingIsLeftBehind) {
  TempDir dir;
  SettingsForm form = load_settings_form(dir.path() / "missing folder" / "config.json");
  const FormSave failed = save_settings_form(form);
  EXPECT_FALSE(failed.saved);
  EXPECT_NE(failed.error, "");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing folder"));
}

TEST(SettingsForm, TheAgentStartsAgainOnlyWhenASettingItReadsChanges) {
  struct Case {
    const char* field;
    const char* text;
    bool restart;
  };
  const Case cases[] = {
      {"", "", false},                     // saved unchanged
      {"min_motion_area", "5000", false},  // the same value typed again
      {"max_clip_seconds", "30", false},   // 30 and 30.0 are one value
      {"pc_id", "hall", true},
      {"min_motion_area", "7000", true},
      {"verify_tls", "false", true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.field) + " = " + test.text);
    TempDir dir;
    const std::filesystem::path path = write_config(dir, orvanta::default_config());
    SettingsForm form = load_settings_form(path);
    if (*test.field) form.values[test.field] = test.text;
    const FormSave saved = save_settings_form(form);
    ASSERT_TRUE(saved.saved);
    EXPECT_EQ(saved.restart_needed, test.restart);
  }
  // Members the agent does not read are no reason.
  EXPECT_FALSE(restart_needed(Json::parse(R"({"note": 1})"), Json::parse(R"({"note": 2})")));
}

TEST(SettingsForm, ANetworkCamerasLoginGoesIntoItsAddressAndBack) {
  struct Case {
    const char* url;
    CameraAddress camera;
  };
  const Case cases[] = {
      {"rtsp://viewer:pa%40ss%3Aword@camera:554/live?x=1", {"rtsp://camera:554/live?x=1", "viewer", "pa@ss:word"}},
      {"http://viewer@camera/mjpeg", {"http://camera/mjpeg", "viewer", ""}},
      {"rtsp://camera/stream@2", {"rtsp://camera/stream@2", "", ""}},
      {"/home/me/hall.mp4", {"/home/me/hall.mp4", "", ""}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.url);
    const CameraAddress split = split_camera_url(test.url);
    EXPECT_EQ(split.address, test.camera.address);
    EXPECT_EQ(split.user, test.camera.user);
    EXPECT_EQ(split.password, test.camera.password);
    EXPECT_EQ(camera_url_with_login(split), test.url);
  }
  EXPECT_EQ(camera_url_with_login({"/home/me/hall.mp4", "viewer", ""}), std::nullopt);
}

TEST(SettingsForm, TheFirstStartAsksForAnUploadServiceUntilOneIsSet) {
  struct Case {
    const char* file;  // nullptr: no file
    bool unset;
  };
  const Case cases[] = {
      {nullptr, true},
      {"{\"upload_url\": \"https://upload.example/api/upload.php\"}", true},
      {"{\"upload_url\": \"  \"}", true},
      {"{\"api_key\": \"k\"}", true},
      {"{not json", true},
      {"{\"upload_url\": \"https://clips.test/api/upload.php\"}", false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.file ? test.file : "no file");
    TempDir dir;
    const std::filesystem::path path = dir.path() / "config.json";
    if (test.file) orvanta_test::write_file(path, test.file);
    EXPECT_EQ(upload_service_unset(path), test.unset);
  }
}

TEST(SettingsForm, CamerasAreOfferedByNameWithTheConfiguredOneAlways) {
  const std::vector<orvanta::ListedCamera> listed = {{0, "Integrated Webcam"}, {2, ""}};
  struct Case {
    std::vector<orvanta::ListedCamera> listed;
    int configured;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {listed, 0, {"Camera 0: Integrated Webcam", "Camera 2"}},
      {listed, 1, {"Camera 0: Integrated Webcam", "Camera 1", "Camera 2"}},
      {listed, 5, {"Camera 0: Integrated Webcam", "Camera 2", "Camera 5"}},
      {{}, 0, {"Camera 0"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.configured);
    std::vector<std::string> texts;
    std::vector<int> indexes;
    for (const CameraChoice& choice : camera_choices(test.listed, test.configured)) {
      texts.push_back(choice.text);
      indexes.push_back(choice.index);
    }
    EXPECT_EQ(texts, test.texts);
    EXPECT_TRUE(std::is_sorted(indexes.begin(), indexes.end()));
  }
}

TEST(SettingsForm, ActiveHoursReadAsSpansAndAreWrittenAsTheAgentReadsThem) {
  TempDir dir;
  const Json hours = Json::parse(
      R"([{"days": "Mon-Fri", "from": "18:00", "to": "08:00"}, {"days": "Sat-Sun", "from": "00:00", "to": "24:00"}])");
  const std::filesystem::path path = write_config(dir, Json{{"active_hours", hours}});
  SettingsForm form = load_settings_form(path);
  EXPECT_EQ(form.values["active_hours"], "Mon-Fri 18:00-08:00; Sat-Sun 00:00-24:00");

  for (const char* wrong : {"Mon-Fri 6pm-8am", "weekdays", "Mo-Fr 18:00-08:00", "Mon 18:00-25:00"}) {
    form.values["active_hours"] = wrong;
    EXPECT_EQ(problem_of(form, "active_hours"), "must be like Mon-Fri 18:00-08:00; Sat-Sun 00:00-24:00") << wrong;
  }
  form.values["active_hours"] = " Sat,Sun 09:00-17:30 ";
  ASSERT_TRUE(save_settings_form(form).saved);
  EXPECT_EQ(read_config(path)["active_hours"], Json::parse(R"([{"days": "Sat,Sun", "from": "09:00", "to": "17:30"}])"));

  form = load_settings_form(path);
  form.values["active_hours"] = "";
  ASSERT_TRUE(save_settings_form(form).saved);
  EXPECT_FALSE(read_config(path).contains("active_hours")) << "empty: always active";
}

TEST(SettingsForm, FieldsComeFromTheTableOnTheirPages) {
  for (const FormField& field : settings_form_fields()) {
    SCOPED_TRACE(field.name);
    const bool login = field.name == CAMERA_USER_FIELD || field.name == CAMERA_PASSWORD_FIELD;
    EXPECT_EQ(field.setting == nullptr, login);
    if (field.setting) {
      EXPECT_EQ(field.setting->name, field.name);
    }
  }
  EXPECT_EQ(find_form_field("api_key")->input, FieldInput::secret);
  EXPECT_EQ(find_form_field("delete_after_upload")->page, FormPage::clips);
  EXPECT_EQ(find_form_field("ffmpeg_path"), nullptr);
}

}  // namespace
}  // namespace orvanta_tray
