// The settings' motion rules; see motion_rules.h.
#include "motion_rules.h"

#include <utility>

#include "platform.h"
#include "text.h"
#include "watched_area.h"

namespace orvanta {

MotionRules motion_rules(const AgentSettings& settings, const std::filesystem::path& base_dir,
                         std::optional<std::string>& mask_problem) {
  MotionRules rules;
  rules.light = LightChangeRule{settings.ignore_light_changes, settings.light_change_share};
  rules.watched.zones.assign(settings.motion_zones.begin(), settings.motion_zones.end());
  mask_problem.reset();
  if (settings.motion_mask.empty()) return rules;
  const std::filesystem::path mask = base_dir / platform::utf8_to_path(settings.motion_mask);
  MaskRead read = read_mask_picture(mask);
  if (read.picture.empty()) {
    mask_problem = "setting '" + std::string(MOTION_MASK_SETTING) + "' is " + quoted_value(settings.motion_mask) +
                   ", but that picture cannot be read (" + read.error + "); the whole picture is watched";
    return rules;
  }
  rules.watched.mask_picture = std::move(read.picture);
  return rules;
}

}  // namespace orvanta
