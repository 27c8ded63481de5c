// Finding, starting and ending the agent process; see process_control.h.
//
// The locked helpers below assume AGENT_LOCK is held; the public functions
// take it. Starting happens under the lock, so two starts that race (the
// start-up thread and "Start Orvanta") launch one agent, not two.
#include "process_control.h"

#include <chrono>
#include <thread>

namespace orvanta_tray {

const std::string AGENT_NAME = platform::program_file_name("orvanta_agent");
std::filesystem::path BASE_DIR = platform::executable_path().parent_path();
std::optional<std::filesystem::path> AGENT_EXE;
std::optional<platform::Process> AGENT_PROC;
std::mutex AGENT_LOCK;
ErrorBox ERROR_BOX = nullptr;

namespace {

// How often and how far apart stop_agent looks whether the agent has gone,
// after asking it to stop and again after terminating it.
constexpr int STOP_CHECKS = 30;
constexpr auto STOP_CHECK_INTERVAL = std::chrono::milliseconds(100);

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

// Checks up to STOP_CHECKS times, STOP_CHECK_INTERVAL apart, whether
// `process` has ended; true as soon as it has.
bool wait_for_end(platform::Process& process) {
  for (int check = 1;; ++check) {
    if (!platform::process_running(process)) return true;
    if (check == STOP_CHECKS) return false;
    std::this_thread::sleep_for(STOP_CHECK_INTERVAL);
  }
}

bool is_agent_running_locked() { return AGENT_PROC && platform::process_running(*AGENT_PROC); }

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
  if (is_agent_running_locked()) return;

  const auto agent_exe = find_agent_exe_locked();
  if (!agent_exe) {
    lock.unlock();
    show_error("Orvanta agent executable not found.\n\nExpected '" + AGENT_NAME + "' in either:\n  - " +
               platform::path_to_utf8(resource_path(AGENT_NAME)) + "\n  - " +
               platform::path_to_utf8(resource_path("dist", AGENT_NAME)) +
               "\n\nPlease move the agent .exe there and restart.");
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
}

void stop_agent() {
  std::lock_guard<std::mutex> lock(AGENT_LOCK);
  if (!AGENT_PROC) return;
  // Asked first, as its own close box would, so that it finishes the clip it
  // is recording; terminated only when it could not be asked or has not gone
  // in time, and then waited for briefly so that it is reaped, not left behind.
  if (platform::process_running(*AGENT_PROC)) {
    if (!platform::request_stop(*AGENT_PROC) || !wait_for_end(*AGENT_PROC)) {
      platform::terminate_process(*AGENT_PROC);
      wait_for_end(*AGENT_PROC);
    }
  }
  AGENT_PROC.reset();
}

}  // namespace orvanta_tray
