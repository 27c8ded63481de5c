// Start-up: the shared state set in the order the agent needs it, each step
// logging as it goes.
#include "startup.h"

#include "log.h"
#include "settings.h"
#include "shared_state.h"
#include "transcode.h"

namespace orvanta {

std::optional<std::string> start_up(const std::filesystem::path& base_dir) {
  BASE_DIR = base_dir;
  // First, so that every later step's lines, failures included, are in the file.
  open_log_file(base_dir);
  CLIPS_DIR = base_dir / "clips";
  if (auto error = create_clips_dir(CLIPS_DIR)) return error;
  CONFIG = load_config(BASE_DIR);
  FFMPEG_PATH = find_ffmpeg(CONFIG, BASE_DIR);
  log_ffmpeg_location(FFMPEG_PATH, transcoding_wanted(CONFIG));
  return std::nullopt;
}

}  // namespace orvanta
