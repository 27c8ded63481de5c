// The monitoring task's settings: the twelve it reads from the settings map
// and the optional camera_url, converted once when it starts, and the upload
// target made of them.
//
// Errors: read_agent_settings throws std::invalid_argument for a setting that
// cannot be converted or cannot work, so that its caller (the task, a tool)
// says it in its own way; nothing here logs.
#pragma once

#include <string>

#include "camera_spec.h"
#include "settings.h"
#include "upload_target.h"

namespace orvanta {

// The task's settings, converted once when it starts.
struct AgentSettings {
  std::string pc_id;
  std::string upload_url;
  std::string api_key;
  bool verify_tls = true;
  int camera_index = 0;
  // A network camera's address or a video file, watched in place of camera
  // `camera_index` when not empty.
  std::string camera_url;
  int frame_width = 640;
  int frame_height = 480;
  int fps = 10;
  long long min_motion_area = 5000;
  double record_idle_seconds = 8.0;
  double max_clip_seconds = 30.0;
  bool delete_after_upload = true;
};

// Throws std::invalid_argument with the first of agent_setting_problems: the
// one line naming a setting that cannot be converted or cannot work. An
// empty pc_id falls back to the computer's network name, then to "pc".
AgentSettings read_agent_settings(const Json& config);

// The camera these settings name, as the capture stage opens it.
CameraSpec camera_spec(const AgentSettings& settings);

// Where and how the upload stage sends clips for these settings.
UploadTarget upload_target(const AgentSettings& settings);

}  // namespace orvanta
