// The monitoring task's settings read from the map: the conversions, the
// computer's name for an empty pc_id, and settings files as a user may write
// them, through the real loader.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "agent_settings.h"
#include "platform.h"
#include "settings.h"
#include "test_support.h"

using namespace orvanta;
using orvanta_test::LogCapture;
using orvanta_test::TempDir;

TEST(TaskSettings, ConversionsAndTheComputerNameFallback) {
  const std::string host = platform::computer_name().empty() ? "pc" : platform::computer_name();
  struct Case {
    Json pc_id;
    std::string expected;
  };
  for (const auto& c :
       {Case{"", host}, Case{nullptr, host}, Case{false, host}, Case{0, host}, Case{42, "42"}, Case{"desk", "desk"}}) {
    Json config = default_config();
    config["pc_id"] = c.pc_id;
    EXPECT_EQ(read_agent_settings(config).pc_id, c.expected) << c.pc_id.dump();
  }

  Json config = default_config();
  config["fps"] = "12.9";
  EXPECT_THROW(read_agent_settings(config), std::invalid_argument);
  config["fps"] = " 12 ";
  config["verify_tls"] = "false";
  config["record_idle_seconds"] = "2.5";
  const AgentSettings settings = read_agent_settings(config);
  EXPECT_EQ(settings.fps, 12);
  EXPECT_TRUE(settings.verify_tls);
  EXPECT_EQ(settings.record_idle_seconds, 2.5);
}

