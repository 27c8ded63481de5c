// The clip recorder: the rules that turn compared frames into clips. A frame
// whose motion area reaches min_motion_area opens a clip when none is open;
// every frame is written while one is; a clip closes when it has run
// max_clip_seconds or been record_idle_seconds without motion, and then goes
// on the upload queue, unless its file was cut short.
//
// It is handed what it needs: the times on the loop's monotonic clock with
// each frame (so that a change of the wall clock can neither stretch nor cut
// a clip), a wall clock for the clip's name, the writer factory, and where
// finished clips go. So its rules run alike on the camera, on a video file
// and on plain numbers in the tests.
//
// Two optional rules come before a clip opens. With min_motion_frames above
// 1 a clip opens only once that many compared frames in a row reached
// min_motion_area, so that a single flash records nothing. With
// pre_record_seconds above 0 the frames of that many seconds before the
// first frame of motion are kept while no clip is open (compact_frames.h),
// and a clip that opens begins with them, at their own times: its length
// limit, and its name's stamp, count from its first frame. The frames of a
// run of motion that has not yet opened a clip are kept too, so that the
// clip begins at the first of them or before. With both at their defaults nothing is kept, and the recorder
// works as it always did.
//
// Errors: a writer that cannot be opened is logged once with the system's
// reason, then tried again at most every writer_retry_seconds, with at most
// one line every writer_report_seconds while it goes on, so that a clips
// folder that is gone or a full disk never floods the log; a clips folder
// that disappeared is made again. A clip cut short is one log line. The
// recorder carries on with the next frame either way. A writer that throws
// while writing passes the failure on to the loop, which ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "clip_writer.h"
#include "compact_frames.h"

namespace orvanta {

// The task's settings that the recorder goes by.
struct RecorderSettings {
  std::filesystem::path clips_dir;
  std::string pc_id;
  int fps = 10;  // the rate stamped on clips, whatever the camera delivers
  long long min_motion_area = 5000;
  double record_idle_seconds = 8.0;
  double max_clip_seconds = 30.0;
  // Compared frames in a row that must reach min_motion_area before a clip
  // opens (1 or more), and the seconds of frames kept for a clip's start (0
  // or more).
  int min_motion_frames = 1;
  double pre_record_seconds = 0.0;
  // A writer that failed is tried again after this long at the earliest, and
  // a failure that goes on is logged again after this long at the earliest.
  double writer_retry_seconds = 5.0;
  double writer_report_seconds = 60.0;
  // Asked before a clip opens; false keeps it closed (a disk almost full).
  // None: a clip may always open.
  std::function<bool()> room_for_clip = {};
};

// What the recorder tells its owner, as it happens, with the clip's path.
enum class ClipEvent {
  started,        // a clip opened
  writer_failed,  // no writer opened for a new clip; a later frame with motion tries again
  queued,         // a finished clip went on the upload queue
  cut_short,      // a finished clip's file is not whole: kept in the folder, not queued
  kept,           // the loop ended while the clip was open: kept in the folder, not queued
};
// `reason` says why, for writer_failed and cut_short (the system's words); empty otherwise.
using ClipEvents = std::function<void(ClipEvent event, const std::filesystem::path& clip, const std::string& reason)>;

// What became of one frame.
struct RecordedFrame {
  bool written = false;       // the frame went into a clip
  bool clip_started = false;  // that clip opened with this frame
  // When the clip opened: the time of its first frame, this one or the
  // first of those kept from before it, which were written ahead of it.
  double clip_start_time = 0.0;
  int earlier_frames_written = 0;
};

class Recorder {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  using QueueClip = std::function<void(const std::filesystem::path& clip)>;

  Recorder(RecorderSettings settings, WriterFactory open_writer, WallClock wall_time, QueueClip queue_clip,
           ClipEvents events = {});
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // One compared frame: `now` in seconds on the monotonic clock, its motion
  // area in square pixels, and the colour frame, which a new clip takes its
  // size from.
  RecordedFrame record(double now, double motion_area, const cv::Mat& frame);

  // The camera delivers no frames: an open clip is finished as at its end,
  // at its last frame, and queued when whole, since nothing more can come
  // into it.
  void finish_open_clip();

  // The loop has ended: an open clip is closed and stays in the clips folder,
  // not queued, and the log says so.
  void stop();

  bool recording() const { return writer_ != nullptr; }
  // What the frames kept for a clip's start take now, in bytes.
  std::size_t kept_bytes() const { return kept_.bytes(); }

 private:
  bool open_clip(double now, double motion_area, const cv::Mat& frame, RecordedFrame& recorded);
  // Whether frames are kept while no clip is open.
  bool keeps_frames() const { return settings_.pre_record_seconds > 0.0 || settings_.min_motion_frames > 1; }
  void keep_frame(double now, const cv::Mat& frame);
  // The time of the oldest frame still kept.
  double keep_from(double now) const;
  // The clips folder made again when it has gone; why no file can be made
  // in it, or nothing when one can.
  std::optional<std::string> clips_folder_problem();
  void writer_failed(double now, const std::filesystem::path& path, const std::string& reason);
  void finish_clip(double duration, double idle);
  void tell(ClipEvent event, const std::filesystem::path& clip, const std::string& reason = {}) const;

  RecorderSettings settings_;
  WriterFactory open_writer_;
  WallClock wall_time_;
  QueueClip queue_clip_;
  ClipEvents events_;

  std::unique_ptr<ClipWriter> writer_;  // set while a clip is open
  std::filesystem::path clip_path_;
  double clip_start_time_ = 0.0;
  double last_motion_time_ = 0.0;
  double last_frame_time_ = 0.0;

  // The run of compared frames in a row with motion, and when it began.
  int motion_run_ = 0;
  double motion_run_start_ = 0.0;
  CompactFrames kept_;

  // While the writer fails: how often it was tried, when it may be tried
  // again, and when the failure was last logged.
  int failed_tries_ = 0;
  double next_try_time_ = 0.0;
  double last_report_time_ = 0.0;
};

}  // namespace orvanta
