// The running agent's preview for the settings window: while a request's
// lease runs (publish_until), about twice a second the latest frame the
// motion loop compared, scaled and encoded, and the figures of its pass, in
// the folder "preview" beside the programs (orvanta_names.h). When the lease
// runs out the files are removed; the window renews it while it is open.
//
// Nothing is copied or encoded while no lease runs: a pass costs one atomic
// read then. While one runs, the loop's thread only scales the frame it lends
// (PreviewPass); the encoding and the writing happen on the publisher's own
// thread, so a slow disk never holds the camera.
//
// Each file is written under another name and renamed over the old one, so
// that a reader never sees half of one, and it is its owner's alone (the
// folder too, on POSIX): it is the webcam's picture.
//
// Errors: nothing here throws or logs; a file that cannot be written is
// tried again with the next picture.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "motion_observer.h"
#include "preview_picture.h"

namespace orvanta {

struct PreviewTimes {
  // How often a picture is taken while the lease runs.
  std::chrono::milliseconds interval{500};
  // The longest a lease runs past the request that made it: a window that
  // is gone without a word (killed) leaves no preview running for long.
  std::chrono::seconds longest_lease{30};
};

class PreviewPublisher {
 public:
  // Publishes into `folder` (made when the first picture is written) with
  // `min_motion_area` among the figures. Files an earlier agent left there
  // are removed.
  PreviewPublisher(std::filesystem::path folder, long long min_motion_area, PreviewTimes times = {});
  // stop().
  ~PreviewPublisher();
  PreviewPublisher(const PreviewPublisher&) = delete;
  PreviewPublisher& operator=(const PreviewPublisher&) = delete;

  // A request for the preview until `until_unix` (seconds since 1970, UTC),
  // cut to `longest_lease` from now. A lease already running is lengthened,
  // never shortened; a time gone by asks for nothing.
  void publish_until(std::int64_t until_unix);

  // One pass of the motion loop, on the loop's thread.
  void see(const MotionSample& sample);

  // Ends publishing for good and removes the files before it returns; what
  // is seen afterwards is ignored. Any thread, more than once.
  void stop();

 private:
  using Clock = std::chrono::steady_clock;

  void run();
  void remove_files();

  const std::filesystem::path folder_;
  const long long min_motion_area_;
  const PreviewTimes times_;
  // Read by every pass without the lock: the lease runs.
  std::atomic<bool> wanted_{false};
  // The loop's clock when it last handed a picture; the loop's thread alone.
  std::optional<double> last_taken_;

  std::mutex mutex_;
  std::condition_variable changed_;
  Clock::time_point lease_end_{};
  std::optional<PreviewPass> pending_;
  bool published_ = false;
  bool stopping_ = false;
  std::thread thread_;
  std::once_flag joined_;
};

}  // namespace orvanta
