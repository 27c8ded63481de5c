// The agent's shared state; see shared_state.h.
#include "shared_state.h"

namespace orvanta {

std::filesystem::path BASE_DIR;
std::filesystem::path CLIPS_DIR;
Json CONFIG;
std::optional<std::filesystem::path> FFMPEG_PATH;
Health HEALTH;
PauseControl PAUSE;

}  // namespace orvanta
