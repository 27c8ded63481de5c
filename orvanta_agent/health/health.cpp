// The agent's health model; see health.h.
#include "health.h"

#include <algorithm>
#include <chrono>

#include "health_texts.h"
#include "orvanta_names.h"
#include "platform.h"
#include "secrets.h"
#include "text.h"

namespace orvanta {

namespace {

// An outside text (a service's reason, a system's error, a setting's line)
// is kept to this many characters in a message.
constexpr std::size_t OUTSIDE_TEXT_CHARACTERS = 200;

// An outside text as one line of valid UTF-8: line breaks, tabs and other
// control characters become blanks, runs of blanks one, none at either end.
std::string one_line(const std::string& text, std::size_t limit = OUTSIDE_TEXT_CHARACTERS) {
  const std::string valid = to_valid_utf8(text);
  std::string line;
  line.reserve(valid.size());
  for (char c : valid) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would compare as less than 0x20 and be lost
    // as a blank; the unsigned copy keeps bytes of 0x80 and above in the text.
    const auto byte = static_cast<unsigned char>(c);
    const bool blank = byte < 0x20 || byte == 0x7F || byte == ' ';
    // A blank is written only after a non-blank, so leading blanks vanish and runs shrink to one:
    // "\n a\t\tb " becomes "a b " here, and the last blank goes after the loop.
    if (!blank) {
      line += c;
    } else if (!line.empty() && line.back() != ' ') {
      line += ' ';
    }
  }
  if (!line.empty() && line.back() == ' ') line.pop_back();
  // Cut last, so that the limit is spent on text that is shown and not on blanks that were going
  // to be dropped.
  return fit_line(line, limit);
}

// There is no default case, so a compiler that warns of unhandled enumerators points at this
// switch when a kind is added. `other` leaves the switch and takes the general problem below.
// upload_failure_message has the same shape and must learn a new kind too.
ProblemKind upload_failure_problem(UploadFailure kind) {
  switch (kind) {
    case UploadFailure::cannot_reach_server:
      return ProblemKind::server_unreachable;
    case UploadFailure::tls:
      return ProblemKind::tls_failed;
    case UploadFailure::timed_out:
      return ProblemKind::upload_timed_out;
    case UploadFailure::other:
      break;
  }
  return ProblemKind::upload_failed;
}

const char* upload_failure_message(UploadFailure kind) {
  switch (kind) {
    case UploadFailure::cannot_reach_server:
      return "Clips cannot be sent: the server cannot be reached";
    case UploadFailure::tls:
      return "Clips cannot be sent: the secure connection to the server failed";
    case UploadFailure::timed_out:
      return "Clips cannot be sent: the server does not answer";
    case UploadFailure::other:
      break;
  }
  return "Clips cannot be sent: the upload failed";
}

// The message with a reason after a colon, when there is one.
std::string with_reason(std::string message, const std::string& reason) {
  // Tested after cleaning: a reason of nothing but blanks or line breaks counts as none, and the
  // message then ends without a colon.
  const std::string line = one_line(reason);
  return line.empty() ? message : message + ": " + line;
}

// With `until` "18:00" the texts are "Paused outside the active hours until 18:00" and "Paused
// until 18:00"; with none, "Paused outside the active hours" and "Paused until resumed".
std::string pause_message(PauseReason reason, const std::string& until) {
  const std::string ends = until.empty() ? "" : " until " + until;
  if (reason == PauseReason::active_hours) return "Paused outside the active hours" + ends;
  return until.empty() ? "Paused until resumed" : "Paused" + ends;
}

// Compares everything a follower can see except the version, which counts changes and is no part
// of the health itself; `a` is a copy so that its version can be evened out first. A field added
// to HealthSnapshot must be compared here too, or apply would take a change in that field alone
// for no change, keep the old snapshot and tell nobody.
bool same_health(HealthSnapshot a, const HealthSnapshot& b) {
  a.version = b.version;
  return a.problem == b.problem && a.state == b.state && a.status == b.status && a.message == b.message &&
         a.since == b.since && a.camera == b.camera && a.clips_waiting == b.clips_waiting &&
         a.last_clip_recorded == b.last_clip_recorded && a.last_clip_sent == b.last_clip_sent && a.detail == b.detail &&
         a.path == b.path && a.resend_failed_clips == b.resend_failed_clips && a.oldest_waiting == b.oldest_waiting &&
         a.next_try == b.next_try && a.clips_dropped == b.clips_dropped && a.paused_by == b.paused_by &&
         a.paused_until == b.paused_until && a.paused_until_text == b.paused_until_text;
}

}  // namespace

