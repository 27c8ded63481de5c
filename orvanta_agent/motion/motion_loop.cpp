// The monitoring loop. It never transcodes or uploads: the recorder only puts
// finished clips on the queue, so a slow upload never delays the camera. Its
// image buffers live across passes, so the steady state allocates no image.
#include "motion_loop.h"

#include <algorithm>
#include <thread>

#include "motion_pass.h"

namespace orvanta {

namespace {

constexpr double PAUSE_BETWEEN_PASSES = 0.01;
constexpr double PAUSE_WITHOUT_FRAME = 0.1;

// The source as the loop holds it while it may fall silent and be opened
// again.
class WatchedSource {
 public:
  WatchedSource(FrameSource& source, const SilentCamera* silent, double now)
      : source_(source), silent_(silent), last_frame_time_(now) {}

  // Reads one frame; false when none came, which may be while the source
  // is gone.
  bool read(cv::Mat& frame) { return open_ && source_.read(frame) && !frame.empty(); }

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
  void no_frame(double now, Recorder& recorder) {
    if (!silent_) return;
    if (!gone_) {
      if (now - last_frame_time_ < silent_->silence_limit) return;
      gone_ = true;
      recorder.finish_open_clip();
      if (silent_->fell_silent) silent_->fell_silent();
      wait_ = silent_->first_wait;
      open_again(now);
      return;
    }
    if (now < next_open_time_) return;
    wait_ = std::min(wait_ * 2.0, silent_->longest_wait);
    open_again(now);
  }

 private:
  void open_again(double now) {
    if (open_ && source_.release) source_.release();
    open_ = false;
    if (std::optional<FrameSource> reopened = silent_->reopen ? silent_->reopen() : std::nullopt) {
      source_ = std::move(*reopened);
      open_ = true;
    }
    next_open_time_ = now + wait_;
  }

  FrameSource& source_;
  const SilentCamera* silent_;
  bool open_ = true;
  bool gone_ = false;
  double last_frame_time_;
  double wait_ = 0.0;
  double next_open_time_ = 0.0;
};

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

void run_motion_loop(StopEvent& stop_event, FrameSource& source, const MonitorClock& clock, Recorder& recorder,
                     const MotionObserver& observe, const SilentCamera* silent) {
  cv::Mat frame;
  MotionImages images;
  WatchedSource watched(source, silent, clock.monotonic_seconds());
  try {
    while (!stop_event.is_set()) {
      if (!watched.read(frame)) {
        watched.no_frame(clock.monotonic_seconds(), recorder);
        clock.sleep(PAUSE_WITHOUT_FRAME);
        continue;
      }
      // A camera opened again may see another scene, or deliver another
      // size: its first frame is the new background.
      if (watched.frame_came(clock.monotonic_seconds())) images.background.release();
      const std::optional<double> motion_area = measure_motion(frame, images);
      if (!motion_area) continue;
      const double now = clock.monotonic_seconds();
      const RecordedFrame recorded = recorder.record(now, *motion_area, frame);
      if (observe) observe(MotionSample{now, *motion_area, recorded.written, recorded.clip_started});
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
