// What the monitoring loop saw in one frame, handed to whoever watches it:
// the replay tool draws and tabulates it to help choose min_motion_area. The
// agent itself passes no observer, and the loop then does nothing extra.
#pragma once

#include <functional>

namespace orvanta {

struct MotionSample {
  double seconds = 0.0;       // the loop's monotonic clock when the frame was compared
  double motion_area = 0.0;   // square pixels, as the motion decision reads it
  bool recording = false;     // the frame was written into a clip
  bool clip_started = false;  // that clip began with this frame
};

// Called once for every frame compared with the background (not the first
// frame, which only becomes the background), on the monitoring thread.
using MotionObserver = std::function<void(const MotionSample& sample)>;

}  // namespace orvanta
