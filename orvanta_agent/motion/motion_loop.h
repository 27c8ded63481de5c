// The monitoring loop: read a frame, measure its motion, hand both to the
// recorder, pause, until the stop flag is set.
//
// The loop takes its frames and its clock as parameters, so the same code runs
// on the camera with the real clocks, on a video file with time taken from the
// frames (the replay tool), and on synthetic frames with a fake clock (the
// tests).
//
// The source is read on a thread of its own (FrameReader), so that a read
// that never returns only looks like a camera without frames: the loop goes
// on, its silence rule fires and a stop ends it with the open clip closed.
//
// A frame of another size than the one before (a camera whose resolution was
// changed) closes the open clip and starts the background again, with one
// line, so the next clip is written at the new size.
//
// A camera that stops delivering is healed here when the caller asks for it
// (SilentCamera): after a spell without frames the open clip is finished and
// queued, the source released and opened again with a growing wait, until
// frames come again. Without it, a pass without a frame changes nothing, and
// an open clip stays open until frames come (the replay's video, whose clock
// stands still between frames).
//
// The motion rules (MotionRules) narrow what counts: a mask or zones leave
// parts of the picture unwatched, and a change of light (more than a share
// of the watched picture at once) is no motion: the background is taken
// again from the frame, with one line, and the recorder sees no motion in
// it. Without them the loop is the one it always was.
//
// Errors: an unexpected failure (an image operation, the source or the writer
// throwing) ends the loop and is passed on to the task, which reports it; the
// open clip is closed on the way out either way.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "camera.h"
#include "monitoring_task.h"
#include "motion_observer.h"
#include "recorder.h"
#include "watched_area.h"

namespace orvanta {

// Where the loop takes its time from. Durations use `monotonic_seconds`, so a
// change of the wall clock cannot stretch or cut a clip; clip names use `wall_time`.
struct MonitorClock {
  std::function<double()> monotonic_seconds;
  std::function<std::chrono::system_clock::time_point()> wall_time;
  std::function<void(double seconds)> sleep;
  // Waits `seconds` or until the stop flag is set, whichever comes first;
  // true when it was set. Empty: `sleep` in short steps, the flag looked at
  // between them (a test's clock, whose sleep moves its time on).
  std::function<bool(const StopEvent& stop_event, double seconds)> wait_for_stop = {};
};
MonitorClock real_clock();

// What the loop does with a source that falls silent, in seconds of the
// loop's monotonic clock.
struct SilentCamera {
  // No frame for this long: the source counts as gone.
  double silence_limit = 10.0;
  // Then it is released and opened again at once, and again after each wait
  // while no frame comes; the wait doubles from the first to the longest.
  double first_wait = 5.0;
  double longest_wait = 60.0;
  // Opens the source again; nothing when it does not open (yet). It runs on
  // a reader's thread and may still run after the loop ended, so it holds
  // (by value) whatever it uses.
  std::function<std::optional<FrameSource>()> reopen;
  // Told once when the source counts as gone (after the open clip went), and
  // once when frames come again.
  std::function<void()> fell_silent;
  std::function<void()> delivers_again;
};

// What counts as motion beside min_motion_area.
struct MotionRules {
  WatchedArea watched;
  LightChangeRule light;
};

// The loop alone, until `stop_event` is set; at its end the open clip is
// closed, not queued, and the source given back (by the reader's thread, when
// a read still holds it). `observe`, when given, sees every compared frame;
// `silent`, when given, heals a source that stops delivering. `leave`, when
// given, is asked at every pass: true ends the loop too (a pause), but with
// the open clip finished and queued, since nothing more comes into it.
void run_motion_loop(StopEvent& stop_event, FrameSource source, const MonitorClock& clock, Recorder& recorder,
                     const MotionObserver& observe = {}, const SilentCamera* silent = nullptr,
                     const MotionRules& rules = {}, const std::function<bool()>& leave = {});

}  // namespace orvanta
