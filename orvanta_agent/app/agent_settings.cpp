// The task's settings read from the map: the checks of agent_setting_problems
// first, so that every conversion below is known to succeed.
#include "agent_settings.h"

#include <stdexcept>
#include <vector>

#include "platform.h"
#include "text.h"

namespace orvanta {

namespace {

// A whole-number or real setting that agent_setting_problems has passed.
long long whole_number_setting(const Json& config, const char* name) {
  return *as_whole_number(setting_value(config, name));
}
double real_setting(const Json& config, const char* name) { return *as_real(setting_value(config, name)); }

}  // namespace

AgentSettings read_agent_settings(const Json& config) {
  // A setting that converts but cannot work is refused here like one that
  // cannot be converted: a rate of 0 would fail the writer on every frame,
  // and a clip length below 0 would make a clip of every frame.
  const std::vector<std::string> problems = agent_setting_problems(config);
  if (!problems.empty()) throw std::invalid_argument(problems.front());
  AgentSettings settings;
  const Json& pc_id = setting_value(config, "pc_id");
  if (truth_value(pc_id)) {
    settings.pc_id = as_text(pc_id);
  } else {
    settings.pc_id = platform::computer_name();
    if (settings.pc_id.empty()) settings.pc_id = "pc";
  }
  settings.upload_url = as_text(setting_value(config, "upload_url"));
  settings.api_key = as_text(setting_value(config, "api_key"));
  settings.verify_tls = truth_value(setting_value(config, "verify_tls"));
  // The ranges checked above fit each of these into an int.
  settings.camera_index = static_cast<int>(whole_number_setting(config, "camera_index"));
  if (config.is_object()) {
    const auto camera_url = config.find(CAMERA_URL_SETTING);
    if (camera_url != config.end() && camera_url->is_string()) {
      settings.camera_url = std::string(trim_white_space(camera_url->get_ref<const std::string&>()));
    }
  }
  settings.frame_width = static_cast<int>(whole_number_setting(config, "frame_width"));
  settings.frame_height = static_cast<int>(whole_number_setting(config, "frame_height"));
  settings.fps = static_cast<int>(whole_number_setting(config, "fps"));
  settings.min_motion_area = whole_number_setting(config, "min_motion_area");
  settings.record_idle_seconds = real_setting(config, "record_idle_seconds");
  settings.max_clip_seconds = real_setting(config, "max_clip_seconds");
  settings.delete_after_upload = truth_value(setting_value(config, "delete_after_upload"));
  settings.resend_failed_clips = truth_value(setting_value(config, "resend_failed_clips"));
  if (setting_is_set(config, "min_free_disk_mb"))
    settings.min_free_disk_mb = whole_number_setting(config, "min_free_disk_mb");
  if (setting_is_set(config, "max_waiting_mb"))
    settings.max_waiting_mb = whole_number_setting(config, "max_waiting_mb");
  settings.pre_record_seconds = static_cast<int>(whole_number_setting(config, PRE_RECORD_SECONDS_SETTING));
  settings.min_motion_frames = static_cast<int>(whole_number_setting(config, MIN_MOTION_FRAMES_SETTING));
  settings.ignore_light_changes = truth_value(setting_value(config, IGNORE_LIGHT_CHANGES_SETTING));
  settings.light_change_share = real_setting(config, LIGHT_CHANGE_SHARE_SETTING);
  const Json& mask = setting_value(config, MOTION_MASK_SETTING);
  if (truth_value(mask)) settings.motion_mask = std::string(trim_white_space(as_text(mask)));
  const Json& zones = setting_value(config, MOTION_ZONES_SETTING);
  if (!zones.is_null()) settings.motion_zones = *motion_zones(zones);
  if (const Json& hours = setting_value(config, ACTIVE_HOURS_SETTING); !hours.is_null())
    settings.active_hours = read_active_hours(hours).hours;
  return settings;
}

CameraSettings camera_settings(const AgentSettings& settings) {
  return CameraSettings{settings.camera_index, settings.camera_url, settings.frame_width,
                        settings.frame_height, settings.fps,        settings.api_key};
}

UploadTarget upload_target(const AgentSettings& settings) {
  return UploadTarget{settings.upload_url, settings.api_key, settings.verify_tls, settings.delete_after_upload,
                      settings.pc_id};
}

}  // namespace orvanta
