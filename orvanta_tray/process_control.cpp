// Finding, starting and ending the agent process; see process_control.h.
//
// The locked helpers below assume AGENT_LOCK is held; the public functions
// take it. Starting happens under the lock, so two starts that race (the
// start-up thread and "Start Orvanta") launch one agent, not two.
#include "process_control.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace orvanta_tray {

const std::string AGENT_NAME = platform::program_file_name("orvanta_agent");
std::filesystem::path BASE_DIR = platform::executable_path().parent_path();
std::optional<std::filesystem::path> AGENT_EXE;
std::optional<platform::Process> AGENT_PROC;
std::mutex AGENT_LOCK;
ErrorBox ERROR_BOX = nullptr;

namespace {

using Clock = std::chrono::steady_clock;

// How often a stop looks whether the agent has gone, and how many times it
// looks once it has terminated it.
constexpr auto STOP_CHECK_INTERVAL = std::chrono::milliseconds(100);
constexpr int TERMINATED_CHECKS = 30;

bool AGENT_STARTS_ALLOWED = true;

// Of AGENT_PROC: the folder of the program it was started from, when it
// started, and when it was first seen ended.
std::filesystem::path AGENT_FOLDER;
Clock::time_point AGENT_STARTED;
std::optional<Clock::time_point> AGENT_ENDED;

// The agent a stop has taken out of AGENT_PROC and waits for; 0 while no
// stop waits. STOP_ENDED is told when it goes back to 0.
std::int64_t STOPPING_PID = 0;
std::filesystem::path STOPPING_FOLDER;
std::condition_variable STOP_ENDED;

void show_error(const std::string& text) {
  if (ERROR_BOX) ERROR_BOX("Orvanta tray", text);
}

bool is_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

std::optional<std::filesystem::path> find_agent_exe_locked() {
  if (AGENT_EXE && is_file(*AGENT_EXE)) return AGENT_EXE;
  for (const auto& candidate : {resource_path(AGENT_NAME), resource_path("dist", AGENT_NAME)}) {
    if (is_file(candidate)) {
      AGENT_EXE = candidate;
      return candidate;
    }
  }
  return std::nullopt;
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

// True while AGENT_PROC runs; notes when it is first seen ended.
bool agent_proc_running_locked() {
  if (!AGENT_PROC) return false;
  if (platform::process_running(*AGENT_PROC)) return true;
  if (!AGENT_ENDED) AGENT_ENDED = Clock::now();
  return false;
}

bool is_agent_running_locked() { return STOPPING_PID != 0 || agent_proc_running_locked(); }

// The agent stop_agent has taken out of AGENT_PROC: asked to stop, waited
// for, terminated when it has not gone, and reaped. Without AGENT_LOCK.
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

// Takes the held agent out of AGENT_PROC for a stop to wait on; nothing when
// none is held. AGENT_LOCK held, and no other stop waiting.
std::optional<platform::Process> take_agent_for_stop_locked() {
  if (!AGENT_PROC) return std::nullopt;
  platform::Process process = std::move(*AGENT_PROC);
  AGENT_PROC.reset();
  STOPPING_PID = process.id();
  STOPPING_FOLDER = AGENT_FOLDER;
  return process;
}

void stop_ended() {
  {
    std::lock_guard<std::mutex> lock(AGENT_LOCK);
    STOPPING_PID = 0;
  }
  STOP_ENDED.notify_all();
}

}  // namespace

std::optional<std::filesystem::path> find_agent_exe() {
  std::lock_guard<std::mutex> lock(AGENT_LOCK);
  return find_agent_exe_locked();
}

bool is_agent_running() {
  std::lock_guard<std::mutex> lock(AGENT_LOCK);
  return is_agent_running_locked();
}

void ensure_agent_running() {
  std::unique_lock<std::mutex> lock(AGENT_LOCK);
  if (!AGENT_STARTS_ALLOWED || is_agent_running_locked()) return;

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
  AGENT_PROC = std::move(started.process);
  AGENT_FOLDER = agent_exe->parent_path();
  AGENT_STARTED = Clock::now();
  AGENT_ENDED.reset();
}

void allow_agent_starts(bool allowed) {
  std::lock_guard<std::mutex> lock(AGENT_LOCK);
  AGENT_STARTS_ALLOWED = allowed;
}

void stop_agent(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(AGENT_LOCK);
  STOP_ENDED.wait(lock, [] { return STOPPING_PID == 0; });
  std::optional<platform::Process> process = take_agent_for_stop_locked();
  lock.unlock();
  if (!process) return;
  end_process(std::move(*process), wait);
  stop_ended();
}

bool stop_agent_in_background(void (*done)(), std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> lock(AGENT_LOCK);
  if (STOPPING_PID != 0) {
    // The stop that waits now tells when it has ended.
    std::thread([done] {
      {
        std::unique_lock<std::mutex> waiting(AGENT_LOCK);
        STOP_ENDED.wait(waiting, [] { return STOPPING_PID == 0; });
      }
      if (done) done();
    }).detach();
    return true;
  }
  std::optional<platform::Process> process = take_agent_for_stop_locked();
  if (!process) return false;
  std::thread([process = std::move(*process), wait, done]() mutable {
    end_process(std::move(process), wait);
    stop_ended();
    if (done) done();
  }).detach();
  return true;
}

AgentRun agent_run() {
  std::lock_guard<std::mutex> lock(AGENT_LOCK);
  AgentRun run;
  if (STOPPING_PID != 0) {
    run.kind = AgentRun::Kind::stopping;
    run.pid = STOPPING_PID;
    run.folder = STOPPING_FOLDER;
    return run;
  }
  if (!AGENT_PROC) return run;
  run.pid = AGENT_PROC->id();
  run.folder = AGENT_FOLDER;
  if (agent_proc_running_locked()) {
    run.kind = AgentRun::Kind::running;
  } else {
    run.kind = AgentRun::Kind::ended;
    run.ran_for = *AGENT_ENDED - AGENT_STARTED;
    run.exit_status = AGENT_PROC->exit_status();
  }
  return run;
}

}  // namespace orvanta_tray
