// Where the monitoring loop's frames come from: a frame source, and the camera
// as the agent opens it: a device through the capture back end of this OS
// with the format asked of it, or, when `camera_url` is set, a video file
// through OpenCV's FFmpeg back end or a network camera through FFmpeg's
// libraries, each frame at the size the stream has then. Shared by the monitoring
// task and the set-up check, so the check sees the camera exactly as the
// agent will; the replay and the tests hand the task sources of their own.
//
// Errors: opening never throws and never logs; a camera that does not open
// is no source, and the task says so (once, however often it tries again).
// A source's `read` may throw (an OpenCV failure); the monitoring task
// catches that at its boundary.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <opencv2/videoio.hpp>

#include "camera_settings.h"
#include "platform.h"

namespace orvanta {

// A source of colour frames. `read` gives false when no frame came this time;
// `release` gives the device back. The monitoring loop calls both on a
// reader's thread (frame_reader.h), never at once, and a read may outlive the
// loop: what they use they hold by value or shared_ptr.
struct FrameSource {
  std::function<bool(cv::Mat& frame)> read;
  std::function<void()> release;
};

// Opens the source for the camera the settings name; nothing when it cannot.
using SourceOpener = std::function<std::optional<FrameSource>(const CameraSettings& camera)>;

// DirectShow on Windows, V4L2 on Linux.
inline int camera_backend() {
  return platform::camera_api() == platform::CameraApi::directshow ? cv::CAP_DSHOW : cv::CAP_V4L2;
}

// Only a request: the camera may deliver another size and rate.
inline void request_capture_format(cv::VideoCapture& camera, int width, int height, int fps) {
  camera.set(cv::CAP_PROP_FRAME_WIDTH, width);
  camera.set(cv::CAP_PROP_FRAME_HEIGHT, height);
  camera.set(cv::CAP_PROP_FPS, fps);
}

// How long opening a network camera, and each read from it, may block. A
// stream that stops sending ends its read within `read`, so that the task
// sees "no frames" well within its silence limit (10 s) rather than a loop
// stuck in a read.
struct CameraTimeouts {
  std::chrono::milliseconds open{5000};
  std::chrono::milliseconds read{5000};
};

// The camera as the log and the window name it: "camera index 0", or
// "camera {address}" with the address's user name, password and secret
// query values (and the api_key, wherever it stands) shown as "***".
std::string camera_name(const CameraSettings& camera);

// The camera: its `url` when it is set, else camera `index` through the
// back end above, asked for its size and rate. A video file plays at its own frame rate, as a camera would
// deliver it, and starts again at its end.
std::optional<FrameSource> open_camera_within(const CameraSettings& camera, const CameraTimeouts& timeouts);

// open_camera_within the agent's time-outs.
std::optional<FrameSource> open_camera(const CameraSettings& camera);

}  // namespace orvanta
