// The agent's health as a file beside it, orvanta_status.json, for the tray
// and for any script or monitoring tool that wants to know how it is.
//
// The file is one JSON object, replaced whole at every change of the health
// and every 10 s while the agent runs, so its `updated` stamps tell a live
// agent from a hung one:
//
//   {
//     "state": "attention",              "monitoring", "attention", "not_monitoring", "paused" or "stopped"
//     "message": "The service refused the last clip: 401 invalid key",
//     "problem": "upload_refused",       a short code, null while monitoring
//     "status": 401,                     a refusal's status code, else null
//     "paused_by": null,                 while paused "user" or "active_hours", else null
//     "until": null,                     while paused its end, "2025-03-14 14:30:00";
//                                        null for a pause until resumed, and when not paused
//     "until_unix": null,                the same in seconds since 1970 (UTC)
//     "since": "2025-03-14 10:40:00",    when the shown problem (or the pause) began
//     "camera": "camera 0",              or the network camera's address
//     "clips_waiting": 3,                clips in clips/ not yet sent
//     "last_clip_recorded": "2025-03-14 10:41:12",   or null
//     "last_clip_sent": null,            or a time
//     "oldest_waiting": "2025-03-14 10:41:12",   the oldest waiting clip, or null
//     "next_try": "2025-03-14 10:43:00", the next try to send them while a wait runs, or null
//     "resend_failed_clips": true,       whether failed clips are sent again by themselves
//     "clips_dropped": 0,                waiting clips deleted to keep under max_waiting_mb
//     "updated": "2025-03-14 10:42:05",  when this file was written
//     "updated_unix": 1710409325,        the same in seconds since 1970 (UTC)
//     "pid": 4242                        the agent's process id
//   }
//
// When the agent stops, its last write says so: "state" is "stopped",
// "since" when it stopped, "clips_waiting" the clips left in clips/, and
// "message" "Orvanta stopped" with how many of them wait, or, when a problem
// was shown at the stop, that problem's message, "problem" and "status"; the
// rest as the health last was.
//
// Times are the local wall time, "YYYY-MM-DD HH:MM:SS"; `updated_unix` lets a
// program measure the file's age without parsing a local time. The problem
// names are orvanta_names.h's: another_agent, folder_not_writable,
// clips_folder_not_made, log_not_writable, setting, task_failed, no_camera,
// no_frames, writer_failed, disk_full, upload_refused, server_unreachable, tls_failed,
// upload_timed_out, upload_failed, no_lock.
//
// The api_key and the secrets of the upload and camera addresses never
// appear in it: the health shows addresses as the log does, and the writer
// hides, as the log does (secrets.h), any of them that an outside text (a
// service's reason) may carry. Only the agent that holds the folder's lock
// writes the file, so a second agent never overwrites the first one's.
//
// Nothing here logs: the writer reports whether each write succeeded, and the
// caller logs a failure once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "health.h"

namespace orvanta {

inline constexpr std::chrono::seconds STATUS_WRITE_INTERVAL{10};

// What the file must never show: the key, and the secrets the two
// addresses carry.
struct StatusSecrets {
  std::string api_key;
  std::string upload_url;
  std::string camera_url;
};

// The file's text for `health` at `now` (seconds since 1970) for the agent `pid`.
std::string status_file_text(const HealthSnapshot& health, std::int64_t now, std::int64_t pid,
                             const StatusSecrets& secrets);

// The file's last text, once the agent has stopped at `now` with
// `clips_waiting` clips left in clips/.
std::string stopped_status_file_text(const HealthSnapshot& health, long long clips_waiting, std::int64_t now,
                                     std::int64_t pid, const StatusSecrets& secrets);

// Writes `text` to `path` whole: into a new file beside it, then renamed over
// it, so that a reader sees the old file or the new one and never part of
// one. std::filesystem::rename replaces the old file (MoveFileExW with
// MOVEFILE_REPLACE_EXISTING on Windows), but Windows refuses while a reader
// has the old file open, so the rename is tried again for a moment before the
// write counts as failed. True when the file holds the text.
bool write_status_file(const std::filesystem::path& path, const std::string& text);

// Writes the status file on a thread of its own: at once, at every change of
// `health`, and every `interval` while it lives. The thread runs apart from
// the monitoring loop, so the file stays fresh while the loop waits on a
// camera and after the monitoring task has ended by itself: a file that is
// not renewed means the agent itself hangs or is gone. `on_written`, when
// given, is told on the writer's thread whether each write succeeded.
class StatusFileWriter {
 public:
  StatusFileWriter(Health& health, std::filesystem::path path, std::int64_t pid, StatusSecrets secrets,
                   std::chrono::milliseconds interval = STATUS_WRITE_INTERVAL,
                   std::function<void(bool wrote)> on_written = {}, WallClock clock = system_wall_seconds);
  // Stops the thread after the write it may be doing.
  ~StatusFileWriter();

  // The agent's last word: stops the thread after the write it may be
  // doing, then writes that the agent stopped with `clips_waiting` clips
  // left (stopped_status_file_text). Nothing is written after it.
  void write_stopped(long long clips_waiting);
  StatusFileWriter(const StatusFileWriter&) = delete;
  StatusFileWriter& operator=(const StatusFileWriter&) = delete;

 private:
  // Shared with the health's listener, which may still run on another
  // thread after the writer has gone.
  struct Wakeup {
    std::mutex mutex;
    std::condition_variable changed;
    bool pending = true;
    bool stopping = false;
  };

  void run();
  void stop_thread();

  Health& health_;
  std::filesystem::path path_;
  std::int64_t pid_;
  StatusSecrets secrets_;
  std::chrono::milliseconds interval_;
  std::function<void(bool)> on_written_;
  WallClock clock_;
  std::shared_ptr<Wakeup> wakeup_;
  Health::ListenerId listener_ = 0;
  std::thread thread_;
};

}  // namespace orvanta
