// The agent's shared state: its folders, its settings, its encoder, its
// health and its pause.
//
// Start-up (startup.h) sets the first four once, before any thread starts,
// and they are only read afterwards; that is what makes it safe for the
// monitoring and upload threads to read them without a lock. The health is
// safe from any thread of its own (health.h).
#pragma once

#include <filesystem>
#include <optional>

#include "health.h"
#include "pause.h"
#include "settings.h"

namespace orvanta {

// The folder that holds the running agent program (get_base_dir).
extern std::filesystem::path BASE_DIR;
// "clips" under BASE_DIR: every recorded and transcoded clip lives there.
extern std::filesystem::path CLIPS_DIR;
// The settings map: the defaults with the settings file laid over them (load_config).
extern Json CONFIG;
// The encoder program, when one was found (find_ffmpeg).
extern std::optional<std::filesystem::path> FFMPEG_PATH;
// What the window, the status file and the tray show of the agent.
extern Health HEALTH;
// The user's pause, kept in the pause file once the program knows its
// folder; safe from any thread of its own (pause.h).
extern PauseControl PAUSE;

}  // namespace orvanta
