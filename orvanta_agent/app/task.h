// The monitoring task: its settings read once, the start lines, the upload
// worker started, the frame source opened, the loop run, and the shutdown
// that hands everything queued to the worker before "Agent stopped.". It
// tells the agent's health what happens on its road: the camera, the clips
// recorded, the writer, and through the worker the uploads.
//
// While the agent is paused (pause.h: by the user, or outside its active
// hours), the open clip is finished and queued and the camera given up; when
// the pause is over, the camera is opened again and the background taken
// anew. Each pause that begins, and each end of one, is a line in the log.
//
// The agent heals its camera (CameraHealing): one that does not open at
// start is tried again with a growing wait, and one that stops delivering is
// opened again, until frames come. The replay's video needs none of it.
//
// The task reads the program's shared state once, at its start
// (shared_task_inputs), and hands each stage a small struct of what it uses:
// the recorder its settings, the worker its transcoding choice and upload
// target. Tests build TaskInputs of their own.
//
// Errors: the task's functions never throw. A task that cannot start or
// ends by a failure logs why (or writes it on standard error), tells the
// health, and gives back a reason.
#pragma once

#include <filesystem>
#include <optional>

#include "camera.h"
#include "health.h"
#include "monitoring_task.h"
#include "motion_observer.h"
#include "motion_loop.h"
#include "pause.h"
#include "schedule.h"
#include "settings.h"
#include "upload_queue.h"
#include "upload_retry.h"

namespace orvanta {

// How the task heals its camera, in seconds of the loop's monotonic clock.
struct CameraHealing {
  // A camera that does not open at start is tried again after the first
  // wait, the wait doubling up to the longest.
  double open_first_wait = 10.0;
  double open_longest_wait = 60.0;
  // A camera that stops delivering (SilentCamera in motion_loop.h).
  double silence_limit = 10.0;
  double reopen_first_wait = 5.0;
  double reopen_longest_wait = 60.0;
};

// What the task takes from the program's shared state.
struct TaskInputs {
  Json config;
  std::filesystem::path base_dir;
  std::filesystem::path clips_dir;
  std::optional<std::filesystem::path> ffmpeg_path;
  UploadQueue& upload_queue;
  Health& health;
  // Nothing: a source that does not open ends the task at once (the opener
  // has said why), and one that falls silent is waited for.
  std::optional<CameraHealing> healing;
  // How failed clips are sent again; nothing: the agent's own waits.
  std::optional<RetryPolicy> retry_policy = std::nullopt;
  // The user's pause; none: the task is never paused by the user.
  PauseControl* pause = nullptr;
  // The local time the active hours are read in; empty: the system's.
  LocalTimeOf local_time = {};
};

// CONFIG, BASE_DIR, CLIPS_DIR, FFMPEG_PATH, UPLOAD_QUEUE, HEALTH and PAUSE as
// start-up set them, without healing.
TaskInputs shared_task_inputs();

// The agent program's monitoring task: the shared state read once, the
// camera of the settings and the real clocks, with healing.
TaskEnd run_agent(StopEvent& stop_event);

// The monitoring task on any source and clock: settings, start lines, the
// clips waiting from earlier runs counted, upload worker, source, loop,
// shutdown. Returns when it is all done, the threads it started ended (but
// for a camera read that never returned, left to its thread), or at once
// when the settings cannot be used, or the source does not open and there
// is no healing (the worker is then left waiting on the queue, as the
// program leaves it).
// `observe`, when given, sees every compared frame.
TaskEnd run_agent_on(StopEvent& stop_event, const TaskInputs& inputs, const SourceOpener& open_source,
                     const MonitorClock& clock, const MotionObserver& observe = {});

}  // namespace orvanta