const char* health_state_name(HealthState state) {
  switch (state) {
    case HealthState::attention:
      return names::STATE_ATTENTION;
    case HealthState::not_monitoring:
      return names::STATE_NOT_MONITORING;
    case HealthState::paused:
      return names::STATE_PAUSED;
    case HealthState::monitoring:
      break;
  }
  return names::STATE_MONITORING;
}

const char* pause_reason_name(PauseReason reason) {
  return reason == PauseReason::active_hours ? names::PAUSED_BY_ACTIVE_HOURS : names::PAUSED_BY_USER;
}

// Wall time, which can be set back while the agent runs, so a later event may carry a smaller
// number than an earlier one.
std::int64_t system_wall_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An empty `clock` means the system's time. The first snapshot is built here, so snapshot() has an
// answer before any event has been reported.
Health::Health(WallClock clock) : clock_(std::move(clock)) {
  model_.well_since = clock_ ? clock_() : system_wall_seconds();
  last_ = snapshot_of(model_);
}

// Gives a copy of the snapshot that apply last stored, without building a new one, so that it
// matches what listeners are told under the same version.
HealthSnapshot Health::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_;
}

// The listener is not called on being added; a follower that needs the present state asks
// snapshot() for it. It is held by shared pointer so that apply can take it along and call it
// after releasing the lock.
Health::ListenerId Health::add_listener(Listener listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ListenerId id = next_listener_++;
  listeners_.emplace_back(id, std::make_shared<const Listener>(std::move(listener)));
  return id;
}

// An unknown id removes nothing. A call that apply has already begun to hand out works from its
// own list, so it may still arrive after this returns.
void Health::remove_listener(ListenerId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

// Boils the model down to the one state to show. The fields every state shares and the "Watching"
// message are filled in first; then the first problem or pause met in the order of Source
// overrides the message, the state and the time. The version is left for apply to set.
HealthSnapshot Health::snapshot_of(const Model& model) const {
  HealthSnapshot health;
  health.camera = model.camera;
  health.clips_waiting = model.clips_waiting;
  health.last_clip_recorded = model.last_clip_recorded;
  health.last_clip_sent = model.last_clip_sent;
  health.resend_failed_clips = model.resend_failed_clips;
  health.oldest_waiting = model.oldest_waiting;
  health.next_try = model.next_try;
  health.clips_dropped = model.clips_dropped;
  health.since = model.well_since;
  health.message = "Watching " + model.camera_name;
  // The order of the enumerators in Source is their rank: the first problem found is shown, and
  // those behind it stay in the model and come to light once it is cleared. Moving an enumerator
  // changes what the user sees.
  for (std::size_t source = 0; source < SOURCE_COUNT; ++source) {
    // The pause takes its turn just before the camera's problem: sources ranked ahead of the
    // camera still show through a pause, while the camera and everything after it are hidden by
    // it.
    if (source == static_cast<std::size_t>(Source::camera) && model.pause) {
      health.state = HealthState::paused;
      health.paused_by = model.pause->reason;
      health.paused_until = model.pause->until;
      health.paused_until_text = model.pause->until_text;
      health.message = pause_message(model.pause->reason, model.pause->until_text);
      health.since = model.pause->began;
      break;
    }
    const auto& problem = model.problems[source];
    if (!problem) continue;
    // Sources ranked before `frames` mean that nothing is being watched; from `frames` on,
    // watching goes on and something needs attention.
    health.state =
        source < static_cast<std::size_t>(Source::frames) ? HealthState::not_monitoring : HealthState::attention;
    health.problem = problem->kind;
    health.status = problem->status;
    health.message = problem->message;
    health.detail = problem->detail;
    health.path = problem->path;
    health.since = problem->began;
    break;
  }
  return health;
}

// Carries a change through to the followers: the model is altered and the new snapshot stored
// under the lock, then the listeners are called with the lock released, so that a listener may
// call snapshot() or report something itself without blocking on a mutex its own thread holds.
// Calls from two threads may reach a listener in either order; the higher version is the newer
// health.
void Health::apply(const std::function<void(Model&, std::int64_t now)>& change) noexcept {
  try {
    HealthSnapshot changed;
    std::vector<std::shared_ptr<const Listener>> listeners;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // `change` runs with the mutex held and so must not call anything that locks it again, such
      // as count_clips(). That is why the callers take their count before they come here.
      change(model_, clock_ ? clock_() : system_wall_seconds());
      changed = snapshot_of(model_);
      // The model keeps a change that does not show, such as a problem ranked behind the one on
      // display, but the version stays and no listener is called.
      if (same_health(changed, last_)) return;
      changed.version = last_.version + 1;
      last_ = changed;
      for (const auto& entry : listeners_) listeners.push_back(entry.second);
    }
    for (const auto& listener : listeners) {
      try {
        (*listener)(changed);
      } catch (...) {
        // A follower's failure is its own; the model and the others go on.
      }
    }
  } catch (...) {
    // Out of memory: the change is lost, and the model stays as it was.
  }
}

