// Start-up: the shared state set in the order the agent needs it, each step
// logging as it goes.
#include "startup.h"

#include <system_error>

#include "clip_names.h"
#include "log.h"
#include "orvanta_names.h"
#include "settings.h"
#include "shared_state.h"
#include "transcode.h"

namespace orvanta {

namespace {

// The clips folder, the settings and the encoder, in this order.
std::optional<std::string> set_up_folder_and_settings(const std::filesystem::path& base_dir) {
  CLIPS_DIR = base_dir / names::CLIPS_FOLDER;
  if (auto error = create_clips_dir(CLIPS_DIR)) return error;
  CONFIG = load_config(BASE_DIR);
  FFMPEG_PATH = find_ffmpeg(configured_ffmpeg_path(CONFIG), transcoding_wanted(CONFIG), BASE_DIR);
  log_ffmpeg_location(FFMPEG_PATH, transcoding_wanted(CONFIG));
  return std::nullopt;
}

}  // namespace

std::optional<std::string> start_up(const std::filesystem::path& base_dir) {
  BASE_DIR = base_dir;
  // First, so that every later step's lines, failures included, are in the file.
  open_log_file(base_dir);
  return set_up_folder_and_settings(base_dir);
}

AgentStart start_agent(const std::filesystem::path& base_dir, Health& health) {
  AgentStart start;
  BASE_DIR = base_dir;
  // The lock an agent holds on its folder while it runs: two agents in one
  // folder would fight over the camera, the clip names and the log.
  const std::filesystem::path lock_path = base_dir / names::AGENT_LOCK_FILE;
  std::string lock_error;
  start.lock = platform::try_lock_file(lock_path, &lock_error);
  if (!start.lock && lock_error.empty()) {
    open_log_file(base_dir, LogRollOver::never);
    log("Orvanta", "Not monitoring: another Orvanta agent is already watching from this folder.");
    health.another_agent();
    return start;
  }

  const std::filesystem::path log_path = base_dir / names::LOG_FILE;
  if (auto log_error = open_log_file(base_dir, start.lock ? LogRollOver::allowed : LogRollOver::never)) {
    start.failed = true;
    // A log that is not there and cannot be made: nothing can be made in
    // the folder (Program Files, a read-only share).
    std::error_code ignored;
    if (std::filesystem::exists(std::filesystem::symlink_status(log_path, ignored))) {
      health.log_not_writable(log_path, *log_error);
    } else {
      health.folder_not_writable(base_dir, *log_error);
    }
    start.writes_status = start.lock.has_value();
    return start;
  }
  start.writes_status = true;
  if (!start.lock) {
    log("Orvanta", "Cannot make " + platform::path_to_utf8(lock_path) + ": " + lock_error +
                       "; monitoring all the same, but another agent in this folder could not be kept out.");
    health.lock_not_taken(lock_error);
  }

  if (auto error = set_up_folder_and_settings(base_dir)) {
    report_error("cannot create the clips folder: " + *error);
    health.clips_folder_not_made(CLIPS_DIR, *error);
    start.failed = true;
    return start;
  }
  // Only the lock's holder may judge the clips folder: another agent's clip
  // being written looks cut off.
  if (start.lock) tidy_clips_folder(CLIPS_DIR);
  start.monitors = true;
  return start;
}

}  // namespace orvanta
