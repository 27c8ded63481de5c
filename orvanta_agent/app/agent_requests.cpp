// The running agent's request handlers; see agent_requests.h.
#include "agent_requests.h"

#include "orvanta_names.h"
#include "shared_state.h"

namespace orvanta {

MotionObserver REQUESTED_PASS_OBSERVER;

namespace {

// The figures' min_motion_area; a value the task cannot use stops the task
// before any frame, so the default serves until then.
long long min_motion_area_of(const Json& config) {
  return as_whole_number(setting_value(config, "min_motion_area")).value_or(whole_number_default("min_motion_area"));
}

}  // namespace

RequestWatcher::Handlers request_handlers(const RequestTargets& targets) {
  RequestWatcher::Handlers handlers;
  if (targets.upload_queue) {
    handlers[RequestKind::send_waiting] = [queue = targets.upload_queue](const Request&) {
      queue->ask_to_send_waiting();
    };
  }
  handlers[RequestKind::preview] = [preview = targets.preview](const Request& request) {
    preview->publish_until(request.until);
  };
  if (targets.pause) {
    handlers[RequestKind::pause] = [pause = targets.pause](const Request& request) { pause->pause(request.until); };
    handlers[RequestKind::resume] = [pause = targets.pause](const Request&) { pause->resume(); };
  }
  return handlers;
}

AgentRequests::AgentRequests(const std::filesystem::path& base_dir, const Json& config) {
  targets_.upload_queue = &UPLOAD_QUEUE;
  // A pause "until resumed" lasts over a restart in its file; one whose time
  // came while no agent ran is over.
  PAUSE.keep_in(base_dir / names::PAUSE_FILE, system_wall_seconds());
  targets_.pause = &PAUSE;
  targets_.preview = std::make_shared<PreviewPublisher>(base_dir / names::PREVIEW_FOLDER, min_motion_area_of(config));
  // The observer keeps the preview alive as long as a task cut off by the
  // program's end may still call it; stopped, it ignores what it sees.
  REQUESTED_PASS_OBSERVER = [preview = targets_.preview](const MotionSample& sample) { preview->see(sample); };
  watcher_ = std::make_unique<RequestWatcher>(base_dir, request_handlers(targets_));
}

AgentRequests::~AgentRequests() {
  watcher_.reset();
  targets_.preview->stop();
}

}  // namespace orvanta
