// The monitoring task: its settings read once, the start lines, the upload
// worker started, the frame source opened, the loop run, and the shutdown
// that hands everything queued to the worker before "Agent stopped.". The
// folder's lock keeps a second agent from watching from the same folder.
//
// The task reads the program's shared state once, at its start
// (shared_task_inputs), and hands each stage a small struct of what it uses:
// the recorder its settings, the worker its transcoding choice and upload
// target. Tests build TaskInputs of their own.
//
// Errors: the task's functions never throw. A task that cannot start or
// ends by a failure logs why (or writes it on standard error) and gives back
// a reason for the window.
#pragma once

#include <filesystem>
#include <optional>

#include "camera.h"
#include "monitoring_task.h"
#include "motion/motion_observer.h"
#include "motion_loop.h"
#include "settings.h"
#include "upload_queue.h"

namespace orvanta {

// What the task takes from the program's shared state.
struct TaskInputs {
  Json config;
  std::filesystem::path base_dir;
  std::filesystem::path clips_dir;
  std::optional<std::filesystem::path> ffmpeg_path;
  UploadQueue& upload_queue;
};

// CONFIG, BASE_DIR, CLIPS_DIR, FFMPEG_PATH and UPLOAD_QUEUE as start-up set them.
TaskInputs shared_task_inputs();

// The lock an agent holds on its folder while it monitors: two agents in one
// folder would fight over the camera and the clip names.
inline constexpr const char* AGENT_LOCK_FILENAME = "orvanta_agent.lock";

// Takes the folder's lock (base_dir/orvanta_agent.lock), then runs
// run_agent_on while holding it. Ends at once, logging why, when another
// agent holds it or it cannot be taken.
TaskEnd run_agent_in_folder(StopEvent& stop_event, const TaskInputs& inputs, const SourceOpener& open_source,
                            const MonitorClock& clock);

// The monitoring task on any source and clock: settings, start lines, upload
// worker, source, loop, shutdown. Returns when it is all done. The source
// stands for the camera: when it cannot be opened, the reason names camera
// `camera_index`, and the worker is left waiting on the queue, as the
// program leaves it. `observe`, when given, sees every compared frame.
TaskEnd run_agent_on(StopEvent& stop_event, const TaskInputs& inputs, const SourceOpener& open_source,
                     const MonitorClock& clock, const MotionObserver& observe = {});

}  // namespace orvanta
