// Every setting of the agent, declared once: its name, its kind, its default,
// the values it can work with, whether the first start writes it to a new
// settings file, and what it means. The defaults file, the rules for the
// values, the defaults of the task's settings, the set-up check's report and
// the settings table of the user's documentation are all made from this table.
//
// The settings a new file lists keep their order and their bytes, so that a
// file written by any version reads the same. A setting added later is
// optional: it is not written, and a file without it works as before.
#pragma once

#include <climits>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "json.h"

namespace orvanta {

// How the agent reads a setting's value (json.h's conversions).
enum class SettingKind {
  text,          // a text unchanged, any other value in its textual form
  truth_value,   // false, null, 0, "", [] and {} are false, the rest true
  whole_number,  // a whole number, a real cut toward zero, a text holding one
  real,          // a number, or a text holding one
};

// A setting's default, of its kind: a text, a truth value, a whole number or
// a real; none for an optional setting, whose absence has a meaning of its own.
using SettingDefault = std::variant<std::monostate, std::string_view, bool, long long, double>;

// The numbers a whole-number setting can work with, lowest to highest; a real
// must be above `lowest`.
struct SettingRange {
  double lowest = -std::numeric_limits<double>::infinity();
  double highest = std::numeric_limits<double>::infinity();
};

struct SettingDeclaration {
  std::string_view name;
  SettingKind kind = SettingKind::text;
  SettingDefault default_value;
  bool written = false;  // listed, in the table's order, in the file the first start writes
  SettingRange range;
  // What its value must be, as the line that refuses another says it; empty
  // when any value works.
  std::string_view must_be;
  // A value under a second works but is surely a mistake, and is warned of
  // (the spans of time a clip is cut by).
  bool warn_under_a_second = false;
  // One line for the user (Markdown), the settings table's "meaning".
  std::string_view description;
};

// The reserved .example name never resolves, so an agent that nobody has set
// up sends no video anywhere.
inline constexpr const char* DEFAULT_UPLOAD_URL = "https://upload.example/api/upload.php";

// What the api_key is until the user sets the key of their upload service.
inline constexpr const char* DEFAULT_API_KEY = "SET_A_KEY";

// A network camera's address (or a video file), watched in place of
// camera_index when set: an optional setting.
inline constexpr const char* CAMERA_URL_SETTING = "camera_url";

// What a camera_url may begin with, compared without regard to case: any
// other scheme (concat:, subfile:, pipe:, ...) would have the camera's
// library read something that is no camera. A text without a scheme is a
// file's path; a single letter before the colon is a Windows drive.
inline constexpr std::string_view CAMERA_URL_SCHEMES[] = {"file",  "http", "https", "rtsp",
                                                          "rtsps", "rtmp", "udp",   "tcp"};

// The optional settings of the motion decision: each is left out of a new
// settings file, and its absence keeps the decision as it always was.
inline constexpr const char* PRE_RECORD_SECONDS_SETTING = "pre_record_seconds";
inline constexpr const char* MIN_MOTION_FRAMES_SETTING = "min_motion_frames";
inline constexpr const char* IGNORE_LIGHT_CHANGES_SETTING = "ignore_light_changes";
inline constexpr const char* LIGHT_CHANGE_SHARE_SETTING = "light_change_share";
inline constexpr const char* MOTION_MASK_SETTING = "motion_mask";
inline constexpr const char* MOTION_ZONES_SETTING = "motion_zones";

// The hours of the week in which the agent monitors, a list of spans with
// rules of their own (schedule.h): an optional setting that a form shows and
// keeps as its JSON text.
inline constexpr const char* ACTIVE_HOURS_SETTING = "active_hours";

// A setting of each kind that the first start writes, and an optional text.
constexpr SettingDeclaration text_setting(std::string_view name, std::string_view default_text,
                                          std::string_view description) {
  return {name, SettingKind::text, default_text, true, SettingRange{}, "", false, description};
}
constexpr SettingDeclaration truth_setting(std::string_view name, bool default_truth, std::string_view description) {
  return {name, SettingKind::truth_value, default_truth, true, SettingRange{}, "", false, description};
}
constexpr SettingDeclaration whole_number_setting(std::string_view name, long long default_number, SettingRange range,
                                                  std::string_view must_be, std::string_view description) {
  return {name, SettingKind::whole_number, default_number, true, range, must_be, false, description};
}
constexpr SettingDeclaration seconds_setting(std::string_view name, double default_seconds,
                                             std::string_view description) {
  return {name,
          SettingKind::real,
          default_seconds,
          true,
          SettingRange{0, std::numeric_limits<double>::infinity()},
          "above 0",
          true,
          description};
}
constexpr SettingDeclaration optional_text_setting(std::string_view name, std::string_view must_be,
                                                   std::string_view description) {
  return {name, SettingKind::text, std::monostate{}, false, SettingRange{}, must_be, false, description};
}

// Optional settings with a default that their absence stands for.
constexpr SettingDeclaration optional_truth_setting(std::string_view name, bool absent_truth,
                                                    std::string_view description) {
  return {name, SettingKind::truth_value, absent_truth, false, SettingRange{}, "", false, description};
}
constexpr SettingDeclaration optional_whole_number_setting(std::string_view name, SettingRange range,
                                                           std::string_view must_be, std::string_view description) {
  return {name, SettingKind::whole_number, std::monostate{}, false, range, must_be, false, description};
}
// The same for optional settings whose absence stands for a value of their
// kind, which the task's settings start at.
constexpr SettingDeclaration optional_whole_number_setting(std::string_view name, long long when_absent,
                                                           SettingRange range, std::string_view must_be,
                                                           std::string_view description) {
  return {name, SettingKind::whole_number, when_absent, false, range, must_be, false, description};
}
// A real above range.lowest and at most range.highest.
constexpr SettingDeclaration optional_real_setting(std::string_view name, double when_absent, SettingRange range,
                                                   std::string_view must_be, std::string_view description) {
  return {name, SettingKind::real, when_absent, false, range, must_be, false, description};
}

inline constexpr SettingDeclaration SETTINGS[] = {
    text_setting("pc_id", "office_pc_1",
                 "name of this computer in clip names and uploads; when empty (or `false`, `null`, `0`) the "
                 "computer's network name is used"),
    text_setting("upload_url", DEFAULT_UPLOAD_URL,
                 "where finished clips are posted. **Set this to your upload service**: the default name never "
                 "resolves, so an agent nobody set up sends no video anywhere"),
    text_setting("api_key", DEFAULT_API_KEY,
                 "key sent with every upload; replace it with your service's key. It is written to no log line"),
    truth_setting("verify_tls", true, "check the upload server's TLS certificate and host name"),
    whole_number_setting("camera_index", 0, {0, INT_MAX}, "0 to 2147483647", "which camera to open (0 is the first)"),
    optional_text_setting(
        CAMERA_URL_SETTING, "a file path or a file:, http:, https:, rtsp:, rtsps:, rtmp:, udp: or tcp: address",
        "a network camera (`rtsp://user:password@camera/stream`, an HTTP MJPEG stream) or a video file, watched in "
        "place of `camera_index` when set to a text that is not empty; a video file plays at its own frame rate, as "
        "a camera would deliver it, and starts again at its end. A network camera is read with FFmpeg (at whatever "
        "size it sends, also when that changes), a video file with OpenCV's FFmpeg back end; either gives up on a "
        "stream that sends nothing for 5 s, so a dead stream is seen as a camera that delivers no frames. The "
        "certificate of an `https:` or `rtsps:` camera is not checked. "
        "The log, the window and the status file show it with its user name and password as `***`. Only a file "
        "path or a `file:`, `http(s):`, `rtsp(s):`, `rtmp:`, `udp:` or `tcp:` address is taken. Not written to a "
        "new `config.json`: add it yourself"),
    whole_number_setting("frame_width", 640, {1, INT_MAX}, "1 to 2147483647",
                         "capture width asked of the camera, in pixels"),
    whole_number_setting("frame_height", 480, {1, INT_MAX}, "1 to 2147483647",
                         "capture height asked of the camera, in pixels"),
    whole_number_setting("fps", 10, {1, INT_MAX}, "1 to 2147483647",
                         "frame rate asked of the camera, and the frame rate stamped on clips"),
    // Any area a 64-bit number holds works.
    whole_number_setting("min_motion_area", 5000, {0, 9.3e18}, "0 or more",
                         "changed area, in square pixels, at which a frame counts as motion; raise it if leaves or "
                         "light flicker start clips, lower it for small movements"),
    seconds_setting("record_idle_seconds", 8.0, "a clip ends after this many seconds without motion"),
    seconds_setting("max_clip_seconds", 30.0,
                    "a clip ends when it has run this long; if motion goes on, the next clip starts right away"),
    truth_setting("delete_after_upload", true, "delete the local file once the service has accepted it"),
    truth_setting("transcode_for_browser", true, "convert clips to H.264 with ffmpeg before upload"),
    text_setting("ffmpeg_path", "",
                 "the ffmpeg program, or a folder that holds it; empty means \"look beside the agent, then on "
                 "PATH\""),
    optional_truth_setting(
        "resend_failed_clips", false,
        "send again, on its own, a clip whose upload failed for a reason that passes (no connection, a time "
        "limit, a TLS failure, a busy service: 408, 429, 502, 503, 504, or another 5xx without the service's own "
        "`\"ok\"`), after a wait that grows from 30 s to 30 minutes; "
        "and send at start the clips an earlier run left. A clip the service refused is offered again once "
        "after a start with other settings. When off, failed clips wait in `clips/` for \"Send waiting clips\""),
    optional_whole_number_setting(
        "min_free_disk_mb", {0, 9.0e15}, "0 or more",
        "free space, in MB, below which no new clip is recorded; not set: 1024 MB or 5 % of the disk, whichever "
        "is smaller; 0: no floor"),
    optional_whole_number_setting(
        "max_waiting_mb", {1, 9.0e15}, "1 or more",
        "when the clips waiting to be sent take more than this many MB, the oldest one is deleted, so that the "
        "newest events are kept; not set: no cap"),
    optional_whole_number_setting(
        PRE_RECORD_SECONDS_SETTING, 0, {0, 10}, "0 to 10",
        "seconds of picture kept from before motion began, with which a clip starts, so that it shows what came in; "
        "kept in memory, each frame coded as a picture of its own (at 1280x720 and 10 fps some 0.2 to 3 MB a "
        "second, by the scene's detail). The clip's "
        "`max_clip_seconds` counts from its first frame. Not written to a new `config.json`"),
    optional_whole_number_setting(
        MIN_MOTION_FRAMES_SETTING, 1, {1, 30}, "1 to 30",
        "how many frames in a row must reach `min_motion_area` before a clip starts, so that a single flash (a "
        "camera's exposure jump, an insect at the lens) records nothing; with `pre_record_seconds` the clip still "
        "starts before the first of them. Not written to a new `config.json`"),
    optional_truth_setting(
        IGNORE_LIGHT_CHANGES_SETTING, false,
        "when more than `light_change_share` of the watched picture changes in one frame, take it for a change of "
        "light (a lamp switched, the sun behind a cloud): no clip starts for it, the background is taken again from "
        "the new picture and the log says \"Light changed; background taken again.\". Not written to a new "
        "`config.json`"),
    optional_real_setting(LIGHT_CHANGE_SHARE_SETTING, 0.6, {0, 1}, "above 0 and at most 1",
                          "the share of the watched picture (0.6 is 60 %) that `ignore_light_changes` takes for a "
                          "change of light. Not written to a new `config.json`"),
    optional_text_setting(
        MOTION_MASK_SETTING, "",
        "a black and white PNG or PGM picture of the camera's view, of any size (it is scaled to the frame): motion "
        "in its black parts is ignored, in its white parts watched; a path relative to the agent's folder is taken "
        "from there. The recording itself is not masked. A mask that cannot be read is logged and the whole picture "
        "watched. See [masks](#masks-watch-only-part-of-the-picture). Not written to a new `config.json`"),
    optional_text_setting(MOTION_ZONES_SETTING, "a list of [x, y, width, height] in fractions of the picture, 0 to 1",
                          "the only parts of the picture watched for motion, as rectangles in fractions of its width "
                          "and height: `[[0.0, 0.5, 1.0, 0.5]]` is the lower half. With `motion_mask` too, only what "
                          "both watch is watched. Not written to a new `config.json`"),
    {ACTIVE_HOURS_SETTING, SettingKind::text, std::monostate{}, false, SettingRange{},
     "a list of spans such as {\"days\": \"Mon-Fri\", \"from\": \"18:00\", \"to\": \"08:00\"}", false,
     "the hours of the week in which Orvanta monitors, in local time, as a list of spans such as "
     "`[{\"days\": \"Mon-Fri\", \"from\": \"18:00\", \"to\": \"08:00\"}, {\"days\": \"Sat-Sun\", \"from\": "
     "\"00:00\", \"to\": \"24:00\"}]`. Days are `Mon` to `Sun`, as a range (`Mon-Fri`), a list (`Sat,Sun`) or one "
     "day; a `to` before its `from` runs past midnight and belongs to the day it starts on. Outside the spans the "
     "camera is released and the status says paused; monitoring starts again at the next span. Not set (or "
     "`null`): always"},
};

// The values a person enters for a setting whose working range is far wider
// than any sensible one: the settings window takes only these and says so in
// its own words ("must be 0 to 99"), while the agent still works with any
// value of the setting's own range, so that a file written by hand keeps
// working.
struct EnteredRange {
  std::string_view name;
  SettingRange range;
  std::string_view must_be;
};
inline constexpr EnteredRange ENTERED_RANGES[] = {
    {"camera_index", {0, 99}, "0 to 99"},
};

// The declaration of the setting of that name. Used in a constant
// expression, as the defaults below are, a name that is no setting (or a
// default of another kind) fails the build.
constexpr const SettingDeclaration& declared_setting(std::string_view name) {
  for (const SettingDeclaration& setting : SETTINGS) {
    if (setting.name == name) return setting;
  }
  throw std::invalid_argument("no such setting");
}

// A setting's default, of its kind, known when the program is built.
consteval std::string_view text_default(std::string_view name) {
  return std::get<std::string_view>(declared_setting(name).default_value);
}
consteval bool truth_default(std::string_view name) { return std::get<bool>(declared_setting(name).default_value); }
consteval long long whole_number_default(std::string_view name) {
  return std::get<long long>(declared_setting(name).default_value);
}
consteval double real_default(std::string_view name) { return std::get<double>(declared_setting(name).default_value); }

// The declaration of the setting of that name, or nullptr when it is none.
const SettingDeclaration* find_setting(std::string_view name);

// The range a person enters for the setting, and the words that say it: the
// setting's ENTERED_RANGES entry, else its own range and must_be.
EnteredRange entered_range(const SettingDeclaration& setting);

// A setting's default as a value of the settings map (null for none).
Json default_json(const SettingDeclaration& setting);

// The settings table of the user's documentation, made from SETTINGS: a
// Markdown table "| setting | default | meaning |", one row a setting in the
// table's order, each line ended by "\n". A default is shown as the settings
// file writes it, an optional setting's as "not set".
std::string settings_table_markdown();

}  // namespace orvanta
