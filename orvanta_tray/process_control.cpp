// Finding, starting and ending the agent process; see process_control.h.
//
// The public functions take the lock. Starting happens under the lock, so two
// starts that race (the start-up thread and "Start Orvanta") launch one agent,
// not two.
#include "process_control.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace orvanta_tray {

const std::string AGENT_NAME = platform::program_file_name("orvanta_agent");

namespace {

// How often a stop looks whether the agent has gone, and how many times it
// looks once it has terminated it.
constexpr auto STOP_CHECK_INTERVAL = std::chrono::milliseconds(100);
constexpr int TERMINATED_CHECKS = 30;

bool is_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// Looks every STOP_CHECK_INTERVAL, `checks` times in all, whether `process`
// has ended; true as soon as it has.
bool wait_for_end(platform::Process& process, long long checks) {
  for (long long check = 1;; ++check) {
    if (!platform::process_running(process)) return true;
    if (check >= checks) return false;
    std::this_thread::sleep_for(STOP_CHECK_INTERVAL);
  }
}

// The agent a stop has taken out of the TrayAgent: asked to stop, waited
// for, terminated when it has not gone, and reaped. Without the lock.
void end_process(platform::Process process, std::chrono::milliseconds wait) {
  // Asked first, as its own close box would, so that it finishes the clip it
  // is recording; terminated only when it could not be asked or has not gone
  // in time, and then waited for briefly so that it is reaped, not left behind.
  if (platform::process_running(process)) {
    const long long checks = std::max<long long>(1, wait / STOP_CHECK_INTERVAL);
    if (!platform::request_stop(process) || !wait_for_end(process, checks)) {
      platform::terminate_process(process);
      wait_for_end(process, TERMINATED_CHECKS);
    }
  }
}

}  // namespace

TrayAgent::TrayAgent(std::filesystem::path base_dir, ErrorBox error_box, SteadyClock clock)
    : base_dir_(std::move(base_dir)), error_box_(error_box), clock_(clock) {}

TrayAgent::~TrayAgent() {
  std::unique_lock<std::mutex> lock(lock_);
  changed_.wait(lock, [this] { return background_threads_ == 0; });
}

void TrayAgent::show_error(const std::string& text) const {
  if (error_box_) error_box_("Orvanta tray", text);
}

std::optional<std::filesystem::path> TrayAgent::find_agent_exe_locked() {
  if (agent_exe_ && is_file(*agent_exe_)) return agent_exe_;
  for (const auto& candidate : {resource_path(AGENT_NAME), resource_path("dist", AGENT_NAME)}) {
    if (is_file(candidate)) {
      agent_exe_ = candidate;
      return candidate;
    }
  }
  return std::nullopt;
}

// True while agent_proc_ runs; notes when it is first seen ended.
bool TrayAgent::agent_proc_running_locked() {
  if (!agent_proc_) return false;
  if (platform::process_running(*agent_proc_)) return true;
  if (!agent_ended_) agent_ended_ = clock_();
  return false;
}

bool TrayAgent::is_agent_running_locked() { return stopping_pid_ != 0 || agent_proc_running_locked(); }

// Takes the held agent out of agent_proc_ for a stop to wait on; nothing when
// none is held. No other stop waiting.
std::optional<platform::Process> TrayAgent::take_agent_for_stop_locked() {
  if (!agent_proc_) return std::nullopt;
  platform::Process process = std::move(*agent_proc_);
  agent_proc_.reset();
  stopping_pid_ = process.id();
  stopping_folder_ = agent_folder_;
  return process;
}

void TrayAgent::stop_ended() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    stopping_pid_ = 0;
  }
  changed_.notify_all();
}

template <typename Work>
void TrayAgent::run_in_background_locked(Work work) {
  ++background_threads_;
  std::thread([this, work = std::move(work)]() mutable {
    work();
    // Told under the lock: the destructor cannot go on before this is let go.
    std::lock_guard<std::mutex> lock(lock_);
    --background_threads_;
    changed_.notify_all();
  }).detach();
}

