// orvanta_check [--cameras] [--upload] [FOLDER]: is this set-up right?
//
// Reads FOLDER/config.json (by default the one beside this program) the way
// the agent reads it and reports every problem at once, in plain words on
// standard output: the file itself, its members, its values, the clips
// folder, the camera, the encoder and, when asked, a test upload, all with
// the settings the agent would use. Values that work but are surely
// mistakes are warnings. The exit status is 0 when nothing is wrong and 1
// otherwise. It leaves nothing in the folder: the agent's own code runs on
// copies of its settings, the clips folder is tried with a file that is
// removed at once, and the test clip lives in a temporary folder of its own.
// Whatever it quotes from outside (names, values, a service's reply) has its
// control characters escaped, as the log has.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "agent_settings.h"
#include "camera.h"
#include "camera_list.h"
#include "clip_names.h"
#include "clip_writer.h"
#include "log.h"
#include "motion_rules.h"
#include "orvanta_names.h"
#include "platform.h"
#include "secrets.h"
#include "settings.h"
#include "settings_report.h"
#include "shared_state.h"
#include "text.h"
#include "tool_preamble.h"
#include "transcode.h"
#include "upload.h"

namespace {

constexpr int HIGHEST_CAMERA_LISTED = 9;
// A camera may hand out a few empty frames while it starts.
constexpr int FRAMES_TRIED = 10;

struct CheckOptions {
  bool list_cameras = false;
  bool test_upload = false;
  std::optional<std::filesystem::path> folder;
};

constexpr orvanta_tools::Tool TOOL = {"orvanta_check",
                                      "Usage: orvanta_check [--cameras] [--upload] [FOLDER]\n"
                                      "Checks the agent's set-up in FOLDER (default: this program's folder): its\n"
                                      "config.json, its camera and its encoder. --cameras lists which cameras 0 to 9\n"
                                      "open; --upload sends a one-second test clip to upload_url.\n"};

std::optional<CheckOptions> parse_options(const std::vector<std::string>& args) {
  CheckOptions options;
  for (const std::string& arg : args) {
    if (arg == "--cameras") {
      options.list_cameras = true;
    } else if (arg == "--upload") {
      options.test_upload = true;
    } else if (arg.rfind("--", 0) == 0 || options.folder) {
      return std::nullopt;
    } else {
      options.folder = platform::utf8_to_path(arg);
    }
  }
  return options;
}

// What the report says, and how many of its lines are problems.
struct Report {
  int problems = 0;
  void problem(const std::string& text) {
    ++problems;
    line("Problem: " + text);
  }
  void warning(const std::string& text) { line("Warning: " + text); }
  void line(const std::string& text) { std::cout << text << std::endl; }
};

// Whether a file can be made in `folder`: a file of a name of its own is
// made and removed at once. Gives why not.
std::optional<std::string> cannot_write_in(const std::filesystem::path& folder) {
  std::random_device random;
  for (;;) {
    const auto probe = folder / (".orvanta_check_" + std::to_string(random()));
    const std::error_code error = platform::create_new_file(probe);
    if (error == std::errc::file_exists) continue;
    if (error) return error.message();
    std::error_code ignored;
    std::filesystem::remove(probe, ignored);
    return std::nullopt;
  }
}

// Whether the agent can keep its clips in FOLDER/clips, and whether what is
// there can be sent.
void check_clips_folder(Report& report, const std::filesystem::path& folder) {
  const auto clips = folder / orvanta::names::CLIPS_FOLDER;
  const std::string shown = orvanta::escape_control_characters(platform::path_to_utf8(clips));
  std::error_code error;
  const auto status = std::filesystem::status(clips, error);
  if (!std::filesystem::exists(status)) {
    // The agent makes it at its start.
    if (const auto why = cannot_write_in(folder)) {
      report.problem("clips: the folder " + shown + " is missing and cannot be made (" + *why +
                     "); the agent would not start");
    }
    return;
  }
  if (!std::filesystem::is_directory(status)) {
    report.problem("clips: " + shown + " is a file, not a folder; the agent would not start until it is moved away");
    return;
  }
  if (const auto why = cannot_write_in(clips)) {
    report.problem("clips: the folder " + shown + " cannot be written (" + *why + "); the agent could record no clip");
  }
  std::vector<std::string> links;
  for (std::filesystem::directory_iterator entry(clips, error), end; !error && entry != end; entry.increment(error)) {
    std::error_code ignored;
    if (entry->is_symlink(ignored) && entry->path().extension() == ".mp4") {
      links.push_back(platform::path_to_utf8(entry->path().filename()));
    }
  }
  std::sort(links.begin(), links.end());
  for (const auto& link : links) {
    report.problem("clips: " + orvanta::quoted_value(link) +
                   " is a symbolic link; the agent and orvanta_resend never send what it points to");
  }
}

// What the camera delivers when opened as the agent opens it: the size of a
// real frame (the requested size is only a wish) and the rate it reports.
std::optional<std::string> camera_delivers(int index, int width, int height, int fps, bool& opened) {
  cv::VideoCapture camera;
  opened = false;
  try {
    camera.open(index, orvanta::camera_backend());
    if (!camera.isOpened()) return std::nullopt;
    opened = true;
    orvanta::request_capture_format(camera, width, height, fps);
    cv::Mat frame;
    for (int attempt = 0; attempt < FRAMES_TRIED && frame.empty(); ++attempt) camera.read(frame);
    if (frame.empty()) return std::nullopt;
    return std::to_string(frame.cols) + "x" + std::to_string(frame.rows) + " at " +
           orvanta::one_decimal(camera.get(cv::CAP_PROP_FPS)) + " fps";
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
}

// A network camera or a video file, opened as the agent opens it: the
// stream's first frame, or the reason it gives none.
void check_camera_url(Report& report, const orvanta::AgentSettings& settings) {
  std::string name = orvanta::camera_name(orvanta::camera_settings(settings));
  std::optional<orvanta::FrameSource> source = orvanta::open_camera(orvanta::camera_settings(settings));
  if (!source) {
    report.problem(name + " does not open");
    return;
  }
  cv::Mat frame;
  try {
    // A stream that gives no frame within its read time-out gives none.
    source->read(frame);
  } catch (const cv::Exception&) {
    frame.release();
  }
  source->release();
  if (frame.empty()) {
    report.problem(name + " opens but delivers no frame");
    return;
  }
  name[0] = 'C';
  report.line(name + ": delivers " + std::to_string(frame.cols) + "x" + std::to_string(frame.rows));
}

void check_camera(Report& report, const orvanta::AgentSettings& settings) {
  if (!settings.camera_url.empty()) {
    check_camera_url(report, settings);
    return;
  }
  bool opened = false;
  const auto delivered =
      camera_delivers(settings.camera_index, settings.frame_width, settings.frame_height, settings.fps, opened);
  const std::string name = "camera " + std::to_string(settings.camera_index);
  if (delivered) {
    report.line("Camera " + std::to_string(settings.camera_index) + ": delivers " + *delivered);
  } else if (opened) {
    report.problem(name + " opens but delivers no frame");
  } else {
    report.problem(name + " does not open; --cameras lists the cameras that do");
  }
}

void list_cameras(Report& report, const orvanta::AgentSettings* settings) {
  const int width = settings ? settings->frame_width : 640;
  const int height = settings ? settings->frame_height : 480;
  const int fps = settings ? settings->fps : 10;
  const std::vector<orvanta::ListedCamera> listed = orvanta::list_cameras();
  for (int index = 0; index <= HIGHEST_CAMERA_LISTED; ++index) {
    bool opened = false;
    const auto delivered = camera_delivers(index, width, height, fps, opened);
    // The name the system gives the camera, where it lists one.
    std::string name;
    for (const auto& camera : listed) {
      if (camera.index == index && !camera.name.empty())
        name = " (" + orvanta::escape_control_characters(camera.name) + ")";
    }
    report.line("Camera " + std::to_string(index) + name + ": " +
                (delivered ? "opens, delivers " + *delivered
                 : opened  ? "opens, delivers no frame"
                           : "does not open"));
  }
}

std::string percent(double share) { return std::to_string(static_cast<long long>(std::lround(share * 100.0))) + " %"; }

// Whether the settings file names this optional setting.
bool is_set(const orvanta::Json& config, const char* name) {
  return config.is_object() && config.contains(name) && !config.at(name).is_null();
}

// The rules of the motion decision that the file sets, each in one line, and
// the mask read as the agent reads it: one that cannot be read is a problem.
void report_motion_rules(Report& report, const orvanta::AgentSettings& settings, const orvanta::Json& config,
                         const std::filesystem::path& folder) {
  using namespace orvanta;
  if (is_set(config, PRE_RECORD_SECONDS_SETTING)) {
    report.line(settings.pre_record_seconds == 0
                    ? std::string("Motion: clips begin with the first frame of motion (pre_record_seconds 0)")
                    : "Motion: clips begin " + std::to_string(settings.pre_record_seconds) +
                          " s before their motion (pre_record_seconds)");
  }
  if (is_set(config, MIN_MOTION_FRAMES_SETTING)) {
    report.line("Motion: a clip starts after " + std::to_string(settings.min_motion_frames) +
                (settings.min_motion_frames == 1 ? " frame" : " frames in a row") + " with motion (min_motion_frames)");
  }
  if (settings.ignore_light_changes) {
    report.line("Motion: a change of more than " + percent(settings.light_change_share) +
                " of the watched picture at once is taken for light, not motion (ignore_light_changes)");
  } else if (is_set(config, LIGHT_CHANGE_SHARE_SETTING)) {
    report.warning(std::string(LIGHT_CHANGE_SHARE_SETTING) + " is set, but " + IGNORE_LIGHT_CHANGES_SETTING +
                   " is not true, so changes of light start clips as motion does");
  }
  std::optional<std::string> mask_problem;
  const MotionRules rules = motion_rules(settings, folder, mask_problem);
  if (mask_problem) report.problem(*mask_problem);
  if (rules.watched.everything()) return;
  // The share of a 640x480 frame, as fine as any camera's.
  const cv::Mat watched = watched_pixels(rules.watched, cv::Size(640, 480));
  const double share = static_cast<double>(cv::countNonZero(watched)) / static_cast<double>(watched.total());
  std::string what;
  if (!rules.watched.mask_picture.empty()) {
    what = "the mask " + escape_control_characters(settings.motion_mask) + ", " +
           std::to_string(rules.watched.mask_picture.cols) + "x" + std::to_string(rules.watched.mask_picture.rows);
  }
  if (!rules.watched.zones.empty()) {
    const std::size_t zones = rules.watched.zones.size();
    what += (what.empty() ? "" : " and ") + std::to_string(zones) + (zones == 1 ? " zone" : " zones");
  }
  if (share == 0.0) {
    report.problem("motion: nothing of the picture is watched (" + what + "), so no clip is ever recorded");
  } else {
    report.line("Motion: " + percent(share) + " of the picture is watched (" + what + ")");
  }
}

// A folder of the check's own for the test clip and its transcoded copy.
std::filesystem::path make_scratch_folder() {
  std::random_device random;
  for (;;) {
    const auto folder = std::filesystem::temp_directory_path() / ("orvanta_check_" + std::to_string(random()));
    if (std::filesystem::create_directory(folder)) {
      // The encoder writes its copy here: no one else may put anything in its way.
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
      return folder;
    }
  }
}

// The test clip has at most this many frames: a second at any camera's
// rate, a fraction of one at rates far above.
constexpr int TEST_CLIP_FRAMES_AT_MOST = 240;

// One second of a square crossing a grey picture, written by the recorder's
// own writer. Gives why it could not be written.
std::optional<std::string> write_test_clip(const std::filesystem::path& path, const orvanta::AgentSettings& settings) {
  try {
    cv::VideoWriter writer = orvanta::build_writer(path, settings.frame_width, settings.frame_height, settings.fps);
    if (!writer.isOpened()) return "it could not be written with either codec";
    cv::Mat frame(settings.frame_height, settings.frame_width, CV_8UC3);
    const int side = std::max(1, std::min(settings.frame_width, settings.frame_height) / 4);
    const int frames = std::min(settings.fps, TEST_CLIP_FRAMES_AT_MOST);
    for (int i = 0; i < frames; ++i) {
      frame.setTo(cv::Scalar(80, 80, 80));
      const int x = static_cast<int>(static_cast<long long>(settings.frame_width - side) * i / std::max(1, frames - 1));
      cv::rectangle(frame, cv::Rect(x, (settings.frame_height - side) / 2, side, side), cv::Scalar(60, 160, 220),
                    cv::FILLED);
      cv::putText(frame, "Orvanta check", cv::Point(10, 30), cv::FONT_HERSHEY_SIMPLEX, 0.8, cv::Scalar(255, 255, 255));
      writer.write(frame);
    }
    writer.release();
  } catch (const std::exception& error) {
    // A frame size that a camera would only be asked for may be too large to draw.
    return "it could not be drawn at " + std::to_string(settings.frame_width) + "x" +
           std::to_string(settings.frame_height) + ": " + orvanta::quoted_value(orvanta::describe_error(error));
  }
  return std::nullopt;
}

// `shown_url` is the address as it may be shown, its secrets hidden.
void describe_upload(Report& report, const orvanta::UploadResult& result, const std::string& clip_name,
                     const std::string& shown_url) {
  using orvanta::UploadOutcome;
  const std::string reply = std::to_string(result.status) +
                            (result.reply.empty() ? "" : " " + orvanta::escape_control_characters(result.reply));
  const std::string error = orvanta::escape_control_characters(result.error);
  switch (result.outcome) {
    case UploadOutcome::accepted:
      report.line("Upload: the test clip " + clip_name + " was accepted (" + reply + ")");
      return;
    case UploadOutcome::refused: {
      std::string hint;
      if (result.status == 401 || result.status == 403) hint = "; is api_key the service's key?";
      if (result.status == 404) hint = "; is the path of upload_url right?";
      report.problem("upload: the service refused the test clip (" + reply + ")" + hint);
      return;
    }
    case UploadOutcome::wrong_address:
      report.problem("upload: nothing answers at upload_url " + shown_url + " (" + error + ")");
      return;
    case UploadOutcome::tls:
      report.problem("upload: the secure connection to " + shown_url + " failed (" + error + ")");
      return;
    case UploadOutcome::time_out:
      report.problem("upload: " + shown_url + " did not answer in time (" + error + ")");
      return;
    case UploadOutcome::no_file:
    case UploadOutcome::failed:
      report.problem("upload: the test clip could not be sent (" + error + ")");
      return;
  }
}

// The test clip goes the road of a recorded clip: transcoded when an encoder
// is found, then posted by the upload stage; it is never left behind.
void check_upload(Report& report, const orvanta::AgentSettings& settings, const orvanta::TranscodeChoice& transcoding) {
  std::filesystem::path scratch;
  try {
    scratch = make_scratch_folder();
  } catch (const std::exception& error) {
    report.problem("upload: no folder for the test clip (" + orvanta::describe_error(error) + ")");
    return;
  }
  const auto clip = orvanta::compose_clip_path(scratch, settings.pc_id + "_check", std::chrono::system_clock::now());
  if (const auto why = write_test_clip(clip, settings)) {
    report.problem("upload: the test clip could not be made: " + *why);
  } else {
    const auto to_send = orvanta::transcode_to_h264(clip, transcoding);
    orvanta::UploadTarget target = orvanta::upload_target(settings);
    target.delete_after_upload = false;
    const auto result = orvanta::upload_clip(to_send, target);
    describe_upload(report, result, platform::path_to_utf8(to_send.filename()),
                    orvanta::url_for_log(settings.upload_url, settings.api_key));
  }
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
}

int run_check(const std::vector<std::string>& args) {
  if (const auto answered = orvanta_tools::answer_version_or_help(TOOL, args)) return *answered;
  const auto options = parse_options(args);
  if (!options) return orvanta_tools::refuse_command_line(TOOL);
  // OpenCV's worker pool costs more than it saves on this work; its warnings
  // about cameras that do not open would only repeat the report.
  cv::setNumThreads(1);
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  // The stages log as they do in the agent; the check says what happened itself.
  orvanta::set_log_sink([](const std::string&) {});

  std::filesystem::path folder;
  try {
    folder = options->folder ? std::filesystem::weakly_canonical(std::filesystem::absolute(*options->folder))
                             : orvanta::get_base_dir();
  } catch (const std::exception& error) {
    std::cerr << "orvanta_check: cannot tell the folder: " << error.what() << std::endl;
    return 2;
  }
  const auto config_file = folder / orvanta::names::CONFIG_FILE;

  Report report;
  report.line("Checking " + orvanta::escape_control_characters(platform::path_to_utf8(config_file)));
  const auto settings_report = orvanta_check::check_settings_file(config_file);
  for (const auto& problem : settings_report.problems) report.problem(problem);
  for (const auto& warning : settings_report.warnings) report.warning(warning);
  check_clips_folder(report, folder);

  // The agent's state, as start-up would set it, for the stages the check runs.
  orvanta::BASE_DIR = folder;
  orvanta::CLIPS_DIR = folder / orvanta::names::CLIPS_FOLDER;
  orvanta::CONFIG = settings_report.config;
  orvanta::FFMPEG_PATH = orvanta::find_ffmpeg(orvanta::configured_ffmpeg_path(orvanta::CONFIG),
                                              orvanta::transcoding_wanted(orvanta::CONFIG), orvanta::BASE_DIR);

  std::optional<orvanta::AgentSettings> settings;
  try {
    settings = orvanta::read_agent_settings(orvanta::CONFIG);
  } catch (const std::exception&) {
    report.line("Camera: not tried, since the agent would not start with these settings");
  }
  if (settings) report_motion_rules(report, *settings, orvanta::CONFIG, folder);
  if (settings) check_camera(report, *settings);
  if (options->list_cameras) list_cameras(report, settings ? &*settings : nullptr);

  const bool transcoding = orvanta::transcoding_wanted(orvanta::CONFIG);
  if (const auto problem = orvanta::ffmpeg_path_problem(orvanta::configured_ffmpeg_path(orvanta::CONFIG));
      problem && transcoding) {
    report.problem("ffmpeg_path: " + orvanta::quoted_value(*problem) + "; the agent looks for ffmpeg elsewhere");
  }
  if (orvanta::FFMPEG_PATH) {
    report.line("Encoder: " + orvanta::escape_control_characters(platform::path_to_utf8(*orvanta::FFMPEG_PATH)));
  } else if (transcoding) {
    report.problem(
        "encoder: none found, so clips go out as recorded and may not play in browsers; install ffmpeg, put it "
        "beside the agent or set ffmpeg_path");
  } else {
    report.line("Encoder: none found; transcoding is off, so clips go out as recorded");
  }

  if (options->test_upload) {
    if (!settings) {
      report.problem("upload: not tried, since the agent would not start with these settings");
    } else if (settings->upload_url == orvanta::DEFAULT_UPLOAD_URL) {
      // The default names no service: the answer is known without asking.
      report.problem("upload: not tried, since upload_url is still the default");
    } else {
      check_upload(report, *settings, orvanta::TranscodeChoice{orvanta::FFMPEG_PATH, transcoding});
    }
  }

  if (report.problems == 0) {
    report.line("No problems found.");
  } else {
    report.line(std::to_string(report.problems) + (report.problems == 1 ? " problem" : " problems") + " found.");
  }
  return report.problems == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return platform::run_console_program(argc, argv, run_check); }
