// The agent's health: whether it monitors, and if not, or not fully, why,
// in the words the user reads in the tray and the status file (the window's
// texts are health_texts.h's).
//
// One model for the whole agent. The monitoring thread, the upload worker and
// the window's thread report what happens to it (a clip recorded, an upload
// refused, the camera silent); it keeps one slot per source of trouble and
// shows the user the worst of them. The model is plain C++ (no OpenCV, no
// toolkit), takes its time from a clock it is given, and never throws.
//
// Four states:
//   monitoring      all is well;
//   attention       the agent runs, but something needs the user: uploads
//                   refused or failing, clips that cannot be written or
//                   that a full disk keeps from being recorded, a camera
//                   that delivers no frames, a motion mask it could not read
//                   (so it watches the whole picture), a folder lock it
//                   could not take (so another agent could not be kept out);
//   not monitoring  the agent watches nothing: no camera (and it tries
//                   again), a setting it cannot work with, a folder or log it
//                   cannot write, a clips folder it cannot make, another
//                   agent in the folder, or the monitoring task ended by a
//                   failure;
//   paused          the agent watches nothing by choice: the user paused it
//                   (until a time, or until resumed), or it is outside its
//                   active hours. A pause is no fault: the camera is given
//                   up, so the camera's own troubles (no camera, no frames)
//                   are forgotten with it, and the ones that stop everything
//                   (another agent, the folder, the log, a setting, a failed
//                   task) are shown before it.
//
// Problems of different sources overlap (the camera gone while uploads fail).
// Each is kept in its own slot, set by its event and cleared only by its own
// recovery: an accepted clip clears the upload problem, frames again clear
// "no frames", a recovered writer clears the writer problem, an opened camera
// clears "no camera". The user sees one of them, by this rank, highest first:
//   not monitoring: another agent, folder not writable or clips folder not
//     made, log not writable, setting, task ended by a failure, no camera;
//   attention: no frames, writer failed, disk almost full, upload refused or
//     failed, mask unreadable, no lock.
// Not monitoring outranks attention because it is what the user must mend
// first; within each, the ones that stop everything come before the ones that
// heal by themselves, and a silent camera comes before the writer and the
// uploads because nothing is recorded, written or sent while it lasts; the
// missing lock comes last, since nothing is lost by it while the agent is
// alone in its folder. Once
// the shown problem clears, the next one in rank is shown with the time it
// began.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvanta_names.h"

namespace orvanta {

enum class HealthState { monitoring, attention, not_monitoring, paused };

// The state as the status file names it (orvanta_names.h): "monitoring",
// "attention", "not_monitoring", "paused".
const char* health_state_name(HealthState state);

// Why an upload failed, sorted by what the user must mend.
enum class UploadFailure {
  cannot_reach_server,  // no connection: a wrong address, an unknown host, no network
  tls,                  // the secure connection or the certificate check failed
  timed_out,            // the server stopped answering
  other,                // anything else: the file could not be read, the connection broke
};

// Who paused the agent.
enum class PauseReason {
  user,          // the user, through the tray or the window
  active_hours,  // the active_hours setting: it is outside them
};

// The reason as the status file's "paused_by" names it: "user", "active_hours".
const char* pause_reason_name(PauseReason reason);

// Wall-clock seconds since the Unix epoch. The model and the status file take
// their time from one of these, so that tests use plain numbers.
using WallClock = std::function<std::int64_t()>;
std::int64_t system_wall_seconds();

// The health at one moment, as the window, the status file and the tray read it.
struct HealthSnapshot {
  // Grows with every change, so that a follower called from two threads at
  // once can tell which snapshot is the newer.
  std::uint64_t version = 0;
  HealthState state = HealthState::monitoring;
  // The shown problem, none while monitoring; `status` is a refusal's
  // status code.
  ProblemKind problem = ProblemKind::none;
  std::optional<int> status;
  // One line for the user, without a full stop at its end.
  std::string message;
  // When the shown problem began, or, while monitoring, when the last one cleared.
  std::int64_t since = 0;
  // The camera as the user knows it: "camera 0", or the network camera's
  // address with its credentials hidden.
  std::string camera;
  long long clips_waiting = 0;
  std::optional<std::int64_t> last_clip_recorded;
  std::optional<std::int64_t> last_clip_sent;
  // Whether the agent sends failed clips again by itself; when the oldest
  // waiting clip was recorded; when the next try to send waiting clips is,
  // while a wait runs; the waiting clips deleted to keep under their cap.
  bool resend_failed_clips = false;
  std::optional<std::int64_t> oldest_waiting;
  std::optional<std::int64_t> next_try;
  long long clips_dropped = 0;
  // What the window needs beside the message: the outside text of the
  // problem (a writer's reason, a setting's line) and the folder or file it
  // concerns, as UTF-8.
  std::string detail;
  std::string path;
  // While paused: by whom, and until when (seconds since 1970); no end for
  // a pause until resumed, or active hours that never begin.
  std::optional<PauseReason> paused_by;
  std::optional<std::int64_t> paused_until;
  // The end as the window says it (pause_end_text at the time it was told).
  std::string paused_until_text;
};

class Health {
 public:
  using Listener = std::function<void(const HealthSnapshot&)>;
  using ListenerId = std::uint64_t;

