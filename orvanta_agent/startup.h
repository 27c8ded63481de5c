// The agent's start-up steps before its window: base folder, clips folder,
// settings, encoder. Shared by the agent program, the replay and the resend,
// so they all start exactly alike. The shared state is set here, before any
// thread starts, and only read afterwards.
//
// Errors: start_up never throws; a failure that stops the program comes back
// as its error text, for the program to report and leave with.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace orvanta {

// Opens the log file in `base_dir`, then sets BASE_DIR, CLIPS_DIR, CONFIG and
// FFMPEG_PATH for it, logging as each step does. Gives an error text, and
// stops before the settings, when the clips folder cannot be created.
std::optional<std::string> start_up(const std::filesystem::path& base_dir);

}  // namespace orvanta
