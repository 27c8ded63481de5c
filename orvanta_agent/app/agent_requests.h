// What the running agent does at the requests of the user's programs
// (requests.h): one handler per kind of request, all in request_handlers,
// each acting on what AgentRequests holds for it.
//
// Only an agent that monitors takes requests: a second agent in the folder,
// or one that could not start, leaves them to the agent that owns the
// camera and the clips.
//
// Errors: nothing here throws; a handler says in the log what the user must know.
#pragma once

#include <filesystem>
#include <memory>

#include "motion_observer.h"
#include "pause.h"
#include "preview_publisher.h"
#include "request_watcher.h"
#include "settings.h"
#include "upload_queue.h"

namespace orvanta {

// What the requests act on.
struct RequestTargets {
  std::shared_ptr<PreviewPublisher> preview;
  // The queue whose worker sends the waiting clips when asked.
  UploadQueue* upload_queue = nullptr;
  // The user's pause, which "pause" begins and "resume" ends.
  PauseControl* pause = nullptr;
};

// The handler of each kind of request the agent takes.
RequestWatcher::Handlers request_handlers(const RequestTargets& targets);

// What sees every pass of the monitoring loop for the requests (the
// preview): set by AgentRequests before the monitoring task starts and read
// by the task once, at its start (task.cpp). Empty while no agent program
// takes requests (the tools, the tests' own tasks).
extern MotionObserver REQUESTED_PASS_OBSERVER;

// The requests taken while the agent program monitors in `base_dir` with the
// settings `config`: the targets made, the observer set, the user's pause
// (PAUSE) kept in its file there, and the watcher started; all ended, and the preview's files removed, when it goes.
class AgentRequests {
 public:
  AgentRequests(const std::filesystem::path& base_dir, const Json& config);
  ~AgentRequests();
  AgentRequests(const AgentRequests&) = delete;
  AgentRequests& operator=(const AgentRequests&) = delete;

 private:
  RequestTargets targets_;
  std::unique_ptr<RequestWatcher> watcher_;
};

}  // namespace orvanta
