// The upload worker's loop: take, transcode, upload, tell the health, mark done.
#include "upload_worker.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <random>
#include <set>
#include <system_error>
#include <vector>

#include "clip_names.h"
#include "json.h"
#include "log.h"
#include "platform.h"
#include "refused_clips.h"
#include "text.h"

namespace orvanta {

void report_upload(const UploadResult& result, Health& health) {
  switch (result.outcome) {
    case UploadOutcome::accepted:
      health.clip_accepted();
      return;
    case UploadOutcome::refused:
      health.clip_refused(static_cast<int>(result.status), refusal_reason(result.reply));
      return;
    case UploadOutcome::wrong_address:
      health.upload_failed(UploadFailure::cannot_reach_server);
      return;
    case UploadOutcome::tls:
      health.upload_failed(UploadFailure::tls);
      return;
    case UploadOutcome::time_out:
      health.upload_failed(UploadFailure::timed_out);
      return;
    case UploadOutcome::failed:
      health.upload_failed(UploadFailure::other);
      return;
    case UploadOutcome::no_file:
      return;
  }
}

std::string refusal_reason(const std::string& reply) {
  const Json body = Json::parse(reply, nullptr, false);
  if (body.is_object()) {
    for (const char* member : {"error", "message"}) {
      const auto found = body.find(member);
      if (found != body.end() && found->is_string()) return found->get<std::string>();
    }
  }
  return reply;
}

namespace {

namespace fs = std::filesystem;

// While the service stays away, a line at most this often.
constexpr double AWAY_LINE_SECONDS = 60;
// More than a queue holds in practice: clips are queued one at a time.
constexpr std::size_t SENT_FROM_FOLDER_KEPT = 64;

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string name_of(const fs::path& clip) { return escape_control_characters(platform::path_to_utf8(clip.filename())); }

// The wall time a file was last written, in seconds since 1970.
std::optional<std::int64_t> written_at(const fs::path& clip) {
  std::error_code error;
  const auto written = fs::last_write_time(clip, error);
  if (error) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(written).time_since_epoch())
      .count();
}

class Worker {
 public:
  Worker(UploadQueue& queue, const UploadWork& work, Health& health)
      : queue_(queue),
        work_(work),
        health_(health),
        plan_(work.policy, work.resend_failed_clips, work.jitter ? work.jitter : random_jitter()) {}

  void run() {
    health_.set_resend_failed_clips(work_.resend_failed_clips);
    if (!work_.clips_dir.empty()) plan_clips_left();
    for (;;) {
      const double now = steady_seconds();
      if (const std::optional<UploadPlan::Entry> entry = plan_.next(now)) {
        attempt(*entry);
        continue;
      }
      tell_waits(now);
      std::optional<std::chrono::steady_clock::time_point> deadline;
      if (const std::optional<double> wake = plan_.wake_at(now)) {
        deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          std::chrono::duration<double>(std::max(0.0, *wake - now)));
      }
      UploadQueue::Item item;
      switch (queue_.take_until(deadline, item)) {
        case UploadQueue::Wake::item:
          if (!item) {
            // Clips a service's wait held back stay in the folder, for the
            // next start or the user's ask.
            for (std::size_t i = 0; i < unmarked_.size(); ++i) queue_.mark_done();
            queue_.mark_done();
            return;
          }
          take_new_clip(*item);
          break;
        case UploadQueue::Wake::send_waiting:
          plan_every_waiting_clip();
          break;
        case UploadQueue::Wake::time:
          break;
      }
    }
  }

 private:
  static std::function<double()> random_jitter() {
    auto engine = std::make_shared<std::mt19937>(std::random_device{}());
    return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
  }

  // The clips an earlier run left, when they are to be sent again.
  void plan_clips_left() {
    std::optional<RefusedClips> refused;
    if (!work_.refused_file.empty()) {
      refused.emplace(work_.refused_file, work_.target);
      refused->keep_only_existing(work_.clips_dir);
    }
    keep_under_cap();
    update_waiting_times();
    const std::set<std::string> kept =
        work_.kept_file.empty() ? std::set<std::string>() : take_kept_clips(work_.kept_file);
    if (!work_.resend_failed_clips) {
      plan_kept_clips(kept);
      return;
    }
    std::size_t planned = 0;
    std::size_t left_refused = 0;
    for (const WaitingClip& clip : waiting_clips_oldest_first(work_.clips_dir)) {
      if (refused && refused->holds(clip.path)) {
        ++left_refused;
        continue;
      }
      plan_.add(clip.path, clip.order, false, false);
      ++planned;
    }
    if (planned > 0) {
      log("Orvanta", std::to_string(planned) +
                         (planned == 1 ? " clip left in clips/ is" : " clips left in clips/ are") +
                         " sent again, oldest first.");
    }
    if (refused && refused->settings_changed() && planned > 0) {
      log("Orvanta", "The upload settings changed: clips the service refused before are offered again once.");
    }
    if (left_refused > 0) {
      log("Orvanta", std::to_string(left_refused) +
                         (left_refused == 1 ? " clip the service refused stays" : " clips the service refused stay") +
                         " in clips/ until the settings change or \"Send waiting clips\" is chosen.");
    }
  }

