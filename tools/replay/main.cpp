// orvanta_replay VIDEO [FOLDER]: the agent's own monitoring task run on the
// frames of a video file instead of a camera.
//
// FOLDER plays the agent's folder (its settings file, its clips folder; by
// default the folder that holds this program), and start-up is the agent's
// own, so a replay records, transcodes, uploads and logs exactly as the agent
// would. Time is taken from the frames' timestamps and the loop's pauses are
// skipped: a long recording replays in seconds, while clips still begin and
// end where they would live. At the end of the video the task stops as the
// agent stops: queued clips are handled, then "Agent stopped." is logged.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "agent.h"
#include "monitor.h"
#include "platform.h"
#include "startup.h"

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
  return [&video, &stop_event, position, &opened](const orvanta::AgentSettings&)
             -> std::optional<orvanta::FrameSource> {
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
    return orvanta::FrameSource{
        [capture, &stop_event, position](cv::Mat& frame) {
          if (!capture->read(frame)) {
            stop_event.set();
            return false;
          }
          position->seconds = capture->get(cv::CAP_PROP_POS_MSEC) / 1000.0;
          return true;
        },
        [capture] { capture->release(); }};
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "Usage: orvanta_replay VIDEO [FOLDER]\n"
                 "Runs Orvanta's monitoring on the frames of VIDEO, with FOLDER (default: this\n"
                 "program's folder) as the agent's folder: its config.json and its clips folder.\n";
    return 2;
  }
  const std::filesystem::path video = std::filesystem::absolute(platform::utf8_to_path(argv[1]));
  std::filesystem::path base_dir;
  try {
    base_dir = argc == 3 ? std::filesystem::weakly_canonical(std::filesystem::absolute(platform::utf8_to_path(argv[2])))
                         : orvanta::get_base_dir();
  } catch (const std::exception& error) {
    std::cerr << "orvanta_replay: cannot tell the folder: " << error.what() << std::endl;
    return 1;
  }
  if (auto error = orvanta::start_up(base_dir)) {
    std::cerr << "orvanta_replay: cannot create the clips folder: " << *error << std::endl;
    return 1;
  }

  orvanta::StopEvent stop_event;
  // Ctrl+C or a termination request stops the replay as the agent's close box
  // stops the agent: the open clip is finished, what is queued is handled.
  platform::on_termination_request([&stop_event] { stop_event.set(); });
  const auto position = std::make_shared<ReplayPosition>();
  bool opened = false;
  orvanta::run_agent_on(stop_event, video_opener(video, stop_event, position, opened), video_clock(position));

  // The upload worker is a detached thread, as in the agent: end without
  // running static destructors under it.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(opened ? 0 : 1);
}