// Asks the counter how many clips wait. It runs outside the lock, since it is foreign code that
// may be slow or call back into this object; the shared pointer keeps it alive if count_clips_with
// replaces it meanwhile. Gives nothing without a counter, or when the counter has no answer or
// throws.
std::optional<Health::ClipCount> Health::count_clips() noexcept {
  try {
    std::shared_ptr<const ClipCounter> counter;
    ClipCount count;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!counter_) return std::nullopt;
      counter = counter_;
      // The number is drawn before counting starts, so it ranks counts by how fresh their view is
      // and not by which one finishes first.
      count.begun = ++model_.counts_begun;
    }
    const std::optional<long long> waiting = (*counter)();
    if (!waiting) return std::nullopt;
    count.waiting = std::max(0LL, *waiting);
    return count;
  } catch (...) {
    // A counter that fails tells nothing; the step stands in for it.
    return std::nullopt;
  }
}

// A count replaces the figure outright, since it has seen the clip the event is about; `step` is
// used only when there is no count. Counts can overtake each other: if count 5 has been shown and
// count 4 arrives late, 4 > 5 fails and the older figure is dropped.
void Health::update_waiting(Model& model, const std::optional<ClipCount>& count, long long step) {
  if (!count) {
    model.clips_waiting = std::max(0LL, model.clips_waiting + step);
  } else if (count->begun > model.count_shown) {
    model.clips_waiting = count->waiting;
    model.count_shown = count->begun;
  }
}

// Puts a problem in its source's slot, replacing the one there. `make` is called under the lock so
// that it can read the camera's name from the model; whatever it puts in `began` is overwritten.
void Health::set_problem(Source source, const std::function<Problem(const Model&)>& make,
                         const std::optional<ClipCount>& count) noexcept {
  apply([&](Model& model, std::int64_t now) {
    // A failed or refused clip moves the figure only by a real count; with step 0 it stays as it
    // is when there is none.
    update_waiting(model, count, 0);
    Problem problem = make(model);
    auto& slot = model.problems[static_cast<std::size_t>(source)];
    // A source that goes on failing, even in another way, keeps the time it
    // began to.
    problem.began = slot ? slot->began : now;
    slot = std::move(problem);
  });
}

void Health::clear_problem(Source source, Model& model, std::int64_t now) {
  auto& slot = model.problems[static_cast<std::size_t>(source)];
  // Without this, a report that all is well would restart `well_since` each time, for instance
  // with every clip accepted, and the time shown for "Watching" would keep jumping forward.
  if (!slot) return;
  slot.reset();
  model.well_since = now;
}

// For callers outside a change; the overload above works on a model already locked, as
// clip_accepted needs. Clearing a source that has no problem changes nothing and tells nobody.
void Health::clear_problem(Source source) noexcept {
  apply([source](Model& model, std::int64_t now) { clear_problem(source, model, now); });
}

void Health::set_camera_index(long long index) {
  apply([&](Model& model, std::int64_t) {
    // Two forms are kept: for index 0 the field reads "camera 0", while sentences use "camera
    // index 0", as in "Watching camera index 0".
    model.camera = "camera " + std::to_string(index);
    model.camera_name = "camera index " + std::to_string(index);
  });
}

void Health::set_camera_url(const std::string& url) {
  apply([&](Model& model, std::int64_t) {
    // The URL passes through url_for_log before it enters the model, because snapshots carry this
    // text to every listener.
    model.camera = one_line(url_for_log(url, ""));
    model.camera_name = "camera " + model.camera;
  });
}