// Settings files as a user may write them, through the real loader and the
// task's own reading: what cannot be converted or cannot work is refused with
// the one line that names it; what can work, works; what works but is surely
// a mistake is warned of in the log.
TEST(TaskSettings, FilesThroughTheLoaderAndTheTaskStart) {
  const std::string long_pc_id = std::string(250, 'p') +
                                 "\xC3\xA9"
                                 "end";
  const std::string many_clips = ", under a second: a few seconds of motion make many short clips";
  const std::string camera_must_be =
      ", but must be a file path or a file:, http:, https:, rtsp:, rtsps:, rtmp:, udp: or tcp: address";
  struct Case {
    const char* what;
    std::string file;
    std::string refusal;  // empty: the task starts
    std::vector<std::string> warnings = {};
  };
  const std::vector<Case> cases = {
      {"fps 0", R"({"fps": 0})", "setting 'fps' is 0, but must be 1 to 2147483647"},
      {"fps 0.5 reads as 0", R"({"fps": 0.5})", "setting 'fps' is 0.5, but must be 1 to 2147483647"},
      {"fps past 32 bits", R"({"fps": 2147483648})", "setting 'fps' is 2147483648, but must be 1 to 2147483647"},
      {"fps of a megabyte of text", "{\"fps\": \"" + std::string(1000000, '9') + "x\"}",
       "setting 'fps' is not a whole number: " + std::string(200, '9') + "..."},
      {"fps with a line break", R"({"fps": "5\n[Orvanta] Agent stopped."})",
       "setting 'fps' is not a whole number: 5\\n[Orvanta] Agent stopped."},
      {"frame width 0", R"({"frame_width": 0})", "setting 'frame_width' is 0, but must be 1 to 2147483647"},
      {"frame height below 0", R"({"frame_height": -480})",
       "setting 'frame_height' is -480, but must be 1 to 2147483647"},
      {"idle 0", R"({"record_idle_seconds": 0})", "setting 'record_idle_seconds' is 0, but must be above 0"},
      {"clip length below 0", R"({"max_clip_seconds": -1.5})",
       "setting 'max_clip_seconds' is -1.5, but must be above 0"},
      {"camera -1", R"({"camera_index": -1})", "setting 'camera_index' is -1, but must be 0 to 2147483647"},
      {"motion area -1", R"({"min_motion_area": -1})", "setting 'min_motion_area' is -1, but must be 0 or more"},
      {"nan", R"({"record_idle_seconds": "nan"})", "setting 'record_idle_seconds' is not a number: nan"},
      {"infinity", R"({"max_clip_seconds": "infinity"})", "setting 'max_clip_seconds' is not a number: infinity"},
      {"+-3", R"({"fps": "+-3"})", "setting 'fps' is not a whole number: +-3"},
      {"64-bit motion area", R"({"min_motion_area": 3000000000})", ""},
      // OpenCV's writer takes rates far above a camera's; the size is only
      // asked of the camera, which gives what it has.
      {"rates and sizes that work", R"({"fps": 65535, "frame_width": 100000, "frame_height": 2147483647})", ""},
      {"the edges of every range", R"({"fps": 2147483647, "frame_width": 1, "frame_height": 1, "camera_index": 0,
           "min_motion_area": 0, "record_idle_seconds": 1, "max_clip_seconds": "1.0"})",
       ""},
      {"seconds under one are warned of",
       R"({"record_idle_seconds": 0.001, "max_clip_seconds": " 0.5 "})",
       "",
       {"[Orvanta] WARNING: setting 'record_idle_seconds' is 0.001" + many_clips,
        "[Orvanta] WARNING: setting 'max_clip_seconds' is  0.5 " + many_clips}},
      {"a deep file gives the defaults", "{\"x\": " + std::string(5000, '[') + std::string(5000, ']') + "}", ""},
      {"a long pc_id", "{\"pc_id\": \"" + long_pc_id + "\"}", ""},
      // A camera_url is read by the camera's library, which knows schemes that
      // read other files or programs; a camera's are let through, any case.
      {"camera_url concat:", R"({"camera_url": "concat:a.mp4|b.mp4"})",
       "setting 'camera_url' is concat:a.mp4|b.mp4" + camera_must_be},
      {"camera_url subfile, with its options", R"({"camera_url": " subfile,,start,0,end,9,,:/etc/passwd"})",
       "setting 'camera_url' is subfile,,start,0,end,9,,:/etc/passwd" + camera_must_be},
      {"camera_url PIPE: in capitals", R"({"camera_url": "PIPE:0"})",
       "setting 'camera_url' is PIPE:0" + camera_must_be},
      {"camera_url ftp: with its password hidden", R"({"camera_url": "ftp://cam:s3cret@camera.lan/a.mp4"})",
       "setting 'camera_url' is ftp://***@camera.lan/a.mp4" + camera_must_be},
      {"camera_url of a camera's schemes and paths", R"({"camera_url": "RTSP://cam:pw@camera.lan/stream"})", ""},
      {"camera_url https", R"({"camera_url": "https://camera.lan/mjpeg"})", ""},
      {"camera_url udp", R"({"camera_url": "udp://0.0.0.0:5000"})", ""},
      {"camera_url file:", R"({"camera_url": "File:videos/a.mp4"})", ""},
      {"camera_url a Windows path", R"({"camera_url": "C:\videos\a.mp4"})", ""},
      {"camera_url a path with a colon", R"({"camera_url": "/videos/10:30.mp4"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    orvanta_test::write_file(dir.path() / "config.json", c.file);
    LogCapture log;
    const Json config = load_config(dir.path());
    auto lines = log.lines();
    if (!lines.empty() && lines.front().rfind("[Orvanta] Loaded config from ", 0) == 0) lines.erase(lines.begin());
    if (lines.size() == 1 && lines.front().rfind("[Orvanta] Failed to load config.json", 0) == 0) lines.clear();
    EXPECT_EQ(lines, c.warnings);
    EXPECT_EQ(agent_setting_warnings(config).size(), c.warnings.size());
    if (c.refusal.empty()) {
      EXPECT_TRUE(agent_setting_problems(config).empty());
      EXPECT_NO_THROW(read_agent_settings(config));
      continue;
    }
    EXPECT_EQ(agent_setting_problems(config), std::vector<std::string>{c.refusal});
    try {
      read_agent_settings(config);
      ADD_FAILURE() << "the task started";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), c.refusal);
    }
  }

  Json config = default_config();
  config["min_motion_area"] = 3000000000LL;
  config["pc_id"] = long_pc_id;
  const AgentSettings settings = read_agent_settings(config);
  EXPECT_EQ(settings.min_motion_area, 3000000000LL);
  EXPECT_EQ(settings.pc_id, long_pc_id) << "the upload keeps the whole pc_id";
  // Every problem is listed, in the table's order.
  config["fps"] = 0;
  config["max_clip_seconds"] = "never";
  EXPECT_EQ(agent_setting_problems(config),
            (std::vector<std::string>{"setting 'fps' is 0, but must be 1 to 2147483647",
                                      "setting 'max_clip_seconds' is not a number: never"}));
}