std::optional<std::filesystem::path> TrayAgent::find_agent_exe() {
  std::lock_guard<std::mutex> lock(lock_);
  return find_agent_exe_locked();
}

std::optional<std::filesystem::path> TrayAgent::agent_exe() {
  std::lock_guard<std::mutex> lock(lock_);
  return agent_exe_;
}

bool TrayAgent::is_agent_running() {
  std::lock_guard<std::mutex> lock(lock_);
  return is_agent_running_locked();
}

void TrayAgent::ensure_agent_running() {
  std::unique_lock<std::mutex> lock(lock_);
  if (!starts_allowed_ || is_agent_running_locked()) return;

  const auto agent_exe = find_agent_exe_locked();
  if (!agent_exe) {
    lock.unlock();
    // The program file's kind in the words of this OS.
    const std::string agent_kind = AGENT_NAME.ends_with(".exe") ? "the agent .exe" : "the agent program";
    show_error("Orvanta agent executable not found.\n\nExpected '" + AGENT_NAME + "' in either:\n  - " +
               platform::path_to_utf8(resource_path(AGENT_NAME)) + "\n  - " +
               platform::path_to_utf8(resource_path("dist", AGENT_NAME)) + "\n\nPlease move " + agent_kind +
               " there and restart.");
    return;
  }

  platform::StartResult started = platform::start_detached(*agent_exe, agent_exe->parent_path());
  if (!started.started) {
    lock.unlock();
    show_error("Could not start Orvanta agent:\n\n" + started.error);
    return;
  }
  // The one it replaces has ended by itself; its handle goes with it.
  agent_proc_ = std::move(started.process);
  agent_folder_ = agent_exe->parent_path();
  agent_started_ = clock_();
  agent_ended_.reset();
}

void TrayAgent::ensure_agent_running_in_background() {
  std::lock_guard<std::mutex> lock(lock_);
  run_in_background_locked([this] { ensure_agent_running(); });
}

void TrayAgent::allow_agent_starts(bool allowed) {
  std::lock_guard<std::mutex> lock(lock_);
  starts_allowed_ = allowed;
}

void TrayAgent::stop_agent(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(lock_);
  changed_.wait(lock, [this] { return stopping_pid_ == 0; });
  std::optional<platform::Process> process = take_agent_for_stop_locked();
  lock.unlock();
  if (!process) return;
  end_process(std::move(*process), wait);
  stop_ended();
}

bool TrayAgent::stop_agent_in_background(std::function<void()> done, std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> lock(lock_);
  if (stopping_pid_ != 0) {
    // The stop that waits now tells when it has ended.
    run_in_background_locked([this, done = std::move(done)] {
      {
        std::unique_lock<std::mutex> waiting(lock_);
        changed_.wait(waiting, [this] { return stopping_pid_ == 0; });
      }
      if (done) done();
    });
    return true;
  }
  std::optional<platform::Process> process = take_agent_for_stop_locked();
  if (!process) return false;
  run_in_background_locked([this, process = std::move(*process), wait, done = std::move(done)]() mutable {
    end_process(std::move(process), wait);
    stop_ended();
    if (done) done();
  });
  return true;
}

AgentRun TrayAgent::agent_run() {
  std::lock_guard<std::mutex> lock(lock_);
  AgentRun run;
  if (stopping_pid_ != 0) {
    run.kind = AgentRun::Kind::stopping;
    run.pid = stopping_pid_;
    run.folder = stopping_folder_;
    return run;
  }
  if (!agent_proc_) return run;
  run.pid = agent_proc_->id();
  run.folder = agent_folder_;
  if (agent_proc_running_locked()) {
    run.kind = AgentRun::Kind::running;
  } else {
    run.kind = AgentRun::Kind::ended;
    run.ran_for = *agent_ended_ - agent_started_;
    run.exit_status = agent_proc_->exit_status();
  }
  return run;
}

}  // namespace orvanta_tray
