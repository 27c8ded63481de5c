// The monitoring task, from its settings to "Agent stopped.". The camera loop
// runs on this thread; the upload worker on a detached thread of its own, so
// that it never keeps the program alive past its window.
#include "task.h"

#include <exception>
#include <string>
#include <thread>

#include <opencv2/core/utility.hpp>

#include "agent_settings.h"
#include "clip_names.h"
#include "clip_writer.h"
#include "log.h"
#include "platform.h"
#include "recorder.h"
#include "secrets.h"
#include "shared_state.h"
#include "text.h"
#include "transcode.h"
#include "upload.h"
#include "upload_worker.h"

namespace orvanta {

namespace {

// The second line of every reason the task gives for ending by itself.
constexpr const char* SEE_THE_LOG = "See orvanta_agent.log in this folder.";

RecorderSettings recorder_settings(const AgentSettings& settings, const std::filesystem::path& clips_dir) {
  return RecorderSettings{clips_dir,
                          settings.pc_id,
                          settings.fps,
                          settings.min_motion_area,
                          settings.record_idle_seconds,
                          settings.max_clip_seconds};
}

}  // namespace

TaskInputs shared_task_inputs() { return TaskInputs{CONFIG, BASE_DIR, CLIPS_DIR, FFMPEG_PATH, UPLOAD_QUEUE}; }

TaskEnd run_agent_on(StopEvent& stop_event, const TaskInputs& inputs, const SourceOpener& open_source,
                     const MonitorClock& clock, const MotionObserver& observe) {
  // OpenCV's worker pool costs more CPU than it saves on steps of a millisecond.
  cv::setNumThreads(1);
  AgentSettings settings;
  try {
    settings = read_agent_settings(inputs.config);
  } catch (const std::exception& error) {
    report_error(std::string("monitoring not started: ") + error.what());
    return std::string("A setting in config.json cannot be used.\n") + SEE_THE_LOG;
  }

  log("Orvanta", "Agent started. Watching for motion...");
  log("Orvanta", "PC ID: " + settings.pc_id);
  log("Orvanta", "Upload: " + url_for_log(settings.upload_url, settings.api_key) +
                     " (verify_tls=" + flag_text(settings.verify_tls) + ")");
  log("Orvanta", "Base dir: " + platform::path_to_utf8(inputs.base_dir));
  log("Orvanta", "Clips dir: " + platform::path_to_utf8(inputs.clips_dir));

  UploadQueue& queue = inputs.upload_queue;
  // Detached: the worker must never keep the program alive past its window.
  std::thread(upload_worker, std::ref(queue), TranscodeChoice{inputs.ffmpeg_path, transcoding_wanted(inputs.config)},
              upload_target(settings))
      .detach();

  std::optional<FrameSource> source = open_source(settings);
  if (!source) return "Cannot open camera index " + std::to_string(settings.camera_index) + ".\n" + SEE_THE_LOG;

  std::string failure;
  try {
    Recorder recorder(recorder_settings(settings, inputs.clips_dir), open_video_writer, clock.wall_time,
                      [&queue](const std::filesystem::path& clip) { queue.put(clip); });
    run_motion_loop(stop_event, *source, clock, recorder, observe);
  } catch (const std::exception& error) {
    failure = describe_error(error);
  } catch (...) {
    failure = "unknown failure";
  }

  if (source->release) source->release();
  queue.put(std::nullopt);
  queue.wait_all_done();
  log("Orvanta", "Agent stopped.");
  if (failure.empty()) return std::nullopt;
  report_error("monitoring ended by a failure: " + failure);
  return std::string("Monitoring ended by a failure.\n") + SEE_THE_LOG;
}

TaskEnd run_agent_in_folder(StopEvent& stop_event, const TaskInputs& inputs, const SourceOpener& open_source,
                            const MonitorClock& clock) {
  const std::filesystem::path lock_path = inputs.base_dir / AGENT_LOCK_FILENAME;
  std::string error;
  std::optional<platform::FileLock> lock = platform::try_lock_file(lock_path, &error);
  if (!lock && error.empty()) {
    log("Orvanta", "Not monitoring: another Orvanta agent is already watching from this folder.");
    return "Another Orvanta agent is already\nwatching from this folder.";
  }
  if (!lock) {
    log("Orvanta", "Not monitoring: cannot take " + platform::path_to_utf8(lock_path) + ": " + error);
    return std::string("Cannot take orvanta_agent.lock.\n") + SEE_THE_LOG;
  }
  // Only the lock's holder may judge the clips folder: another agent's clip
  // being written looks cut off.
  tidy_clips_folder(inputs.clips_dir);
  return run_agent_on(stop_event, inputs, open_source, clock);
}

TaskEnd run_agent(StopEvent& stop_event) {
  return run_agent_in_folder(stop_event, shared_task_inputs(), open_camera, real_clock());
}

}  // namespace orvanta