TEST(TaskSettings, TheUploadTargetCarriesTheFiveUploadSettings) {
  Json config = default_config();
  config["pc_id"] = "desk";
  config["upload_url"] = "https://clips.example/api/upload.php";
  config["api_key"] = "secret";
  config["verify_tls"] = false;
  config["delete_after_upload"] = 0;
  const UploadTarget target = upload_target(read_agent_settings(config));
  EXPECT_EQ(target.upload_url, "https://clips.example/api/upload.php");
  EXPECT_EQ(target.api_key, "secret");
  EXPECT_FALSE(target.verify_tls);
  EXPECT_FALSE(target.delete_after_upload);
  EXPECT_EQ(target.pc_id, "desk");
}

// The task's defaults are the settings table's: the defaults file reads as
// AgentSettings{}, and the camera it names is the capture stage's default.
TEST(TaskSettings, TheDefaultsFileReadsAsTheDefaultSettings) {
  EXPECT_EQ(read_agent_settings(default_config()), AgentSettings{});
  const CameraSettings declared = camera_settings(AgentSettings{});
  const CameraSettings capture_default;
  EXPECT_EQ(declared.index, capture_default.index);
  EXPECT_EQ(declared.width, capture_default.width);
  EXPECT_EQ(declared.height, capture_default.height);
  EXPECT_EQ(declared.fps, capture_default.fps);
}

