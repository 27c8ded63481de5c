// The settings window's preview while no agent runs: the window opens the
// camera itself, as the agent would (capture's own opener, the camera the
// settings name), runs the agent's motion pass on every frame it delivers,
// and is handed about twice a second the same picture and figures the agent
// publishes (preview_picture.h).
//
// Everything runs on the source's own thread, the camera read through a
// FrameReader, so that a camera whose read never returns cannot hold the
// window when it closes.
//
// Errors: nothing here throws or logs. A camera that does not open, or
// whose reading fails, is told once to `on_failed`, and no picture follows.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "camera.h"
#include "preview_picture.h"
#include "stop_event.h"

namespace orvanta {

class PreviewSource {
 public:
  // Both are called on the source's thread.
  using PictureHandler = std::function<void(const PreviewPicture& picture)>;
  using FailureHandler = std::function<void()>;

  // Opens `camera` with `open` and hands `on_picture` a picture every
  // `interval` with `min_motion_area` among its figures.
  PreviewSource(CameraSettings camera, long long min_motion_area, PictureHandler on_picture,
                FailureHandler on_failed = {}, SourceOpener open = open_camera,
                std::chrono::milliseconds interval = std::chrono::milliseconds(500));
  // Ends the thread after the pass it may be in, and gives the camera back
  // (a read that never returns gives it back on its own thread when it does).
  ~PreviewSource();
  PreviewSource(const PreviewSource&) = delete;
  PreviewSource& operator=(const PreviewSource&) = delete;

 private:
  void run();

  const CameraSettings camera_;
  const long long min_motion_area_;
  const PictureHandler on_picture_;
  const FailureHandler on_failed_;
  const SourceOpener open_;
  const std::chrono::milliseconds interval_;
  StopEvent stop_;
  std::thread thread_;
};

}  // namespace orvanta
