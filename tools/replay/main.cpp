// orvanta_replay [--plot FILE.png] [--csv FILE] VIDEO [FOLDER]: the agent's own
// monitoring task run on the frames of a video file instead of a camera.
//
// FOLDER plays the agent's folder (its settings file, its clips folder; by
// default the folder that holds this program), and start-up is the agent's
// own, so a replay records, transcodes, uploads and logs exactly as the agent
// would. Time is taken from the frames' timestamps and the loop's pauses are
// skipped: a long recording replays in seconds, while clips still begin and
// end where they would live. At the end of the video the task stops as the
// agent stops: queued clips are handled, then "Agent stopped." is logged.
//
// The replay then ends with a summary line (the clips as start-end seconds,
// the peak motion area and its time) and, when asked, draws the motion area of
// every frame against min_motion_area and writes it as a table: the means of
// choosing min_motion_area on a recording of one's own room. The settings are
// the folder's, the motion rules among them; with a motion_mask or
// motion_zones the picture also shows the camera's view with what is
// watched and where each pass saw changes, so the mask can be tried on the
// room before the agent uses it. It holds the
// folder's agent lock while it runs, and refuses to start while an agent, a
// resend or another replay holds it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "agent_settings.h"
#include "log.h"
#include "motion_record.h"
#include "orvanta_names.h"
#include "platform.h"
#include "png_file.h"
#include "settings.h"
#include "shared_state.h"
#include "startup.h"
#include "task.h"
#include "text.h"
#include "tool_preamble.h"

namespace {

// Where the replay stands in the video: the timestamp of the frame read last.
struct ReplayPosition {
  double seconds = 0.0;
};

orvanta::MonitorClock video_clock(const std::shared_ptr<ReplayPosition>& position) {
  const auto started = std::chrono::system_clock::now();
  return orvanta::MonitorClock{
      [position] { return position->seconds; },
      [position, started] {
        return started + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                             std::chrono::duration<double>(position->seconds));
      },
      [](double) {},
  };
}

// A frame source over the video; at its end it sets the stop flag, so the task
// ends the way the window ends it.
orvanta::SourceOpener video_opener(const std::filesystem::path& video, orvanta::StopEvent& stop_event,
                                   const std::shared_ptr<ReplayPosition>& position, bool& opened) {
  return
      [&video, &stop_event, position, &opened](const orvanta::CameraSettings&) -> std::optional<orvanta::FrameSource> {
        auto capture = std::make_shared<cv::VideoCapture>();
        try {
          // FFmpeg's reader on every machine: what a frame's position means
          // differs between OpenCV's back ends.
          capture->open(platform::path_to_utf8(video), cv::CAP_FFMPEG);
        } catch (const cv::Exception&) {
          capture->release();
        }
        if (!capture->isOpened()) {
          orvanta::log("Orvanta", "ERROR: Cannot open video " + platform::path_to_utf8(video));
          return std::nullopt;
        }
        opened = true;
        const double video_fps = capture->get(cv::CAP_PROP_FPS);
        const double frame_interval = video_fps > 0.0 ? 1.0 / video_fps : 0.1;
        return orvanta::FrameSource{
            [capture, &stop_event, position, frame_interval, first = true](cv::Mat& frame) mutable {
              if (!capture->read(frame)) {
                stop_event.set();
                return false;
              }
              // The frames the decoder still holds at the end of the file come
              // without a timestamp (position 0): time must not run backwards, or
              // a clip open then would never reach its end.
              const double reported = capture->get(cv::CAP_PROP_POS_MSEC) / 1000.0;
              position->seconds = first || reported > position->seconds ? reported : position->seconds + frame_interval;
              first = false;
              return true;
            },
            [capture] { capture->release(); }};
      };
}

struct ReplayOptions {
  std::filesystem::path video;
  std::optional<std::filesystem::path> folder;
  std::optional<std::filesystem::path> plot_file;
  std::optional<std::filesystem::path> csv_file;
};

constexpr orvanta_tools::Tool TOOL = {"orvanta_replay",
                                      "Usage: orvanta_replay [--plot FILE.png] [--csv FILE] VIDEO [FOLDER]\n"
                                      "Runs Orvanta's monitoring on the frames of VIDEO, with FOLDER (default: this\n"
                                      "program's folder) as the agent's folder: its config.json and its clips folder.\n"
                                      "--plot draws the motion area of every frame against min_motion_area, with the\n"
                                      "recorded clips, as a PNG picture; --csv writes it as a table.\n"};