  // The clips the last stop closed while they were recorded, once each.
  void plan_kept_clips(const std::set<std::string>& kept) {
    if (kept.empty()) return;
    std::size_t planned = 0;
    for (const WaitingClip& clip : waiting_clips_oldest_first(work_.clips_dir)) {
      const fs::path recording = is_transcoded_copy(clip.path) ? recording_of(clip.path) : clip.path;
      if (kept.count(platform::path_to_utf8(recording.filename())) == 0) continue;
      plan_.add(clip.path, clip.order, false, true);
      ++planned;
    }
    if (planned > 0) {
      log("Orvanta", std::to_string(planned) + (planned == 1 ? " clip" : " clips") +
                         " closed at the last stop while recorded " + (planned == 1 ? "is" : "are") + " sent now.");
    }
  }

  void take_new_clip(const fs::path& clip) {
    // The user's ask may have sent it from the folder before it came here.
    if (std::find(sent_from_folder_.begin(), sent_from_folder_.end(), clip) != sent_from_folder_.end()) {
      queue_.mark_done();
      return;
    }
    const UploadPlan::Id id = plan_.add(clip, clip_order(clip), true, false);
    unmarked_.push_back(id);
  }

  // The user's ask: every clip that waits goes now, oldest first.
  void plan_every_waiting_clip() {
    if (work_.clips_dir.empty()) return;
    const std::vector<WaitingClip> waiting = waiting_clips_oldest_first(work_.clips_dir);
    log("Orvanta", waiting.empty() ? std::string("Asked to send the waiting clips; none waits.")
                                   : "Asked to send the waiting clips: " + std::to_string(waiting.size()) +
                                         (waiting.size() == 1 ? " clip goes now." : " clips go now, oldest first."));
    for (const WaitingClip& clip : waiting) plan_.add(clip.path, clip.order, false, !work_.resend_failed_clips);
    plan_.send_all_now(steady_seconds());
  }

  // The file to send for a clip of the folder: its transcoded copy when
  // whole beside it, else the clip made into one.
  fs::path file_to_send(const UploadPlan::Entry& entry, bool& copy_beside) const {
    copy_beside = false;
    if (entry.fresh || is_transcoded_copy(entry.path)) {
      return entry.fresh ? transcode_to_h264(entry.path, work_.transcoding) : entry.path;
    }
    const fs::path copy = transcoded_path(entry.path);
    if (is_clip_file(copy) && check_transcoded_copy(entry.path, copy).fault == CopyCheck::Fault::none) {
      copy_beside = true;
      return copy;
    }
    return transcode_to_h264(entry.path, work_.transcoding);
  }

  void attempt(const UploadPlan::Entry& entry) {
    RetryVerdict verdict = RetryVerdict::passing;
    fs::path left = entry.path;
    UploadResult result;
    try {
      bool copy_beside = false;
      const fs::path to_send = file_to_send(entry, copy_beside);
      const bool retried = entry.has_failed;
      result = upload_clip(to_send, work_.target, work_.upload_time_limit,
                           retried ? UploadLogging::news_only : UploadLogging::every_step);
      verdict = retry_verdict(result);
      left = to_send;
      // A recording whose copy went in its place goes with it, as the
      // transcoding stage deletes it once its copy is made.
      if (copy_beside && result.outcome == UploadOutcome::accepted && result.deleted) {
        std::error_code error;
        fs::remove(entry.path, error);
      }
    } catch (const std::exception& error) {
      report_error("unexpected failure while handling " + platform::path_to_utf8(entry.path) + ": " +
                   describe_error(error));
    } catch (...) {
      report_error("unexpected failure while handling " + platform::path_to_utf8(entry.path));
    }
    if (!entry.fresh && verdict == RetryVerdict::accepted) {
      sent_from_folder_.push_back(entry.path);
      if (sent_from_folder_.size() > SENT_FROM_FOLDER_KEPT) sent_from_folder_.erase(sent_from_folder_.begin());
    }
    const double now = steady_seconds();
    const UploadPlan::Report told = plan_.report(entry.id, left, verdict, now, result.retry_after_seconds);
    for (const fs::path& held : plan_.take_held_back()) log("Orvanta", name_of(held) + " waits to be sent again.");
    if (told.started_waiting) {
      log("Orvanta", name_of(left) + " waits to be sent again.");
    } else if (told.sent_after_waiting) {
      log("Orvanta", "Sent " + name_of(left) + ", which waited to be sent again.");
    } else if (told.let_go && verdict != RetryVerdict::refused && work_.resend_failed_clips) {
      log("Orvanta", name_of(left) + " was not sent; it waits in clips/.");
    }
    if (verdict == RetryVerdict::refused && !work_.refused_file.empty()) {
      RefusedClips refused(work_.refused_file, work_.target);
      if (!refused.add(left)) {
        log("Orvanta", "Cannot write " + platform::path_to_utf8(work_.refused_file) + "; " + name_of(left) +
                           " may be sent again at the next start.");
      }
    }
    report_upload(result, health_);
    if (verdict == RetryVerdict::passing || verdict == RetryVerdict::service_away) say_still_away(now);
    mark_done(entry.id);
    keep_under_cap();
    update_waiting_times();
  }

