// The agent's start-up steps before its window: base folder, clips folder,
// settings, encoder. Shared by the agent program and the replay tool, so both
// start exactly alike.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace orvanta {

// Opens the log file in `base_dir`, then sets BASE_DIR, CLIPS_DIR, CONFIG and
// FFMPEG_PATH for it, logging as each step does. Gives an error text, and stops before the settings, when the
// clips folder cannot be created.
std::optional<std::string> start_up(const std::filesystem::path& base_dir);

}  // namespace orvanta
