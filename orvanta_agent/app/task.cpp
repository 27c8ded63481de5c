// The monitoring task, from its settings to "Agent stopped.". The camera loop
// runs on this thread; the upload worker on a thread of its own, joined once
// it has handled everything queued. A task cut off by the window's stop
// limit never reaches that join, so the worker never keeps the program
// alive past its window.
#include "task.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <opencv2/core/utility.hpp>
#include <opencv2/core/utils/logger.hpp>

#include "agent_requests.h"
#include "agent_settings.h"
#include "clip_names.h"
#include "clip_writer.h"
#include "disk_floor.h"
#include "log.h"
#include "motion_rules.h"
#include "platform.h"
#include "recorder.h"
#include "refused_clips.h"
#include "secrets.h"
#include "shared_state.h"
#include "text.h"
#include "transcode.h"
#include "upload.h"
#include "upload_worker.h"

namespace orvanta {

namespace {

// How often a wait for the camera looks at the stop flag.
constexpr double STOP_CHECK_SECONDS = 0.1;

RecorderSettings recorder_settings(const AgentSettings& settings, const std::filesystem::path& clips_dir) {
  RecorderSettings recorder;
  recorder.clips_dir = clips_dir;
  recorder.pc_id = settings.pc_id;
  recorder.fps = settings.fps;
  recorder.min_motion_area = settings.min_motion_area;
  recorder.record_idle_seconds = settings.record_idle_seconds;
  recorder.max_clip_seconds = settings.max_clip_seconds;
  recorder.min_motion_frames = settings.min_motion_frames;
  recorder.pre_record_seconds = settings.pre_record_seconds;
  return recorder;
}

// "Camera index 0", "Camera rtsp://...": the camera at the start of a line.
std::string capitalised(std::string name) {
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

// How often a wait looks whether a pause has begun or ended.
constexpr double PAUSE_CHECK_SECONDS = 0.25;

// Waits `seconds` on the loop's clock; false when the stop flag came first,
// or `interrupted` (looked at every PAUSE_CHECK_SECONDS) gave true.
bool wait_unless_stopped(StopEvent& stop_event, const MonitorClock& clock, double seconds,
                         const std::function<bool()>& interrupted = {}) {
  if (clock.wait_for_stop && !interrupted) return !clock.wait_for_stop(stop_event, seconds);
  const double step = interrupted ? PAUSE_CHECK_SECONDS : STOP_CHECK_SECONDS;
  const double until = clock.monotonic_seconds() + seconds;
  while (!stop_event.is_set()) {
    if (interrupted && interrupted()) return false;
    const double left = until - clock.monotonic_seconds();
    if (left <= 0.0) return true;
    if (clock.wait_for_stop) {
      if (clock.wait_for_stop(stop_event, std::min(left, step))) return false;
    } else {
      clock.sleep(std::min(left, step));
    }
  }
  return false;
}

// Opens the source again and again, the wait growing, until it opens, the
// stop flag is set or a pause begins (nothing then).
std::optional<FrameSource> wait_for_source(StopEvent& stop_event, const CameraSettings& camera,
                                           const SourceOpener& open_source, const MonitorClock& clock,
                                           const CameraHealing& healing, const std::function<bool()>& paused) {
  double wait = healing.open_first_wait;
  for (;;) {
    if (!wait_unless_stopped(stop_event, clock, wait, paused)) return std::nullopt;
    if (std::optional<FrameSource> source = open_source(camera)) return source;
    wait = std::min(wait * 2.0, healing.open_longest_wait);
  }
}

std::int64_t wall_seconds(const MonitorClock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.wall_time().time_since_epoch()).count();
}

// Waits while the agent is paused, telling the health and the log of each
// pause that begins (a user's pause may run into the hours outside the
// active ones) and of monitoring again. False when the stop flag came first.
bool wait_out_pause(StopEvent& stop_event, PauseGate& gate, const MonitorClock& clock, Health& health) {
  std::optional<PauseNow> told;
  for (;;) {
    const std::optional<PauseNow> pause = gate.pause_at(wall_seconds(clock));
    if (!pause) break;
    if (pause != told) {
      log("Orvanta", pause_began_line(*pause));
      health.paused(pause->reason, pause->until);
      told = pause;
    }
    if (!wait_unless_stopped(stop_event, clock, PAUSE_CHECK_SECONDS)) return false;
  }
  if (told) {
    log("Orvanta", MONITORING_AGAIN_LINE);
    health.pause_ended();
  }
  return true;
}

// The clips an earlier run left unsent, said once. The health counts them,
// and from now on counts the folder again at every step of a clip's road.
// When they are not sent again by themselves, the user is told how to send them.
void count_clips_from_earlier_runs(const std::filesystem::path& clips_dir, bool sent_again, Health& health) {
  health.count_clips_with([clips_dir] { return count_waiting_clips(clips_dir); });
  const long long waiting = health.snapshot().clips_waiting;
  if (waiting == 0 || sent_again) return;
  const std::string how = "; \"Send waiting clips\" in the tray's menu sends ";
  if (waiting == 1) {
    log("Orvanta", "1 clip from an earlier run waits in clips/" + how + "it.");
  } else {
    log("Orvanta", std::to_string(waiting) + " clips from earlier runs wait in clips/" + how + "them.");
  }
}

// What the upload worker is handed for these settings.
UploadWork upload_work(const AgentSettings& settings, const TaskInputs& inputs) {
  UploadWork work;
  work.transcoding = TranscodeChoice{inputs.ffmpeg_path, transcoding_wanted(inputs.config)};
  work.target = upload_target(settings);
  work.clips_dir = inputs.clips_dir;
  work.refused_file = inputs.base_dir / REFUSED_CLIPS_FILE;
  work.kept_file = inputs.base_dir / KEPT_CLIPS_FILE;
  work.resend_failed_clips = settings.resend_failed_clips;
  if (settings.max_waiting_mb) {
    work.max_waiting_bytes = static_cast<std::uintmax_t>(*settings.max_waiting_mb) * 1024 * 1024;
  }
  if (inputs.retry_policy) work.policy = *inputs.retry_policy;
  return work;
}

// The recorder's news as the health takes it. A writer that failed to open
// has recovered once a clip opens; one whose clip was cut short (a full
// disk) only once a clip is finished whole. A clip the stop closed is
// remembered in `kept_file`, for the next start to send.
ClipEvents health_of_clips(Health& health, std::filesystem::path kept_file) {
  auto cut_short = std::make_shared<bool>(false);
  return [&health, cut_short, kept_file = std::move(kept_file)](ClipEvent event, const std::filesystem::path& clip,
                                                                const std::string& reason) {
    switch (event) {
      case ClipEvent::started:
        if (!*cut_short) health.writer_recovered();
        break;
      case ClipEvent::writer_failed:
        health.writer_failed(reason);
        *cut_short = false;
        break;
      case ClipEvent::queued:
        health.clip_recorded();
        health.writer_recovered();
        *cut_short = false;
        break;
      case ClipEvent::cut_short:
        health.writer_failed("the last clip was cut short (" + reason + ")");
        *cut_short = true;
        break;
      case ClipEvent::kept:
        if (!remember_kept_clip(kept_file, clip)) {
          log("Orvanta", "Cannot write " + platform::path_to_utf8(kept_file) + "; the clip kept stays in clips/.");
        }
        health.clip_kept();
        break;
    }
  };
}

// `observe` and what the requests have see each pass (the preview).
MotionObserver with_requested_observer(const MotionObserver& observe) {
  const MotionObserver requested = REQUESTED_PASS_OBSERVER;
  if (!requested) return observe;
  if (!observe) return requested;
  return [observe, requested](const MotionSample& sample) {
    observe(sample);
    requested(sample);
  };
}

}  // namespace

TaskInputs shared_task_inputs() {
  TaskInputs inputs{CONFIG, BASE_DIR, CLIPS_DIR, FFMPEG_PATH, UPLOAD_QUEUE, HEALTH, std::nullopt, std::nullopt};
  inputs.pause = &PAUSE;
  return inputs;
}

TaskEnd run_agent_on(StopEvent& stop_event, const TaskInputs& inputs, const SourceOpener& open_source,
                     const MonitorClock& clock, const MotionObserver& observe) {
  // OpenCV's worker pool costs more CPU than it saves on steps of a millisecond.
  cv::setNumThreads(1);
  // OpenCV's own warnings (a camera that is gone, a writer that cannot make
  // its file) would repeat on standard error at every try; the task says
  // what the user must know, once.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  Health& health = inputs.health;
  AgentSettings settings;
  try {
    settings = read_agent_settings(inputs.config);
  } catch (const std::exception& error) {
    report_error(std::string("monitoring not started: ") + error.what());
    health.setting_problem(error.what());
    return std::string(error.what());
  }

  log("Orvanta", "Agent started. Watching for motion...");
  log("Orvanta", "PC ID: " + settings.pc_id);
  log("Orvanta", "Upload: " + url_for_log(settings.upload_url, settings.api_key) +
                     " (verify_tls=" + flag_text(settings.verify_tls) + ")");
  log("Orvanta", "Base dir: " + platform::path_to_utf8(inputs.base_dir));
  log("Orvanta", "Clips dir: " + platform::path_to_utf8(inputs.clips_dir));
  if (settings.camera_url.empty()) {
    health.set_camera_index(settings.camera_index);
  } else {
    health.set_camera_url(settings.camera_url);
  }
  count_clips_from_earlier_runs(inputs.clips_dir, settings.resend_failed_clips, health);
  std::optional<std::string> mask_problem;
  const MotionRules rules = motion_rules(settings, inputs.base_dir, mask_problem);
  if (mask_problem) {
    log("Orvanta", "WARNING: " + *mask_problem);
    health.mask_unreadable(*mask_problem);
  }

  UploadQueue& queue = inputs.upload_queue;
  // Joined once it has taken the stop marker, so that its thread has ended
  // (its thread-local clean-up done) before the program exits; a thread
  // still ending then races the exit, which on Windows frees memory under
  // it. A task that ends before its loop lets the waiting worker go.
  const UploadWork work = upload_work(settings, inputs);
  std::thread worker([&queue, &work, &health] { upload_worker(queue, work, health); });

  const CameraSettings camera_to_open = camera_settings(settings);
  const std::string camera = camera_name(camera_to_open);
  PauseGate gate(inputs.pause, settings.active_hours, inputs.local_time ? inputs.local_time : system_local_time());
  const std::function<bool()> paused = [&gate, &clock] { return gate.pause_at(wall_seconds(clock)).has_value(); };
  std::optional<SilentCamera> silent;
  if (inputs.healing) {
    silent = SilentCamera{inputs.healing->silence_limit,
                          inputs.healing->reopen_first_wait,
                          inputs.healing->reopen_longest_wait,
                          [open_source, camera_to_open] { return open_source(camera_to_open); },
                          [&] {
                            log("Orvanta", capitalised(camera) + " delivers no frames; opening it again.");
                            health.no_frames();
                          },
                          [&] {
                            log("Orvanta", capitalised(camera) + " delivers frames again.");
                            health.frames_again();
                          }};
  }

  std::string failure;
  try {
    DiskFloor disk_floor([clips_dir = inputs.clips_dir] { return disk_space_of(clips_dir); }, settings.min_free_disk_mb,
                         health, clock.monotonic_seconds);
    RecorderSettings recording = recorder_settings(settings, inputs.clips_dir);
    recording.room_for_clip = [&disk_floor] { return disk_floor.room_for_clip(); };
    Recorder recorder(
        std::move(recording), open_video_writer, clock.wall_time,
        [&queue](const std::filesystem::path& clip) { queue.put(clip); },
        health_of_clips(health, inputs.base_dir / KEPT_CLIPS_FILE));
    // Each round watches the camera from its opening to a stop or a pause;
    // a pause lets the loop finish and queue the open clip and give the
    // camera up, and is waited out before the next round opens it again.
    while (!stop_event.is_set() && wait_out_pause(stop_event, gate, clock, health)) {
      std::optional<FrameSource> source = open_source(camera_to_open);
      if (!source && !inputs.healing) {
        worker.detach();
        return "Cannot open " + camera;
      }
      if (!source) {
        log("Orvanta", "ERROR: Cannot open " + camera);
        health.camera_not_opened();
        source = wait_for_source(stop_event, camera_to_open, open_source, clock, *inputs.healing, paused);
        if (!source && !stop_event.is_set()) continue;
        if (source) {
          log("Orvanta", capitalised(camera) + " opened.");
          health.camera_opened();
        }
      }
      if (!source) break;
      run_motion_loop(stop_event, std::move(*source), clock, recorder, with_requested_observer(observe),
                      silent ? &*silent : nullptr, rules, paused);
    }
  } catch (const std::exception& error) {
    failure = describe_error(error);
  } catch (...) {
    failure = "unknown failure";
  }

  queue.put(std::nullopt);
  queue.wait_all_done();
  worker.join();
  log("Orvanta", "Agent stopped.");
  if (failure.empty()) return std::nullopt;
  report_error("monitoring ended by a failure: " + failure);
  health.task_failed(failure);
  return "Monitoring ended by a failure: " + failure;
}

TaskEnd run_agent(StopEvent& stop_event) {
  TaskInputs inputs = shared_task_inputs();
  inputs.healing = CameraHealing{};
  return run_agent_on(stop_event, inputs, open_camera, real_clock());
}

}  // namespace orvanta
