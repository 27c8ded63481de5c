// The recorder's two states, idle and recording, and the log lines of the
// road of a clip from its first frame to the upload queue.
#include "recorder.h"

#include <system_error>

#include "clip_names.h"
#include "log.h"
#include "platform.h"
#include "text.h"

namespace orvanta {

Recorder::Recorder(RecorderSettings settings, WriterFactory open_writer, WallClock wall_time, QueueClip queue_clip,
                   ClipEvents events)
    : settings_(std::move(settings)),
      open_writer_(std::move(open_writer)),
      wall_time_(std::move(wall_time)),
      queue_clip_(std::move(queue_clip)),
      events_(std::move(events)) {}

RecordedFrame Recorder::record(double now, double motion_area, const cv::Mat& frame) {
  RecordedFrame recorded;
  const bool motion = motion_area >= static_cast<double>(settings_.min_motion_area);
  if (!motion) {
    motion_run_ = 0;
  } else if (++motion_run_ == 1) {
    motion_run_start_ = now;
  }
  if (!writer_ && keeps_frames()) kept_.drop_before(keep_from(now));
  if (motion) {
    if (writer_) {
      last_motion_time_ = now;
    } else if (motion_run_ >= settings_.min_motion_frames && (failed_tries_ == 0 || now >= next_try_time_) &&
               (!settings_.room_for_clip || settings_.room_for_clip())) {
      recorded.clip_started = open_clip(now, motion_area, frame, recorded);
    }
  }
  if (!writer_) {
    if (keeps_frames()) keep_frame(now, frame);
    return recorded;
  }

  recorded.written = true;
  writer_->write(frame);
  last_frame_time_ = now;
  const double duration = now - clip_start_time_;
  const double idle = now - last_motion_time_;
  if (duration >= settings_.max_clip_seconds || idle >= settings_.record_idle_seconds) finish_clip(duration, idle);
  return recorded;
}

double Recorder::keep_from(double now) const {
  // The whole run of motion that may yet open a clip, and pre_record_seconds
  // before its first frame (before now while there is none).
  return (motion_run_ > 0 ? motion_run_start_ : now) - settings_.pre_record_seconds;
}

void Recorder::keep_frame(double now, const cv::Mat& frame) {
  kept_.keep(now, frame);
  kept_.drop_before(keep_from(now));
}

void Recorder::finish_open_clip() {
  if (writer_) finish_clip(last_frame_time_ - clip_start_time_, last_frame_time_ - last_motion_time_);
}

void Recorder::stop() {
  if (!writer_) return;
  writer_.reset();
  log("REC", "Clip kept, not sent: the agent stopped while it was recorded: " + platform::path_to_utf8(clip_path_));
  tell(ClipEvent::kept, clip_path_);
}

std::optional<std::string> Recorder::clips_folder_problem() {
  std::error_code ignored;
  if (std::filesystem::is_directory(settings_.clips_dir, ignored)) return std::nullopt;
  // Deleted by the user or a clean-up program: the agent records on.
  if (auto error = create_clips_dir(settings_.clips_dir)) return error;
  log("REC", "The clips folder was gone; made it again: " + platform::path_to_utf8(settings_.clips_dir));
  return std::nullopt;
}

bool Recorder::open_clip(double now, double motion_area, const cv::Mat& frame, RecordedFrame& recorded) {
  if (auto problem = clips_folder_problem()) {
    writer_failed(now, settings_.clips_dir, *problem);
    return false;
  }
  // Frames of another size than this one's came before a change of the
  // camera's picture, and cannot go into this clip.
  if (kept_.size() != frame.size()) kept_.clear();
  // A clip that begins with kept frames began when the first of them came.
  const double start_time = kept_.empty() ? now : kept_.first_time();
  const auto earlier =
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(now - start_time));
  const std::filesystem::path path = compose_clip_path(settings_.clips_dir, settings_.pc_id, wall_time_() - earlier);
  std::error_code ignored;
  if (!std::filesystem::exists(path, ignored)) {
    // The name could not be claimed: the system says why (a full disk, a
    // folder the agent may not write in), and no writer could do better.
    const std::error_code claim = platform::create_new_file(path);
    if (claim) {
      writer_failed(now, path, claim.message());
      return false;
    }
  }
  writer_ = open_writer_(path, frame.cols, frame.rows, settings_.fps);
  if (!writer_) {
    // The name was claimed for this clip, so whatever is there now is the
    // claim or the failed writer's own empty file.
    std::filesystem::remove(path, ignored);
    // A writer says nothing of why: the folder is asked, and only when it
    // takes a file is the fault the writer's own.
    writer_failed(
        now, path,
        folder_write_problem(settings_.clips_dir).value_or("the video writer opens with neither mp4v nor XVID"));
    return false;
  }
  failed_tries_ = 0;
  clip_path_ = path;
  clip_start_time_ = start_time;
  last_motion_time_ = now;
  recorded.clip_start_time = start_time;
  if (!kept_.empty()) {
    kept_.take_all([&](double, const cv::Mat& earlier_frame) {
      writer_->write(earlier_frame);
      ++recorded.earlier_frames_written;
    });
  }
  log("REC", "Started " + platform::path_to_utf8(path) + " (motion_area=" + format_real(motion_area) + ")");
  tell(ClipEvent::started, path);
  return true;
}

void Recorder::writer_failed(double now, const std::filesystem::path& path, const std::string& reason) {
  ++failed_tries_;
  next_try_time_ = now + settings_.writer_retry_seconds;
  if (failed_tries_ == 1) {
    log("REC", "Failed to open VideoWriter for " + platform::path_to_utf8(path) + ": " + reason);
    last_report_time_ = now;
  } else if (now - last_report_time_ >= settings_.writer_report_seconds) {
    log("REC", "Still cannot write clips: " + reason + " (" + std::to_string(failed_tries_) + " tries)");
    last_report_time_ = now;
  }
  tell(ClipEvent::writer_failed, path, reason);
}

void Recorder::finish_clip(double duration, double idle) {
  const std::unique_ptr<ClipWriter> writer = std::move(writer_);
  const bool whole = writer->close();
  log("REC", "Stopping clip. Duration ~" + one_decimal(duration) + "s, idle ~" + one_decimal(idle) + "s");
  // A broken clip stays for the user to see and is not sent, since the upload
  // would delete it.
  if (!whole) {
    const std::string reason = cut_short_reason(clip_path_).value_or("the system gave no reason");
    log("REC", "Clip not written completely (" + reason + "): " + platform::path_to_utf8(clip_path_));
    tell(ClipEvent::cut_short, clip_path_, reason);
    return;
  }
  queue_clip_(clip_path_);
  tell(ClipEvent::queued, clip_path_);
}

void Recorder::tell(ClipEvent event, const std::filesystem::path& clip, const std::string& reason) const {
  if (events_) events_(event, clip, reason);
}

}  // namespace orvanta
