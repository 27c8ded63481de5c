// The tray's control of the agent process: find the agent's program file,
// start it detached, tell whether it still runs, and end it.
//
// The tray knows only the agent it started itself. AGENT_PROC and AGENT_EXE
// are reached from the start-up thread, from the GUI thread (the menu and
// the tick that has the icon follow the agent) and from the thread a stop
// waits on, so every read and write of them happens under AGENT_LOCK; an
// error box is shown only after the lock is let go, and a stop waits for the
// agent without it, so that neither a box waiting for the user nor an agent
// finishing its clip ever holds up the menu.
// This part has no GUI toolkit in it: the box it shows is whatever ERROR_BOX
// points at, which lets it build and run where no Qt exists.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform.h"

namespace orvanta_tray {

inline const std::string APP_NAME = "Orvanta";
// The agent's program file name on this OS: "orvanta_agent.exe" on Windows.
extern const std::string AGENT_NAME;

// The folder that holds the running tray program, absolute. Set before any
// thread starts and only read afterwards.
extern std::filesystem::path BASE_DIR;

// The agent's program path once found, remembered for later calls.
extern std::optional<std::filesystem::path> AGENT_EXE;
// The agent process this tray started, running or ended by itself.
extern std::optional<platform::Process> AGENT_PROC;
// Guards AGENT_EXE and AGENT_PROC.
extern std::mutex AGENT_LOCK;

// Shows a modal error box and returns once the user has dismissed it. While
// it is empty no box is shown; the program points it at the desktop's box.
using ErrorBox = void (*)(const std::string& title, const std::string& text);
extern ErrorBox ERROR_BOX;

// BASE_DIR joined with the given parts (UTF-8 texts).
template <typename... Parts>
std::filesystem::path resource_path(const Parts&... parts) {
  return (BASE_DIR / ... / platform::utf8_to_path(parts));
}

// The agent's program path: the remembered one while that file exists, else
// the first of BASE_DIR/AGENT_NAME and BASE_DIR/dist/AGENT_NAME that exists.
std::optional<std::filesystem::path> find_agent_exe();

// True while the agent this tray started has not ended. Never waits.
bool is_agent_running();

// Starts the agent (no arguments, its own folder as working folder, detached)
// unless the one this tray started still runs, or starts are not allowed.
// Failures are shown in a box.
void ensure_agent_running();

// Allows starts (the default) or refuses them from now on: a tray that is
// ending refuses them, so that a start still on its way (the start-up
// thread's) leaves no agent behind it.
void allow_agent_starts(bool allowed);

// How long a stop waits for the agent it asked before terminating it: the
// agent itself waits up to 5 s for its clip to be finished and its queue
// handled, then ends; the rest is the margin for its own way out.
inline constexpr std::chrono::milliseconds AGENT_STOP_WAIT{7000};

// Ends the agent this tray started, if any, and forgets it in every case. It
// is first asked to stop as its own close box would ask it (SIGTERM; WM_CLOSE
// to its window), which lets it finish the clip it is recording, and is
// looked at every 0.1 s for up to `wait`. Only when it could not be asked or
// has not gone by then is it terminated, and looked at up to 30 times 0.1 s
// apart. The waiting happens without AGENT_LOCK: meanwhile the agent counts
// as running (is_agent_running) and as stopping (agent_run), and a start does
// nothing. A stop while another one waits waits for that one to end.
void stop_agent(std::chrono::milliseconds wait = AGENT_STOP_WAIT);

// Does what stop_agent does on a thread of its own, so that the caller (the
// menu) never waits; `done`, when given, is called on that thread once the
// agent has gone. False when no agent was held and none is being stopped, in
// which case `done` is not called. True also while an earlier stop still
// waits: `done` is then called once that one has ended.
bool stop_agent_in_background(void (*done)(), std::chrono::milliseconds wait = AGENT_STOP_WAIT);

// The agent process this tray started, as the icon shows it.
struct AgentRun {
  enum class Kind { none, running, stopping, ended };
  Kind kind = Kind::none;
  std::int64_t pid = 0;
  // The folder of its program file: its log, settings and status file are there.
  std::filesystem::path folder;
  // How long it ran, once it has ended by itself.
  std::chrono::steady_clock::duration ran_for{};
  // Its exit status once it has ended by itself, as platform::Process gives it.
  std::optional<long long> exit_status;
};

// The agent process this tray started, now. Never waits; reaps one that has
// ended, which then counts as ended until the next start.
AgentRun agent_run();

}  // namespace orvanta_tray
