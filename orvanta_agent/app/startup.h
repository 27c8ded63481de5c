// The agent's start-up steps before its window: the folder's lock, the log,
// the clips folder, the settings, the encoder. start_up's steps are shared
// by the agent program, the replay and the resend, so they all start exactly
// alike; the tools take the folder's lock themselves first. The shared state
// is set here, before any thread starts, and only read afterwards.
//
// The agent program takes its folder's lock before anything else, so that a
// second agent in the same folder changes nothing of the first one's: it
// neither rolls the running agent's log nor reads the settings nor makes
// folders; it appends one line to the log and says, in its window, that
// another agent runs.
//
// Errors: nothing here throws. A failure that stops start_up comes back as
// its error text, for the program to report and leave with; start_agent
// tells the health why the agent cannot monitor, so that its window can say
// so.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "health.h"
#include "platform.h"

namespace orvanta {

// Opens the log file in `base_dir` (rolled over when long), then sets
// BASE_DIR, CLIPS_DIR, CONFIG and FFMPEG_PATH for it, logging as each step
// does. Gives an error text, and stops before the settings, when the clips
// folder cannot be created.
std::optional<std::string> start_up(const std::filesystem::path& base_dir);

// What the agent program's start-up came to.
struct AgentStart {
  // Held until the program ends; nothing when another agent holds it or it
  // cannot be made.
  std::optional<platform::FileLock> lock;
  // Every step succeeded: the window runs the monitoring task.
  bool monitors = false;
  // This agent keeps the status file: it holds the lock, or no agent can
  // hold one in this folder. A second agent never writes it.
  bool writes_status = false;
  // A step the agent cannot go without failed: the folder, the log, the
  // clips folder. The program ends with status 1 once its window is closed.
  bool failed = false;
};

// The agent program's start-up in `base_dir`: the lock first, then the log
// (rolled over only by the lock's holder), the clips folder, the settings and
// the encoder, setting the shared state as start_up does. What stops the
// agent from monitoring is told to `health`. A lock file that cannot be
// made (a read-only folder) does not: the agent monitors, and says once that
// another agent could not be kept out.
AgentStart start_agent(const std::filesystem::path& base_dir, Health& health);

}  // namespace orvanta