std::optional<ReplayOptions> parse_options(const std::vector<std::string>& args) {
  ReplayOptions options;
  std::vector<std::filesystem::path> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if ((arg == "--plot" || arg == "--csv") && i + 1 < args.size()) {
      (arg == "--plot" ? options.plot_file : options.csv_file) = platform::utf8_to_path(args[++i]);
    } else if (arg.rfind("--", 0) == 0) {
      return std::nullopt;
    } else {
      positional.push_back(platform::utf8_to_path(arg));
    }
  }
  if (positional.empty() || positional.size() > 2) return std::nullopt;
  options.video = std::filesystem::absolute(positional[0]);
  if (positional.size() == 2) options.folder = positional[1];
  return options;
}

// The table and the picture when asked for, then the summary line; false
// when one of the files cannot be written.
bool report_motion(const ReplayOptions& options, const std::vector<orvanta::MotionSample>& samples,
                   const orvanta_replay::MotionSummary& summary, const orvanta_replay::WatchedView& view) {
  bool written = true;
  if (options.csv_file) {
    if (auto error = orvanta_replay::write_motion_csv(*options.csv_file, samples)) {
      std::cerr << "orvanta_replay: " << *error << std::endl;
      written = false;
    }
  }
  if (options.plot_file) {
    // The task read its settings without failing, or no frame was compared.
    const long long min_motion_area = orvanta::read_agent_settings(orvanta::CONFIG).min_motion_area;
    const std::string title = "Motion area per frame of " + platform::path_to_utf8(options.video.filename());
    const cv::Mat picture = orvanta_replay::draw_motion_plot(samples, min_motion_area, title, &view);
    if (auto error = orvanta_replay::write_png(*options.plot_file, picture)) {
      std::cerr << "orvanta_replay: " << *error << std::endl;
      written = false;
    }
  }
  orvanta::log("Replay", summary.line());
  return written;
}

int run_replay(const std::vector<std::string>& args) {
  if (const auto answered = orvanta_tools::answer_version_or_help(TOOL, args)) return *answered;
  const auto options = parse_options(args);
  if (!options) return orvanta_tools::refuse_command_line(TOOL);
  const std::filesystem::path& video = options->video;
  std::filesystem::path base_dir;
  try {
    base_dir = options->folder ? std::filesystem::weakly_canonical(std::filesystem::absolute(*options->folder))
                               : orvanta::get_base_dir();
  } catch (const std::exception& error) {
    std::cerr << "orvanta_replay: cannot tell the folder: " << error.what() << std::endl;
    return 1;
  }
  // The replay records, uploads and logs into the folder as an agent would:
  // it holds the agent's lock there, so that it never writes into the log
  // and the clips of an agent (or a resend) at work in the same folder.
  const std::string shown_folder = orvanta::escape_control_characters(platform::path_to_utf8(base_dir));
  std::error_code folder_error;
  std::filesystem::create_directories(base_dir, folder_error);
  std::string lock_error;
  auto lock = platform::try_lock_file(base_dir / orvanta::names::AGENT_LOCK_FILE, &lock_error);
  if (!lock && lock_error.empty()) {
    std::cerr << "orvanta_replay: an agent (or a resend or another replay) is using " << shown_folder
              << "; stop it first, or replay into a folder of its own" << std::endl;
    return 1;
  }
  if (!lock) {
    std::cerr << "orvanta_replay: cannot take the agent's lock in " << shown_folder << ": "
              << orvanta::escape_control_characters(lock_error) << std::endl;
    return 1;
  }
  if (auto error = orvanta::start_up(base_dir)) {
    std::cerr << "orvanta_replay: cannot create the clips folder: " << orvanta::escape_control_characters(*error)
              << std::endl;
    return 1;
  }

  // Ctrl+C or a termination request stops the replay as the agent's close box
  // stops the agent: the open clip is finished, what is queued is handled.
  // The flag outlives the run, as the handler that sets it does.
  static orvanta::StopEvent stop_event;
  platform::on_termination_request([] { stop_event.set(); });
  const auto position = std::make_shared<ReplayPosition>();
  bool opened = false;
  // Every frame is kept only for the table or the picture: a video of hours
  // has hundreds of thousands.
  const bool keep_samples = options->plot_file || options->csv_file;
  std::vector<orvanta::MotionSample> samples;
  orvanta_replay::MotionSummary summary;
  // With a mask or zones the picture also shows what is watched.
  orvanta_replay::WatchedView view;
  orvanta::run_agent_on(stop_event, orvanta::shared_task_inputs(), video_opener(video, stop_event, position, opened),
                        video_clock(position), [&](const orvanta::MotionSample& sample) {
                          summary.add(sample);
                          if (!keep_samples) return;
                          samples.push_back(sample);
                          // The frame and the images are the loop's, for this call only.
                          samples.back().frame = nullptr;
                          samples.back().images = nullptr;
                          if (options->plot_file) view.add(sample);
                        });
  return opened && report_motion(*options, samples, summary, view) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int status = platform::run_console_program(argc, argv, run_replay);
  // The upload worker is a detached thread, as in the agent: end without
  // running static destructors under it.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