// The optional rules of the motion decision: absent, each has the value that
// keeps the decision as it was, and none is written to a new file; present,
// each is read within its range and refused outside it with its own line.
TEST(TaskSettings, MotionRulesTheirRangesAndTheirAbsence) {
  const AgentSettings absent = read_agent_settings(default_config());
  EXPECT_EQ(absent.pre_record_seconds, 0);
  EXPECT_EQ(absent.min_motion_frames, 1);
  EXPECT_FALSE(absent.ignore_light_changes);
  EXPECT_EQ(absent.light_change_share, 0.6);
  EXPECT_EQ(absent.motion_mask, "");
  EXPECT_TRUE(absent.motion_zones.empty());
  EXPECT_EQ(default_config().size(), 14u);
  for (const char* name : {PRE_RECORD_SECONDS_SETTING, MIN_MOTION_FRAMES_SETTING, IGNORE_LIGHT_CHANGES_SETTING,
                           LIGHT_CHANGE_SHARE_SETTING, MOTION_MASK_SETTING, MOTION_ZONES_SETTING}) {
    EXPECT_FALSE(default_config().contains(name)) << name;
  }

  struct Case {
    const char* name;
    Json value;
    std::string refusal;  // empty: read
  };
  const std::vector<Case> cases = {
      {PRE_RECORD_SECONDS_SETTING, 0, ""},
      {PRE_RECORD_SECONDS_SETTING, 10, ""},
      {PRE_RECORD_SECONDS_SETTING, "2", ""},
      {PRE_RECORD_SECONDS_SETTING, 11, "setting 'pre_record_seconds' is 11, but must be 0 to 10"},
      {PRE_RECORD_SECONDS_SETTING, -1, "setting 'pre_record_seconds' is -1, but must be 0 to 10"},
      {PRE_RECORD_SECONDS_SETTING, "soon", "setting 'pre_record_seconds' is not a whole number: soon"},
      {MIN_MOTION_FRAMES_SETTING, 1, ""},
      {MIN_MOTION_FRAMES_SETTING, 30, ""},
      {MIN_MOTION_FRAMES_SETTING, 0, "setting 'min_motion_frames' is 0, but must be 1 to 30"},
      {MIN_MOTION_FRAMES_SETTING, 31, "setting 'min_motion_frames' is 31, but must be 1 to 30"},
      {LIGHT_CHANGE_SHARE_SETTING, 1, ""},
      {LIGHT_CHANGE_SHARE_SETTING, "0.05", ""},
      {LIGHT_CHANGE_SHARE_SETTING, 0, "setting 'light_change_share' is 0, but must be above 0 and at most 1"},
      {LIGHT_CHANGE_SHARE_SETTING, 1.5, "setting 'light_change_share' is 1.5, but must be above 0 and at most 1"},
      {MOTION_ZONES_SETTING, Json::parse("[[0.0, 0.5, 1.0, 0.5], [0, 0, 0.25, 0.25]]"), ""},
      {MOTION_ZONES_SETTING, nullptr, ""},
      {MOTION_ZONES_SETTING, Json::parse("[[0, 0, 1.5, 1]]"),
       "setting 'motion_zones' is [[0,0,1.5,1]], but must be a list of [x, y, width, height] in fractions of the "
       "picture, 0 to 1"},
      {MOTION_ZONES_SETTING, Json::parse("[[0.5, 0, 0.6, 1]]"),
       "setting 'motion_zones' is [[0.5,0,0.6,1]], but must be a list of [x, y, width, height] in fractions of the "
       "picture, 0 to 1"},
      {MOTION_ZONES_SETTING, Json::parse("[0, 0, 1, 1]"),
       "setting 'motion_zones' is [0,0,1,1], but must be a list of [x, y, width, height] in fractions of the "
       "picture, 0 to 1"},
      {MOTION_ZONES_SETTING, "lower half",
       "setting 'motion_zones' is lower half, but must be a list of [x, y, width, height] in fractions of the "
       "picture, 0 to 1"},
  };
  for (const Case& c : cases) {
    Json config = default_config();
    config[c.name] = c.value;
    const std::vector<std::string> problems = agent_setting_problems(config);
    if (c.refusal.empty()) {
      EXPECT_TRUE(problems.empty()) << c.name << " " << c.value.dump() << ": " << problems.front();
    } else {
      EXPECT_EQ(problems, std::vector<std::string>{c.refusal}) << c.name << " " << c.value.dump();
    }
  }

  Json config = default_config();
  config[PRE_RECORD_SECONDS_SETTING] = 2.9;  // a real is cut, as for every whole number
  config[MIN_MOTION_FRAMES_SETTING] = "3";
  config[IGNORE_LIGHT_CHANGES_SETTING] = true;
  config[LIGHT_CHANGE_SHARE_SETTING] = 0.8;
  config[MOTION_MASK_SETTING] = "  masks/door.png ";
  config[MOTION_ZONES_SETTING] = Json::parse("[[0.0, 0.5, 1.0, 0.5]]");
  const AgentSettings settings = read_agent_settings(config);
  EXPECT_EQ(settings.pre_record_seconds, 2);
  EXPECT_EQ(settings.min_motion_frames, 3);
  EXPECT_TRUE(settings.ignore_light_changes);
  EXPECT_EQ(settings.light_change_share, 0.8);
  EXPECT_EQ(settings.motion_mask, "masks/door.png");
  EXPECT_EQ(settings.motion_zones, (std::vector<ZoneFractions>{{0.0, 0.5, 1.0, 0.5}}));
  config[MOTION_MASK_SETTING] = false;
  EXPECT_EQ(read_agent_settings(config).motion_mask, "");
}