// The count is taken first because count_clips locks the mutex that apply will hold.
void Health::clip_recorded() {
  const std::optional<ClipCount> count = count_clips();
  apply([&count](Model& model, std::int64_t now) {
    model.last_clip_recorded = now;
    update_waiting(model, count, +1);
  });
}

// Raises the waiting figure as clip_recorded does, but leaves the time of the last recording
// alone.
void Health::clip_kept() {
  const std::optional<ClipCount> count = count_clips();
  apply([&count](Model& model, std::int64_t) { update_waiting(model, count, +1); });
}

// The time, the figure and the end of any upload problem go in one change, so followers never see
// the clip sent with the old failure still standing.
void Health::clip_accepted() {
  const std::optional<ClipCount> count = count_clips();
  apply([&count](Model& model, std::int64_t now) {
    model.last_clip_sent = now;
    update_waiting(model, count, -1);
    clear_problem(Source::upload, model, now);
  });
}

// Status 413 with the reason "too large" reads "The service refused the last clip: 413 too large".
// It shares the upload slot with upload_failed, so going from one to the other keeps the time the
// trouble began.
void Health::clip_refused(int status, const std::string& reason) {
  set_problem(
      Source::upload,
      [&](const Model&) {
        const std::string line = one_line(reason);
        return Problem{
            ProblemKind::upload_refused, status,
            "The service refused the last clip: " + std::to_string(status) + (line.empty() ? "" : " " + line), line,
            ""};
      },
      count_clips());
}

void Health::upload_failed(UploadFailure kind) {
  set_problem(
      Source::upload,
      [kind](const Model&) {
        return Problem{upload_failure_problem(kind), std::nullopt, upload_failure_message(kind), "", ""};
      },
      count_clips());
}

void Health::clips_waiting(long long count) {
  apply([count](Model& model, std::int64_t) {
    model.clips_waiting = std::max(0LL, count);
    // The told figure takes a number of its own from the same sequence, which makes it newer than
    // any count still running: if count 7 is under way, this becomes 8, and the result of 7 is
    // ignored when it comes.
    model.count_shown = ++model.counts_begun;
  });
}

// An empty `counter` takes the present one away, and the figure then moves by steps. The inner
// block releases the lock before count_clips takes it.
void Health::count_clips_with(ClipCounter counter) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    counter_ = counter ? std::make_shared<const ClipCounter>(std::move(counter)) : nullptr;
  }
  const std::optional<ClipCount> count = count_clips();
  apply([&count](Model& model, std::int64_t) { update_waiting(model, count, 0); });
}

void Health::set_resend_failed_clips(bool on) {
  apply([on](Model& model, std::int64_t) { model.resend_failed_clips = on; });
}

void Health::set_oldest_waiting(std::optional<std::int64_t> recorded) {
  apply([recorded](Model& model, std::int64_t) { model.oldest_waiting = recorded; });
}

void Health::set_next_try(std::optional<std::int64_t> at) {
  apply([at](Model& model, std::int64_t) { model.next_try = at; });
}

void Health::clip_dropped() {
  const std::optional<ClipCount> count = count_clips();
  apply([&count](Model& model, std::int64_t) {
    ++model.clips_dropped;
    update_waiting(model, count, -1);
  });
}

void Health::disk_almost_full(const std::string& detail) {
  set_problem(Source::disk, [&](const Model&) {
    return Problem{ProblemKind::disk_full, std::nullopt, "The disk is almost full: no clips are recorded",
                   one_line(detail), ""};
  });
}

void Health::disk_space_back() { clear_problem(Source::disk); }

void Health::writer_failed(const std::string& reason) {
  set_problem(Source::writer, [&](const Model&) {
    return Problem{ProblemKind::writer_failed, std::nullopt, with_reason("Clips cannot be written", reason),
                   one_line(reason), ""};
  });
}

void Health::writer_recovered() { clear_problem(Source::writer); }

void Health::no_frames() {
  set_problem(Source::frames, [](const Model& model) {
    std::string subject = model.camera_name;
    // Relies on the name beginning with the "c" of "camera", as both camera setters write it:
    // "camera index 0" becomes "Camera index 0 delivers no frames; opening it again".
    subject[0] = 'C';
    return Problem{ProblemKind::no_frames, std::nullopt, subject + " delivers no frames; opening it again", "", ""};
  });
}

