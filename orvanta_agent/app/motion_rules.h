// The settings' rules of what counts as motion, as the monitoring loop takes
// them: the light-change rule, the zones, and the mask picture read from its
// file. Apart from agent_settings.h, since it needs the image library.
//
// Errors: a mask that cannot be read is left out and said in one line;
// nothing here logs or throws.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "agent_settings.h"
#include "motion_loop.h"

namespace orvanta {

// What counts as motion for these settings. A relative mask path is taken
// from `base_dir`. A mask that cannot be read is left out, and
// `mask_problem` becomes the setting's line that says so.
MotionRules motion_rules(const AgentSettings& settings, const std::filesystem::path& base_dir,
                         std::optional<std::string>& mask_problem);

}  // namespace orvanta
