// The monitoring task's settings: the twelve it reads from the settings map,
// the optional camera_url and the optional rules of the motion decision,
// converted once when it starts, and the upload
// target made of them.
//
// Errors: read_agent_settings throws std::invalid_argument for a setting that
// cannot be converted or cannot work, so that its caller (the task, a tool)
// says it in its own way; nothing here logs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "camera_settings.h"
#include "schedule.h"
#include "settings.h"
#include "upload_target.h"

namespace orvanta {

// The task's settings, converted once when it starts. Each starts at the
// settings table's default, so that AgentSettings{} is what the defaults read.
struct AgentSettings {
  std::string pc_id{text_default("pc_id")};
  std::string upload_url{text_default("upload_url")};
  std::string api_key{text_default("api_key")};
  bool verify_tls = truth_default("verify_tls");
  // The table's ranges fit each of these int settings into an int.
  int camera_index = static_cast<int>(whole_number_default("camera_index"));
  // A network camera's address or a video file, watched in place of camera
  // `camera_index` when not empty.
  std::string camera_url;
  int frame_width = static_cast<int>(whole_number_default("frame_width"));
  int frame_height = static_cast<int>(whole_number_default("frame_height"));
  int fps = static_cast<int>(whole_number_default("fps"));
  long long min_motion_area = whole_number_default("min_motion_area");
  double record_idle_seconds = real_default("record_idle_seconds");
  double max_clip_seconds = real_default("max_clip_seconds");
  bool delete_after_upload = truth_default("delete_after_upload");
  // Optional: clips whose upload failed for a passing reason are sent again.
  bool resend_failed_clips = truth_default("resend_failed_clips");
  // Optional: the free space under which no clip is recorded, and the room
  // the waiting clips may take, in MB; nothing when not set.
  std::optional<long long> min_free_disk_mb;
  std::optional<long long> max_waiting_mb;
  // The optional rules of the motion decision, at what their absence means.
  int pre_record_seconds = static_cast<int>(whole_number_default(PRE_RECORD_SECONDS_SETTING));
  int min_motion_frames = static_cast<int>(whole_number_default(MIN_MOTION_FRAMES_SETTING));
  bool ignore_light_changes = truth_default(IGNORE_LIGHT_CHANGES_SETTING);
  double light_change_share = real_default(LIGHT_CHANGE_SHARE_SETTING);
  // The mask's path as the setting gives it, trimmed; empty for none.
  std::string motion_mask;
  std::vector<ZoneFractions> motion_zones;
  // Optional: the hours of the week in which the agent monitors; nothing:
  // always.
  std::optional<ActiveHours> active_hours;

  bool operator==(const AgentSettings&) const = default;
};

// Throws std::invalid_argument with the first of agent_setting_problems: the
// one line naming a setting that cannot be converted or cannot work. An
// empty pc_id falls back to the computer's network name, then to "pc".
AgentSettings read_agent_settings(const Json& config);

// The camera these settings name, as the capture stage opens it.
CameraSettings camera_settings(const AgentSettings& settings);

// Where and how the upload stage sends clips for these settings.
UploadTarget upload_target(const AgentSettings& settings);

}  // namespace orvanta