  void mark_done(UploadPlan::Id id) {
    const auto found = std::find(unmarked_.begin(), unmarked_.end(), id);
    if (found == unmarked_.end()) return;
    unmarked_.erase(found);
    queue_.mark_done();
  }

  // A line at most a minute while tries fail.
  void say_still_away(double now) {
    if (!plan_.service_waits(now) || plan_.size() == 0) return;
    if (away_line_at_ && now - *away_line_at_ < AWAY_LINE_SECONDS) return;
    const bool first = !away_line_at_.has_value();
    away_line_at_ = now;
    if (first) return;
    log("Orvanta", "The upload service is still not reached; " + std::to_string(plan_.size()) +
                       (plan_.size() == 1 ? " clip waits" : " clips wait") + " to be sent again.");
  }

  // When a wait runs, the health knows when it ends.
  void tell_waits(double now) {
    if (!plan_.service_waits(now)) away_line_at_.reset();
    const std::optional<double> wake = plan_.wake_at(now);
    if (!wake || *wake <= now) {
      health_.set_next_try(std::nullopt);
      return;
    }
    health_.set_next_try(system_wall_seconds() + static_cast<std::int64_t>(std::ceil(*wake - now)));
  }

  void update_waiting_times() {
    if (work_.clips_dir.empty()) return;
    std::optional<std::int64_t> oldest;
    for (const fs::path& clip : clip_files_in(work_.clips_dir)) {
      const std::optional<std::int64_t> written = written_at(clip);
      if (written && (!oldest || *written < *oldest)) oldest = written;
    }
    health_.set_oldest_waiting(oldest);
  }

  // The oldest waiting clips go while all of them take more than the cap;
  // the one being recorded, not yet whole, is not among them.
  void keep_under_cap() {
    if (!work_.max_waiting_bytes || work_.clips_dir.empty()) return;
    const std::vector<WaitingClip> waiting = waiting_clips_oldest_first(work_.clips_dir);
    std::uintmax_t total = 0;
    for (const WaitingClip& clip : waiting) total += clip.bytes;
    for (const WaitingClip& clip : waiting) {
      if (total <= *work_.max_waiting_bytes) break;
      std::error_code error;
      fs::remove(clip.path, error);
      if (!is_transcoded_copy(clip.path)) fs::remove(transcoded_path(clip.path), error);
      if (fs::exists(clip.path)) continue;
      total -= clip.bytes;
      plan_.forget(clip.path);
      log("Orvanta", "Deleted the oldest waiting clip, " + name_of(clip.path) +
                         ", since the waiting clips took more than max_waiting_mb.");
      health_.clip_dropped();
    }
  }

  UploadQueue& queue_;
  const UploadWork& work_;
  Health& health_;
  UploadPlan plan_;
  // New clips whose first try is not over: the queue counts them until it is.
  std::vector<UploadPlan::Id> unmarked_;
  std::optional<double> away_line_at_;
  // The last clips sent from the folder rather than from the queue.
  std::vector<fs::path> sent_from_folder_;
};

}  // namespace

void upload_worker(UploadQueue& queue, const UploadWork& work, Health& health) {
  Worker worker(queue, work, health);
  worker.run();
}

void upload_worker(UploadQueue& queue, const TranscodeChoice& transcoding, const UploadTarget& target, Health& health) {
  UploadWork work;
  work.transcoding = transcoding;
  work.target = target;
  upload_worker(queue, work, health);
}

}  // namespace orvanta