void Health::frames_again() { clear_problem(Source::frames); }

void Health::camera_not_opened() {
  set_problem(Source::camera, [](const Model& model) {
    return Problem{ProblemKind::no_camera, std::nullopt, "Cannot open " + model.camera_name + ", trying again", "", ""};
  });
}

void Health::camera_opened() { clear_problem(Source::camera); }

void Health::mask_unreadable(const std::string& line) {
  set_problem(Source::mask, [&](const Model&) {
    const std::string shown = one_line(line);
    return Problem{ProblemKind::mask_unreadable, std::nullopt,
                   "The motion mask cannot be read; the whole picture is watched", shown, ""};
  });
}

void Health::paused(PauseReason reason, std::optional<std::int64_t> until) {
  apply([&](Model& model, std::int64_t now) {
    // Camera trouble from before the pause is forgotten, so that it does not reappear when the
    // pause ends. The slots are emptied directly, since `well_since` is set by pause_ended.
    model.problems[static_cast<std::size_t>(Source::camera)].reset();
    model.problems[static_cast<std::size_t>(Source::frames)].reset();
    // A pause reported again, with another reason or end, is the same pause going on and keeps its
    // beginning.
    const std::int64_t began = model.pause ? model.pause->began : now;
    model.pause = Model::Pause{reason, until, until ? pause_end_text(*until, now) : std::string(), began};
  });
}

void Health::pause_ended() {
  apply([](Model& model, std::int64_t now) {
    // An end without a pause must not restart the time for which all has been well.
    if (!model.pause) return;
    model.pause.reset();
    model.well_since = now;
  });
}

void Health::setting_problem(const std::string& line) {
  set_problem(Source::setting, [&](const Model&) {
    const std::string shown = one_line(line);
    return Problem{ProblemKind::setting, std::nullopt, shown, shown, ""};
  });
}

void Health::folder_not_writable(const std::filesystem::path& folder, const std::string& reason) {
  set_problem(Source::folder, [&](const Model&) {
    // A file name on Linux may hold bytes that are not UTF-8; they are made valid before the path
    // enters the message and the snapshot.
    const std::string path = to_valid_utf8(platform::path_to_utf8(folder));
    return Problem{ProblemKind::folder_not_writable, std::nullopt,
                   with_reason("Cannot write in the folder " + path, reason), one_line(reason), path};
  });
}

void Health::clips_folder_not_made(const std::filesystem::path& folder, const std::string& reason) {
  // Uses the same slot as folder_not_writable: the later report of the two is the one shown, with
  // the time of the first.
  set_problem(Source::folder, [&](const Model&) {
    const std::string path = to_valid_utf8(platform::path_to_utf8(folder));
    return Problem{ProblemKind::clips_folder_not_made, std::nullopt,
                   with_reason("Cannot make the clips folder " + path, reason), one_line(reason), path};
  });
}

void Health::lock_not_taken(const std::string& reason) {
  set_problem(Source::lock, [&](const Model&) {
    return Problem{
        ProblemKind::no_lock, std::nullopt,
        with_reason(std::string("Another agent could not be kept out: cannot make ") + names::AGENT_LOCK_FILE, reason),
        one_line(reason), ""};
  });
}

void Health::log_not_writable(const std::filesystem::path& log_file, const std::string& reason) {
  set_problem(Source::log, [&](const Model&) {
    const std::string path = to_valid_utf8(platform::path_to_utf8(log_file));
    return Problem{ProblemKind::log_not_writable, std::nullopt,
                   with_reason("Cannot write the log file " + path, reason), one_line(reason), path};
  });
}

void Health::another_agent() {
  set_problem(Source::another_agent, [](const Model&) {
    return Problem{ProblemKind::another_agent, std::nullopt,
                   "Another Orvanta agent is already watching from this folder", "", ""};
  });
}

void Health::task_failed(const std::string& reason) {
  // The reason is kept twice, after the colon in the message and alone as the detail, each cleaned
  // and cut on its own by one_line.
  set_problem(Source::task, [&](const Model&) {
    return Problem{ProblemKind::task_failed, std::nullopt, with_reason("Monitoring ended by a failure", reason),
                   one_line(reason), ""};
  });
}

}  // namespace orvanta
