// The monitoring loop. It never transcodes or uploads: the recorder only puts
// finished clips on the queue, so a slow upload never delays the camera. Its
// image buffers live across passes, so the steady state allocates no image.
#include "motion_loop.h"

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "frame_reader.h"
#include "log.h"
#include "motion_pass.h"

namespace orvanta {

namespace {

constexpr double PAUSE_BETWEEN_PASSES = 0.01;
constexpr double PAUSE_WITHOUT_FRAME = 0.1;
// How long a pass waits for the frame (or the open) it asked for; one still
// at work after that is looked at again by each later pass, which does not
// wait for it.
constexpr std::chrono::milliseconds READ_WAIT{1000};

// The source as the loop holds it while it may fall silent and be opened
// again: read, and opened, on a reader's thread (frame_reader.h).
class WatchedSource {
 public:
  WatchedSource(FrameSource source, const SilentCamera* silent, double now)
      : reader_(std::make_unique<FrameReader>(std::move(source))), silent_(silent), last_frame_time_(now) {}

  // Reads one frame; false when none came, which may be while the source
  // is gone or its read is still at work.
  bool read(cv::Mat& frame, const StopEvent& stop_event) {
    if (!reader_) return false;
    switch (reader_->take(frame, stop_event, READ_WAIT)) {
      case FrameReader::Answer::frame:
        return true;
      case FrameReader::Answer::not_opened:
        reader_.reset();
        return false;
      case FrameReader::Answer::at_work:
      case FrameReader::Answer::no_frame:
      case FrameReader::Answer::opened:
        return false;
    }
    return false;
  }

  // A frame came; true when it is the first since the source was gone.
  bool frame_came(double now) {
    last_frame_time_ = now;
    if (!gone_) return false;
    gone_ = false;
    if (silent_->delivers_again) silent_->delivers_again();
    return true;
  }

  // A pass without a frame: after the silence limit the source counts as
  // gone, and from then on it is opened again whenever its wait is over.
  void no_frame(double now, Recorder& recorder, const StopEvent& stop_event) {
    if (!silent_) return;
    if (!gone_) {
      if (now - last_frame_time_ < silent_->silence_limit) return;
      gone_ = true;
      recorder.finish_open_clip();
      if (silent_->fell_silent) silent_->fell_silent();
      wait_ = silent_->first_wait;
      open_again(now, stop_event);
      return;
    }
    if (now < next_open_time_) return;
    wait_ = std::min(wait_ * 2.0, silent_->longest_wait);
    open_again(now, stop_event);
  }

 private:
  // The source in use is given up (a read that still holds it is left to
  // its thread) and opened anew. An open that has not answered yet is waited
  // for rather than joined by another, so that a source whose open hangs
  // holds one thread, not one more at every try.
  void open_again(double now, const StopEvent& stop_event) {
    next_open_time_ = now + wait_;
    if (reader_ && reader_->opening()) return;
    reader_.reset();
    if (!silent_->reopen) return;
    reader_ = std::make_unique<FrameReader>(silent_->reopen);
    cv::Mat unused;
    if (reader_->take(unused, stop_event, READ_WAIT) == FrameReader::Answer::not_opened) reader_.reset();
  }

  std::unique_ptr<FrameReader> reader_;
  const SilentCamera* silent_;
  bool gone_ = false;
  double last_frame_time_;
  double wait_ = 0.0;
  double next_open_time_ = 0.0;
};

std::string size_text(const cv::Mat& image) { return std::to_string(image.cols) + "x" + std::to_string(image.rows); }

}  // namespace

MonitorClock real_clock() {
  return MonitorClock{
      [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); },
      [] { return std::chrono::system_clock::now(); },
      [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); },
      [](const StopEvent& stop_event, double seconds) {
        return stop_event.wait_for(std::chrono::duration<double>(seconds));
      },
  };
}

void run_motion_loop(StopEvent& stop_event, FrameSource source, const MonitorClock& clock, Recorder& recorder,
                     const MotionObserver& observe, const SilentCamera* silent, const MotionRules& rules,
                     const std::function<bool()>& leave) {
  cv::Mat frame;
  MotionImages images;
  double watched_pixel_count = 0.0;
  WatchedSource watched(std::move(source), silent, clock.monotonic_seconds());
  try {
    while (!stop_event.is_set()) {
      if (leave && leave()) {
        recorder.finish_open_clip();
        break;
      }
      if (!watched.read(frame, stop_event)) {
        watched.no_frame(clock.monotonic_seconds(), recorder, stop_event);
        clock.sleep(PAUSE_WITHOUT_FRAME);
        continue;
      }
      // A camera opened again may see another scene, or deliver another
      // size: its first frame is the new background.
      if (watched.frame_came(clock.monotonic_seconds())) {
        images.background.release();
      } else if (!images.background.empty() && frame.size() != images.background.size()) {
        // A camera whose resolution was changed: a clip is written at one
        // size, and the background compares with frames of its own size.
        log("Orvanta", "The camera's picture changed from " + size_text(images.background) + " to " + size_text(frame) +
                           "; monitoring starts again at the new size.");
        recorder.finish_open_clip();
        images.background.release();
      }
      // The watched pixels follow the frame's size, made when it is new.
      if (images.background.empty() && !rules.watched.everything() && images.watched.size() != frame.size()) {
        images.watched = watched_pixels(rules.watched, frame.size());
      }
      const std::optional<double> motion_area = measure_motion(frame, images);
      if (!motion_area) {
        watched_pixel_count =
            images.watched.empty() ? static_cast<double>(frame.total()) : cv::countNonZero(images.watched);
        continue;
      }
      const double now = clock.monotonic_seconds();
      const bool light_change = is_light_change(rules.light, *motion_area, watched_pixel_count);
      if (light_change) {
        log("Orvanta", "Light changed; background taken again.");
        images.grey.copyTo(images.background);
      }
      const RecordedFrame recorded = recorder.record(now, light_change ? 0.0 : *motion_area, frame);
      if (observe) {
        observe(MotionSample{now, *motion_area, recorded.written, recorded.clip_started, &frame, &images,
                             recorded.clip_start_time, light_change});
      }
      clock.sleep(PAUSE_BETWEEN_PASSES);
    }
  } catch (...) {
    recorder.stop();
    throw;
  }
  // The open clip is closed here, before the task waits on the queue, so that
  // even the program's 5 s cut-off leaves a readable file behind.
  recorder.stop();
}

}  // namespace orvanta
