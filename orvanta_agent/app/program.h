// The agent program from its start to its end: start-up, the status file,
// the window with the monitoring task, and the end of the process.
//
// The program ends with std::_Exit after at most MONITOR_STOP_WAIT of waiting
// for the task, even while worker threads still run (an upload, a
// transcoding), so that no static destructor runs under them.
#pragma once

#include <chrono>
#include <filesystem>

#include "health.h"
#include "monitoring_task.h"
#include "status_file.h"
#include "window.h"

namespace orvanta {

// The agent program's waits; tests pass short ones.
struct ProgramLimits {
  std::chrono::milliseconds stop_wait = MONITOR_STOP_WAIT;
  std::chrono::milliseconds status_interval = STATUS_WRITE_INTERVAL;
};

// The agent program in `base_dir` up to the end of its window: start-up
// (startup.h's start_agent) reporting to `health`, the status file kept when
// this agent may keep it, and the window, with `monitoring_task` when
// start-up let it monitor, else alone with the reason. When the wait for the
// task runs out with clips unsent, the log says so. Gives the exit status: 0,
// or 1 when start-up failed. A request from outside to end (a signal, the end
// of the session) is taken as the close box.
int run_agent_program_in(const std::filesystem::path& base_dir, Health& health, const MonitoringTask& monitoring_task,
                         const ProgramLimits& limits = {});

// The agent program: run_agent_program_in the program's own folder with the
// program's health (HEALTH), then the end of the program with its status.
[[noreturn]] void run_agent_program(const MonitoringTask& monitoring_task, const ProgramLimits& limits = {});

}  // namespace orvanta
