// What the monitoring loop saw in one frame, handed to whoever watches it:
// the replay tool draws and tabulates it to help choose min_motion_area, and
// the agent's preview shows it to the settings window. Without an observer
// the loop does nothing extra.
#pragma once

#include <functional>

namespace cv {
class Mat;
}

namespace orvanta {

struct MotionImages;

struct MotionSample {
  double seconds = 0.0;       // the loop's monotonic clock when the frame was compared
  double motion_area = 0.0;   // square pixels, as the motion pass measured it
  bool recording = false;     // the frame was written into a clip
  bool clip_started = false;  // that clip opened with this frame
  // The frame and the pass's images (motion_regions gives what counted;
  // with a mask, its watched pixels), lent for the call only: an observer
  // that keeps any of it copies it.
  const cv::Mat* frame = nullptr;
  const MotionImages* images = nullptr;
  // When the clip opened: the time of its first frame, which is earlier
  // than `seconds` when frames kept from before were written first.
  double clip_start_seconds = 0.0;
  // The change was taken for light (ignore_light_changes), not motion.
  bool light_change = false;
};

// Called once for every frame compared with the background (not the first
// frame, which only becomes the background), on the monitoring thread.
using MotionObserver = std::function<void(const MotionSample& sample)>;

}  // namespace orvanta
