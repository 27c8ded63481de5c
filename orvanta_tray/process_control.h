// The tray's control of the agent process: find the agent's program file,
// start it detached, tell whether it still runs, and end it.
//
// The tray knows only the agent it started itself: a TrayAgent holds that
// one, with the folder it is looked for in and the box that shows what the
// user must act on. The program has one, set up in main from the tray's own
// folder; each test makes its own. Its state is reached from the start-up
// thread, from the GUI thread (the menu and the tick that has the icon follow
// the agent) and from the thread a stop waits on, so every read and write of
// it happens under its lock; an error box is shown only after the lock is let
// go, and a stop waits for the agent without it, so that neither a box
// waiting for the user nor an agent finishing its clip ever holds up the menu.
// This part has no GUI toolkit in it: the box it shows is whatever ErrorBox
// it was given, which lets it build and run where no Qt exists.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform.h"

namespace orvanta_tray {

inline const std::string APP_NAME = "Orvanta";
// The agent's program file name on this OS: "orvanta_agent.exe" on Windows.
extern const std::string AGENT_NAME;

// Shows a modal error box and returns once the user has dismissed it.
using ErrorBox = void (*)(const std::string& title, const std::string& text);

// How long a stop waits for the agent it asked before terminating it: the
// agent itself waits up to 5 s for its clip to be finished and its queue
// handled, then ends; the rest is the margin for its own way out.
inline constexpr std::chrono::milliseconds AGENT_STOP_WAIT{7000};

// The tray's monotonic clock: std::chrono::steady_clock::now, or a test's
// own, which it sets forward instead of waiting.
using SteadyClock = std::chrono::steady_clock::time_point (*)();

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

// The agent this tray controls: where its program file is looked for, the
// path it was found at, the process started from it, and the box its
// failures are shown in. Its functions may be called from any thread.
class TrayAgent {
 public:
  // `base_dir` is the absolute folder that holds the running tray program;
  // `error_box` shows what the user must act on, and while it is empty no
  // box is shown; `clock` times how long the agent ran.
  TrayAgent(std::filesystem::path base_dir, ErrorBox error_box, SteadyClock clock = std::chrono::steady_clock::now);
  // Waits for what still runs on a thread of its own (a start, with the box
  // it may show; a stop); the agent it started keeps running.
  ~TrayAgent();
  TrayAgent(const TrayAgent&) = delete;
  TrayAgent& operator=(const TrayAgent&) = delete;

  // The tray's base folder.
  const std::filesystem::path& base_dir() const { return base_dir_; }

  // The base folder joined with the given parts (UTF-8 texts).
  template <typename... Parts>
  std::filesystem::path resource_path(const Parts&... parts) const {
    return (base_dir_ / ... / platform::utf8_to_path(parts));
  }

  // The agent's program path: the remembered one while that file exists,
  // else the first of base_dir/AGENT_NAME and base_dir/dist/AGENT_NAME that
  // exists, which is remembered from then on.
  std::optional<std::filesystem::path> find_agent_exe();

  // The path find_agent_exe found last; a search that finds nothing leaves it.
  std::optional<std::filesystem::path> agent_exe();

  // True while the agent this tray started has not ended. Never waits.
  bool is_agent_running();

  // Starts the agent (no arguments, its own folder as working folder,
  // detached) unless the one this tray started still runs, or starts are not
  // allowed. Failures are shown in a box.
  void ensure_agent_running();

  // Does what ensure_agent_running does on a thread of its own, for the
  // tray's start, which waits neither for the launch nor for a box it shows.
  void ensure_agent_running_in_background();

  // Allows starts (the default) or refuses them from now on: a tray that is
  // ending refuses them, so that a start still on its way (the start-up
  // thread's) leaves no agent behind it.
  void allow_agent_starts(bool allowed);

  // Ends the agent this tray started, if any, and forgets it in every case.
  // It is first asked to stop as its own close box would ask it (SIGTERM;
  // WM_CLOSE to its window), which lets it finish the clip it is recording,
  // and is looked at every 0.1 s for up to `wait`. Only when it could not be
  // asked or has not gone by then is it terminated, and looked at up to 30
  // times 0.1 s apart. The waiting happens without the lock: meanwhile the
  // agent counts as running (is_agent_running) and as stopping (agent_run),
  // and a start does nothing. A stop while another one waits waits for that
  // one to end.
  void stop_agent(std::chrono::milliseconds wait = AGENT_STOP_WAIT);

  // Does what stop_agent does on a thread of its own, so that the caller (the
  // menu) never waits; `done`, when given, is called on that thread once the
  // agent has gone. False when no agent was held and none is being stopped,
  // in which case `done` is not called. True also while an earlier stop
  // still waits: `done` is then called once that one has ended.
  bool stop_agent_in_background(std::function<void()> done, std::chrono::milliseconds wait = AGENT_STOP_WAIT);

  // The agent process this tray started, now. Never waits; reaps one that
  // has ended, which then counts as ended until the next start.
  AgentRun agent_run();

 private:
  // The functions named *_locked expect lock_ held.
  std::optional<std::filesystem::path> find_agent_exe_locked();
  bool agent_proc_running_locked();
  bool is_agent_running_locked();
  std::optional<platform::Process> take_agent_for_stop_locked();
  void show_error(const std::string& text) const;
  void stop_ended();
  // Runs `work` on a thread of its own, which the destructor waits for.
  template <typename Work>
  void run_in_background_locked(Work work);

  const std::filesystem::path base_dir_;
  const ErrorBox error_box_;
  const SteadyClock clock_;

  // Guards everything below.
  std::mutex lock_;
  // Told when a stop has ended and when a thread of run_in_background_locked has.
  std::condition_variable changed_;

  bool starts_allowed_ = true;
  // The agent's program path once found, remembered for later calls.
  std::optional<std::filesystem::path> agent_exe_;
  // The agent process this tray started, running or ended by itself; with
  // the folder of the program it was started from, when it started, and
  // when it was first seen ended.
  std::optional<platform::Process> agent_proc_;
  std::filesystem::path agent_folder_;
  std::chrono::steady_clock::time_point agent_started_;
  std::optional<std::chrono::steady_clock::time_point> agent_ended_;
  // The agent a stop has taken out of agent_proc_ and waits for; 0 while no
  // stop waits.
  std::int64_t stopping_pid_ = 0;
  std::filesystem::path stopping_folder_;
  int background_threads_ = 0;
};

}  // namespace orvanta_tray