  // The model starts monitoring, with nothing recorded or sent, at the
  // clock's now, watching camera 0.
  explicit Health(WallClock clock = system_wall_seconds);
  Health(const Health&) = delete;
  Health& operator=(const Health&) = delete;

  HealthSnapshot snapshot() const;

  // Listeners are called after each change, on the thread that made it and
  // outside the model's lock, so that they may read the model or report to
  // it again. A removed listener may still be running its last call on
  // another thread when remove_listener returns.
  ListenerId add_listener(Listener listener);
  void remove_listener(ListenerId id);

  // Which camera the agent watches: an index, or an address (a network
  // camera or a video file), shown as the log shows it (url_for_log), its
  // user name, password and secret query values as "***".
  void set_camera_index(long long index);
  void set_camera_url(const std::string& url);

  // The road of a clip. A recorded clip waits in clips/ until it is sent;
  // the one being recorded counts among them once the folder is counted.
  void clip_recorded();
  void clip_accepted();  // clears the upload problem
  // A clip left in clips/ unsent: the agent stopped while it was recorded.
  void clip_kept();
  // `reason` is the service's short reason, as the upload stage logged it
  // (secrets hidden); it may be empty.
  void clip_refused(int status, const std::string& reason);
  void upload_failed(UploadFailure kind);
  // How many clips wait in clips/ unsent, counted by the caller.
  void clips_waiting(long long count);
  // How to count the clips that wait: given a counter (of the clips folder),
  // the model counts again, off its lock, at every step of a clip's road
  // (recorded, kept, sent, refused, failed) and now, so that the count is always
  // what the folder holds; of two counts that cross, the one begun later
  // stands. Without a counter, or when it cannot tell, a recorded or kept
  // clip counts one up and a sent one one down.
  using ClipCounter = std::function<std::optional<long long>()>;
  void count_clips_with(ClipCounter counter);

  // The clips that wait: whether failed ones are sent again by themselves,
  // when the oldest was recorded (none while none waits), when the next try
  // is (none while no wait runs), one deleted to keep under the cap.
  void set_resend_failed_clips(bool on);
  void set_oldest_waiting(std::optional<std::int64_t> recorded);
  void set_next_try(std::optional<std::int64_t> at);
  void clip_dropped();

  // The clips folder's disk is below its floor of free space: no clip is
  // recorded until there is room again.
  void disk_almost_full(const std::string& detail);
  void disk_space_back();

  void writer_failed(const std::string& reason);
  void writer_recovered();
  void no_frames();
  void frames_again();
  void camera_not_opened();
  void camera_opened();

