// Pauses: the user's (asked for through the request channel, pause and
// resume, whose handlers are agent_requests.h's, or the window's Resume
// button) and the active hours', and what the
// monitoring task makes of them: while either lasts, the camera is free for
// other programs; when both are over, the task takes it again by itself.
//
// The user's pause is kept in orvanta_pause.json beside the programs while it
// lasts, written whole (under another name, then renamed), so that a pause
// "until I resume" lasts over a restart of the PC, and a timed one ends at
// its time even across one: an agent that starts after that time monitors at
// once and removes the file.
//
// Errors: nothing here throws. A pause file that cannot be written is said
// once in the log: the pause holds for this run all the same. One that
// cannot be read is no pause, and is removed.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "health.h"
#include "schedule.h"

namespace orvanta {

// The user's pause: until a moment (seconds since 1970, UTC), or, with no
// end, until resumed.
struct UserPause {
  std::optional<std::int64_t> until;
  bool operator==(const UserPause&) const = default;
};

// The pause file's text, and the pause a text holds (nothing for anything
// else).
std::string pause_file_text(const UserPause& pause);
std::optional<UserPause> parse_pause_file(const std::string& text);

// The user's pause, shared by the request watcher's thread, the window's
// and the monitoring task's. Safe from any thread.
class PauseControl {
 public:
  // Without a file: nothing outlasts the run (tests, and an agent that
  // cannot monitor).
  PauseControl() = default;
  PauseControl(const PauseControl&) = delete;
  PauseControl& operator=(const PauseControl&) = delete;

  // Keeps the pause in `file` from now on, and takes over the one it holds:
  // a pause whose time had come at `now` is over, and its file removed.
  void keep_in(const std::filesystem::path& file, std::int64_t now);

  // A pause until `until` (0: until resumed) replaces any other.
  void pause(std::int64_t until);
  // Ends the user's pause; nothing when there is none.
  void resume();

  // The user's pause at `now`: one whose time has come is over, and its
  // file removed.
  std::optional<UserPause> at(std::int64_t now);

 private:
  void write_file();

  std::mutex mutex_;
  std::filesystem::path file_;
  std::optional<UserPause> pause_;
  bool told_not_written_ = false;
};

// What stops the task from monitoring at a moment, if anything: the user's
// pause first (its end is the user's), else the active hours.
struct PauseNow {
  PauseReason reason = PauseReason::user;
  std::optional<std::int64_t> until;
  bool operator==(const PauseNow&) const = default;
};

// The user's pause and the active hours together, asked once per pass of the
// monitoring loop: the hours' next edge is worked out once per edge (and
// again if the clock is set back), so that a pass costs a lock and a
// comparison.
class PauseGate {
 public:
  // No control: no user's pause. No hours: always active.
  PauseGate(PauseControl* control, std::optional<ActiveHours> hours, LocalTimeOf local_time);

  std::optional<PauseNow> pause_at(std::int64_t now);

 private:
  PauseControl* control_;
  std::optional<ActiveHours> hours_;
  LocalTimeOf local_time_;
  // The hours as last worked out: at `worked_out`, active or not until `next_edge`.
  std::optional<std::int64_t> worked_out_;
  bool active_ = true;
  std::optional<std::int64_t> next_edge_;
};

// The log's words for a pause that begins: "Paused until 2025-03-14 14:30
// by the user; the camera is free for other programs." A pause's end is
// given in local time.
std::string pause_began_line(const PauseNow& pause);
inline constexpr const char* MONITORING_AGAIN_LINE = "The pause is over; monitoring again.";

}  // namespace orvanta
