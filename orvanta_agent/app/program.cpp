// The agent program's start and end; see program.h.
#include "program.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "agent_requests.h"
#include "clip_names.h"
#include "log.h"
#include "orvanta_names.h"
#include "platform.h"
#include "settings.h"
#include "shared_state.h"
#include "startup.h"
#include "upload_queue.h"

namespace orvanta {

namespace {

// What the status file must never show, from the settings as loaded (the
// defaults when start-up stopped before them).
StatusSecrets status_secrets() {
  const Json& camera_url =
      CONFIG.is_object() && CONFIG.contains(CAMERA_URL_SETTING) ? CONFIG[CAMERA_URL_SETTING] : Json(nullptr);
  return StatusSecrets{as_text(setting_value(CONFIG, "api_key")), as_text(setting_value(CONFIG, "upload_url")),
                       camera_url.is_string() ? camera_url.get<std::string>() : std::string()};
}

// The status writer's report: a failure said once until the file is
// written again, so that a folder that cannot be written does not fill the log.
std::function<void(bool)> say_when_status_not_written(const std::filesystem::path& path) {
  auto told = std::make_shared<std::atomic<bool>>(false);
  return [told, shown = platform::path_to_utf8(path)](bool wrote) {
    if (wrote) {
      told->store(false);
    } else if (!told->exchange(true)) {
      log("Orvanta", "Cannot write " + shown + "; the tray cannot show how Orvanta is.");
    }
  };
}

// The end code for the tray: what kept the agent from monitoring, where
// starting it again would change nothing, else whether start-up failed.
int end_code(const AgentStart& start, const Health& health) {
  switch (health.snapshot().problem) {
    case ProblemKind::another_agent:
      return AGENT_END_ANOTHER_AGENT;
    case ProblemKind::setting:
      return AGENT_END_SETTING;
    default:
      return start.failed ? AGENT_END_FAILED : AGENT_END_STOPPED;
  }
}

}  // namespace

int run_agent_program_in(const std::filesystem::path& base_dir, Health& health, const MonitoringTask& monitoring_task,
                         const ProgramLimits& limits) {
  // Asked to end during start-up, the agent still ends as its close box
  // would, once the window runs.
  init_window();
  platform::on_termination_request(stop_by_system);
  AgentStart start = start_agent(base_dir, health);
  std::optional<StatusFileWriter> status;
  if (start.writes_status) {
    const std::filesystem::path status_path = base_dir / names::STATUS_FILE;
    status.emplace(health, status_path, platform::current_process_id(), status_secrets(), limits.status_interval,
                   say_when_status_not_written(status_path));
  }
  // The requests of the user's programs go to the agent that owns the camera
  // and the clips: one that monitors. The window's Resume ends the user's
  // pause as a resume request does, its "Send now" sends the waiting clips
  // as the tray's "Send waiting clips" does.
  std::optional<AgentRequests> requests;
  if (start.monitors) {
    requests.emplace(base_dir, CONFIG);
    set_resume_handler([] { PAUSE.resume(); });
    set_send_now_handler([] { UPLOAD_QUEUE.ask_to_send_waiting(); });
  }
  const bool ended = run_gui_with_agent(health, base_dir / names::LOG_FILE,
                                        start.monitors ? monitoring_task : MonitoringTask{}, limits.stop_wait);
  if (!ended) {
    const std::size_t unsent = UPLOAD_QUEUE.unfinished_clips();
    if (unsent == 1) log("Orvanta", "Stopped before 1 clip was sent; it stays in clips/.");
    if (unsent > 1)
      log("Orvanta", "Stopped before " + std::to_string(unsent) + " clips were sent; they stay in clips/.");
  }
  requests.reset();
  // The status file's last word, so that nothing reads the ended agent as
  // monitoring; the clips folder is counted as it is left.
  if (status) {
    const std::optional<long long> waiting = CLIPS_DIR.empty() ? std::nullopt : count_waiting_clips(CLIPS_DIR);
    status->write_stopped(waiting.value_or(health.snapshot().clips_waiting));
  }
  // A clean end leaves no lock file behind (the lock's owner removes it); an
  // agent cut off by its end leaves its file, which the next one takes over.
  start.lock.reset();
  return end_code(start, health);
}

[[noreturn]] void run_agent_program(const MonitoringTask& monitoring_task, const ProgramLimits& limits) {
  int status = 1;
  std::filesystem::path base_dir;
  try {
    base_dir = get_base_dir();
  } catch (const std::exception& error) {
    report_error(std::string("cannot tell the program's folder: ") + error.what());
  }
  if (!base_dir.empty()) status = run_agent_program_in(base_dir, HEALTH, monitoring_task, limits);
  // Threads may still run (an upload, a transcoding): end without running
  // static destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace orvanta