  // The monitoring task gave up the camera for a pause, and took it again at
  // its end. A pause that changes (a user's pause ending outside the active
  // hours) is told again; its `since` stays when it began.
  void paused(PauseReason reason, std::optional<std::int64_t> until);
  void pause_ended();

  // The folder's lock file cannot be made (a read-only folder): the agent
  // monitors all the same, but cannot keep a second agent out.
  void lock_not_taken(const std::string& reason);

  // The motion mask cannot be read: the agent watches the whole picture.
  // `line` is the setting's own line; nothing clears it but a new start.
  void mask_unreadable(const std::string& line);

  // Reasons the agent does not monitor at all.
  void setting_problem(const std::string& line);
  void folder_not_writable(const std::filesystem::path& folder, const std::string& reason);
  void clips_folder_not_made(const std::filesystem::path& folder, const std::string& reason);
  void log_not_writable(const std::filesystem::path& log_file, const std::string& reason);
  void another_agent();
  void task_failed(const std::string& reason);

 private:
  // The slots, in rank order, highest first.
  enum class Source {
    another_agent,
    folder,
    log,
    setting,
    task,
    camera,
    frames,
    writer,
    disk,
    upload,
    mask,
    lock,
  };
  static constexpr std::size_t SOURCE_COUNT = 12;

  struct Problem {
    ProblemKind kind;
    std::optional<int> status;
    std::string message;
    std::string detail;
    std::string path;
    std::int64_t began = 0;
  };
  // A count of the clips folder, and when it began among the counts.
  struct ClipCount {
    std::uint64_t begun = 0;
    long long waiting = 0;
  };
  struct Model {
    std::optional<Problem> problems[SOURCE_COUNT];
    std::string camera = "camera 0";
    // As the log names it: "camera index 0", or "camera " and the address.
    std::string camera_name = "camera index 0";
    long long clips_waiting = 0;
    // How many counts have begun, and which one the count above is.
    std::uint64_t counts_begun = 0;
    std::uint64_t count_shown = 0;
    std::optional<std::int64_t> last_clip_recorded;
    std::optional<std::int64_t> last_clip_sent;
    bool resend_failed_clips = false;
    std::optional<std::int64_t> oldest_waiting;
    std::optional<std::int64_t> next_try;
    long long clips_dropped = 0;
    std::int64_t well_since = 0;
    struct Pause {
      PauseReason reason;
      std::optional<std::int64_t> until;
      std::string until_text;
      std::int64_t began = 0;
    };
    std::optional<Pause> pause;
  };

  // Runs `change` on the model under the lock; when the snapshot it leads to
  // differs from the last one, calls the listeners with it after the lock is
  // let go.
  void apply(const std::function<void(Model&, std::int64_t now)>& change) noexcept;
  // Sets the slot of `source` to the problem `make` gives for the model,
  // with the count of waiting clips when there is one.
  void set_problem(Source source, const std::function<Problem(const Model&)>& make,
                   const std::optional<ClipCount>& count = std::nullopt) noexcept;
  // The clips folder counted by the counter, off the lock; nothing without
  // one, or when it cannot tell.
  std::optional<ClipCount> count_clips() noexcept;
  // The waiting clips after a step of `step` clips: the count when there is
  // one and none begun later stands, else the step.
  static void update_waiting(Model& model, const std::optional<ClipCount>& count, long long step);
  void clear_problem(Source source) noexcept;
  static void clear_problem(Source source, Model& model, std::int64_t now);
  HealthSnapshot snapshot_of(const Model& model) const;

  WallClock clock_;
  mutable std::mutex mutex_;
  Model model_;
  HealthSnapshot last_;
  std::shared_ptr<const ClipCounter> counter_;
  std::vector<std::pair<ListenerId, std::shared_ptr<const Listener>>> listeners_;
  ListenerId next_listener_ = 1;
};

}  // namespace orvanta
