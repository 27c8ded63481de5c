// The health model: each event and the state, line, time and count it leads
// to, overlapping problems and their clearing, its followers, and the
// window's texts for every state.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "clip_names.h"
#include "health.h"
#include "health_texts.h"
#include "platform.h"
#include "test_support.h"

namespace {

using orvanta::Health;
using orvanta::HealthSnapshot;
using orvanta::HealthState;
using orvanta::ProblemKind;
using orvanta::UploadFailure;

// A model on a clock the test sets; it starts at 1000.
struct ClockedHealth {
  std::int64_t now = 1000;
  Health health{[this] { return now; }};
};

// An event at a time.
struct Event {
  std::int64_t at;
  std::function<void(Health&)> happen;
};

struct HealthCase {
  const char* name;
  std::vector<Event> events;
  HealthState state;
  ProblemKind problem;
  std::string message;
  std::int64_t since;
  long long clips_waiting;
};
// A case is shown by its name in test listings, not as the bytes of its members.
void PrintTo(const HealthCase& c, std::ostream* out) { *out << c.name; }

class HealthEvents : public ::testing::TestWithParam<HealthCase> {};

TEST_P(HealthEvents, LeadToTheirStateLineTimeAndCount) {
  const HealthCase& c = GetParam();
  ClockedHealth model;
  for (const Event& event : c.events) {
    model.now = event.at;
    event.happen(model.health);
  }
  const HealthSnapshot health = model.health.snapshot();
  EXPECT_EQ(health.state, c.state);
  EXPECT_EQ(health.problem, c.problem);
  EXPECT_EQ(health.message, c.message);
  EXPECT_EQ(health.since, c.since);
  EXPECT_EQ(health.clips_waiting, c.clips_waiting);
}

const auto recorded = [](Health& h) { h.clip_recorded(); };
const auto accepted = [](Health& h) { h.clip_accepted(); };
const auto refused_401 = [](Health& h) { h.clip_refused(401, "invalid key"); };
const auto unreachable = [](Health& h) { h.upload_failed(UploadFailure::cannot_reach_server); };
const auto no_frames = [](Health& h) { h.no_frames(); };
const auto frames_again = [](Health& h) { h.frames_again(); };
const auto no_camera = [](Health& h) { h.camera_not_opened(); };
const auto camera_opened = [](Health& h) { h.camera_opened(); };
const auto writer_failed = [](Health& h) { h.writer_failed("No space left on device"); };
const auto writer_recovered = [](Health& h) { h.writer_recovered(); };
const auto fps_setting = [](Health& h) { h.setting_problem("setting 'fps' is 0, but must be 1 to 240"); };
const auto waiting_3 = [](Health& h) { h.clips_waiting(3); };
const auto paused_by_user = [](Health& h) { h.paused(orvanta::PauseReason::user, std::nullopt); };
const auto paused_by_hours = [](Health& h) { h.paused(orvanta::PauseReason::active_hours, std::nullopt); };
const auto pause_ended = [](Health& h) { h.pause_ended(); };

const std::string WATCHING = "Watching camera index 0";
const std::string REFUSED = "The service refused the last clip: 401 invalid key";
const std::string NOT_REACHED = "Clips cannot be sent: the server cannot be reached";
const std::string SILENT = "Camera index 0 delivers no frames; opening it again";
const std::string NO_CAMERA = "Cannot open camera index 0, trying again";
const std::string NO_SPACE = "Clips cannot be written: No space left on device";
const std::string FPS = "setting 'fps' is 0, but must be 1 to 240";

INSTANTIATE_TEST_SUITE_P(
    Table, HealthEvents,
    ::testing::Values(
        HealthCase{"Nothing", {}, HealthState::monitoring, ProblemKind::none, WATCHING, 1000, 0},
        HealthCase{"ClipsRecordedWait",
                   {{1010, recorded}, {1020, recorded}},
                   HealthState::monitoring,
                   ProblemKind::none,
                   WATCHING,
                   1000,
                   2},
        HealthCase{"AcceptedClipWaitsNoMore",
                   {{1010, waiting_3}, {1020, accepted}},
                   HealthState::monitoring,
                   ProblemKind::none,
                   WATCHING,
                   1000,
                   2},
        HealthCase{"NoCountBelowNothing",
                   {{1010, accepted}, {1020, [](Health& h) { h.clips_waiting(-4); }}},
                   HealthState::monitoring,
                   ProblemKind::none,
                   WATCHING,
                   1000,
                   0},
        HealthCase{"Refused",
                   {{1010, recorded}, {1020, refused_401}},
                   HealthState::attention,
                   ProblemKind::upload_refused,
                   REFUSED,
                   1020,
                   1},
        HealthCase{"RefusedWithoutReason",
                   {{1020, [](Health& h) { h.clip_refused(500, " \r\n"); }}},
                   HealthState::attention,
                   ProblemKind::upload_refused,
                   "The service refused the last clip: 500",
                   1020,
                   0},
        HealthCase{"ReasonMadeOneLine",
                   {{1020, [](Health& h) { h.clip_refused(403, "no\r\nsuch\tpc  \x01 here\n"); }}},
                   HealthState::attention,
                   ProblemKind::upload_refused,
                   "The service refused the last clip: 403 no such pc here",
                   1020,
                   0},
        HealthCase{"AcceptedClearsRefused",
                   {{1010, refused_401}, {1030, accepted}},
                   HealthState::monitoring,
                   ProblemKind::none,
                   WATCHING,
                   1030,
                   0},
        HealthCase{"CannotReach",
                   {{1010, unreachable}},
                   HealthState::attention,
                   ProblemKind::server_unreachable,
                   NOT_REACHED,
                   1010,
                   0},
        HealthCase{"Tls",
                   {{1010, [](Health& h) { h.upload_failed(UploadFailure::tls); }}},
                   HealthState::attention,
                   ProblemKind::tls_failed,
                   "Clips cannot be sent: the secure connection to the server failed",
                   1010,
                   0},
        HealthCase{"TimedOut",
                   {{1010, [](Health& h) { h.upload_failed(UploadFailure::timed_out); }}},
                   HealthState::attention,
                   ProblemKind::upload_timed_out,
                   "Clips cannot be sent: the server does not answer",
                   1010,
                   0},
        HealthCase{"OtherFailure",
                   {{1010, [](Health& h) { h.upload_failed(UploadFailure::other); }}},
                   HealthState::attention,
                   ProblemKind::upload_failed,
                   "Clips cannot be sent: the upload failed",
                   1010,
                   0},
        // Uploads that go on failing, in another way now, failed since the first.
        HealthCase{"FailingAnotherWayKeepsItsStart",
                   {{1010, refused_401}, {1020, unreachable}},
                   HealthState::attention,
                   ProblemKind::server_unreachable,
                   NOT_REACHED,
                   1010,
                   0},
        HealthCase{"WriterFailed",
                   {{1010, writer_failed}},
                   HealthState::attention,
                   ProblemKind::writer_failed,
                   NO_SPACE,
                   1010,
                   0},
        HealthCase{"WriterRecovered",
                   {{1010, writer_failed}, {1020, writer_recovered}},
                   HealthState::monitoring,
                   ProblemKind::none,
                   WATCHING,
                   1020,
                   0},
        HealthCase{"AcceptedLeavesTheWriter",
                   {{1010, writer_failed}, {1020, accepted}},
                   HealthState::attention,
                   ProblemKind::writer_failed,
                   NO_SPACE,
                   1010,
                   0},
        HealthCase{"NoFrames", {{1010, no_frames}}, HealthState::attention, ProblemKind::no_frames, SILENT, 1010, 0},
        HealthCase{"FramesAgain",
                   {{1010, no_frames}, {1040, frames_again}},
                   HealthState::monitoring,
                   ProblemKind::none,
                   WATCHING,
                   1040,
                   0},
        HealthCase{"NoCamera",
                   {{1010, no_camera}, {1020, no_camera}},
                   HealthState::not_monitoring,
                   ProblemKind::no_camera,
                   NO_CAMERA,
                   1010,
                   0},
        HealthCase{"CameraOpened",
                   {{1010, no_camera}, {1020, camera_opened}},
                   HealthState::monitoring,
                   ProblemKind::none,
                   WATCHING,
                   1020,
                   0},
        HealthCase{"Setting", {{1001, fps_setting}}, HealthState::not_monitoring, ProblemKind::setting, FPS, 1001, 0},
        HealthCase{"AnotherAgent",
                   {{1001, [](Health& h) { h.another_agent(); }}},
                   HealthState::not_monitoring,
                   ProblemKind::another_agent,
                   "Another Orvanta agent is already watching from this folder",
                   1001,
                   0},
        HealthCase{"FolderNotWritable",
                   {{1001, [](Health& h) { h.folder_not_writable("/opt/orvanta", "Permission denied"); }}},
                   HealthState::not_monitoring,
                   ProblemKind::folder_not_writable,
                   "Cannot write in the folder /opt/orvanta: Permission denied",
                   1001,
                   0},
        HealthCase{
            "LogNotWritable",
            {{1001, [](Health& h) { h.log_not_writable("/opt/orvanta/orvanta_agent.log", "Read-only file system"); }}},
            HealthState::not_monitoring,
            ProblemKind::log_not_writable,
            "Cannot write the log file /opt/orvanta/orvanta_agent.log: Read-only file system",
            1001,
            0},
        HealthCase{"ClipsFolderNotMade",
                   {{1001, [](Health& h) { h.clips_folder_not_made("/opt/orvanta/clips", "Permission denied"); }}},
                   HealthState::not_monitoring,
                   ProblemKind::clips_folder_not_made,
                   "Cannot make the clips folder /opt/orvanta/clips: Permission denied",
                   1001,
                   0},
        // A read-only folder: the agent monitors, but the user learns that a
        // second agent could start beside it; anything else shows first.
        HealthCase{"NoLock",
                   {{1001, [](Health& h) { h.lock_not_taken("Read-only file system"); }}},
                   HealthState::attention,
                   ProblemKind::no_lock,
                   "Another agent could not be kept out: cannot make orvanta_agent.lock: Read-only file system",
                   1001,
                   0},
        // A mask that cannot be read: the agent watches the whole picture,
        // and says so over the missing lock, under the uploads.
        HealthCase{"MaskUnreadable",
                   {{1001, [](Health& h) { h.lock_not_taken("Read-only file system"); }},
                    {1002, [](Health& h) { h.mask_unreadable("setting 'motion_mask' is m.png, but ..."); }}},
                   HealthState::attention,
                   ProblemKind::mask_unreadable,
                   "The motion mask cannot be read; the whole picture is watched",
                   1002,
                   0},
        HealthCase{"UploadsOverTheUnreadableMask",
                   {{1001, [](Health& h) { h.mask_unreadable("setting 'motion_mask' is m.png, but ..."); }},
                    {1010, refused_401}},
                   HealthState::attention,
                   ProblemKind::upload_refused,
                   REFUSED,
                   1010,
                   0},
        HealthCase{"UploadsOverTheMissingLock",
                   {{1001, [](Health& h) { h.lock_not_taken("Read-only file system"); }}, {1010, refused_401}},
                   HealthState::attention,
                   ProblemKind::upload_refused,
                   REFUSED,
                   1010,
                   0},
        HealthCase{"TaskFailed",
                   {{1050, [](Health& h) { h.task_failed("cv::Exception: bad frame"); }}},
                   HealthState::not_monitoring,
                   ProblemKind::task_failed,
                   "Monitoring ended by a failure: cv::Exception: bad frame",
                   1050,
                   0},
        // Overlapping problems: the worse one shows, and each clears with its own recovery.
        HealthCase{"SilentCameraOverRefusal",
                   {{1010, refused_401}, {1020, no_frames}},
                   HealthState::attention,
                   ProblemKind::no_frames,
                   SILENT,
                   1020,
                   0},
        HealthCase{"RefusalShowsAgainWithItsStart",
                   {{1010, refused_401}, {1020, no_frames}, {1030, frames_again}},
                   HealthState::attention,
                   ProblemKind::upload_refused,
                   REFUSED,
                   1010,
                   0},
        HealthCase{"FramesAgainLeaveTheUploads",
                   {{1010, unreachable}, {1020, frames_again}},
                   HealthState::attention,
                   ProblemKind::server_unreachable,
                   NOT_REACHED,
                   1010,
                   0},
        HealthCase{"AllCleared",
                   {{1010, refused_401}, {1020, no_frames}, {1030, frames_again}, {1040, accepted}},
                   HealthState::monitoring,
                   ProblemKind::none,
                   WATCHING,
                   1040,
                   0},
        HealthCase{"NoCameraOverAttention",
                   {{1010, refused_401}, {1015, writer_failed}, {1020, no_camera}},
                   HealthState::not_monitoring,
                   ProblemKind::no_camera,
                   NO_CAMERA,
                   1020,
                   0},
        HealthCase{"AttentionAfterTheCameraOpens",
                   {{1010, writer_failed}, {1020, no_camera}, {1030, camera_opened}},
                   HealthState::attention,
                   ProblemKind::writer_failed,
                   NO_SPACE,
                   1010,
                   0},
        HealthCase{"NoFramesOverTheWriter",
                   {{1010, writer_failed}, {1020, no_frames}},
                   HealthState::attention,
                   ProblemKind::no_frames,
                   SILENT,
                   1020,
                   0},
        HealthCase{"ReopenedCameraStillSilent",
                   {{1010, no_frames}, {1020, no_camera}, {1030, camera_opened}},
                   HealthState::attention,
                   ProblemKind::no_frames,
                   SILENT,
                   1010,
                   0},
        HealthCase{"FolderOverSetting",
                   {{1001, fps_setting},
                    {1002, [](Health& h) { h.folder_not_writable("/opt/orvanta", "Permission denied"); }}},
                   HealthState::not_monitoring,
                   ProblemKind::folder_not_writable,
                   "Cannot write in the folder /opt/orvanta: Permission denied",
                   1002,
                   0},
        HealthCase{"AnotherAgentOverAll",
                   {{1001, no_camera}, {1002, fps_setting}, {1003, [](Health& h) { h.another_agent(); }}},
                   HealthState::not_monitoring,
                   ProblemKind::another_agent,
                   "Another Orvanta agent is already watching from this folder",
                   1003,
                   0},
        HealthCase{"TaskEndOverTheCamera",
                   {{1010, no_camera}, {1020, [](Health& h) { h.task_failed(""); }}},
                   HealthState::not_monitoring,
                   ProblemKind::task_failed,
                   "Monitoring ended by a failure",
                   1020,
                   0},
        HealthCase{"NetworkCameraShownWithoutCredentials",
                   {{1001, [](Health& h) { h.set_camera_url("rtsp://admin:s3cret@cam.local:554/live?token=abc"); }},
                    {1010, no_frames}},
                   HealthState::attention,
                   ProblemKind::no_frames,
                   "Camera rtsp://***@cam.local:554/live?token=*** delivers no frames; opening it again",
                   1010,
                   0},
        HealthCase{"PausedByTheUser",
                   {{1010, paused_by_user}},
                   HealthState::paused,
                   ProblemKind::none,
                   "Paused until resumed",
                   1010,
                   0},
        // The camera is given up for the pause: its troubles go with it.
        HealthCase{"PauseForgetsTheCamerasTroubles",
                   {{1001, no_camera}, {1002, no_frames}, {1010, paused_by_user}, {1020, pause_ended}},
                   HealthState::monitoring,
                   ProblemKind::none,
                   WATCHING,
                   1020,
                   0},
        HealthCase{"PauseOverUploadTrouble",
                   {{1001, unreachable}, {1010, paused_by_hours}},
                   HealthState::paused,
                   ProblemKind::none,
                   "Paused outside the active hours",
                   1010,
                   0},
        HealthCase{"UploadTroubleAfterThePause",
                   {{1001, unreachable}, {1010, paused_by_hours}, {1020, pause_ended}},
                   HealthState::attention,
                   ProblemKind::server_unreachable,
                   NOT_REACHED,
                   1001,
                   0},
        HealthCase{"SettingOverThePause",
                   {{1001, paused_by_user}, {1002, fps_setting}},
                   HealthState::not_monitoring,
                   ProblemKind::setting,
                   FPS,
                   1002,
                   0},
        HealthCase{"PauseThatChangesKeepsItsStart",
                   {{1010, paused_by_user}, {1020, paused_by_hours}},
                   HealthState::paused,
                   ProblemKind::none,
                   "Paused outside the active hours",
                   1010,
                   0},
        HealthCase{"OtherCameraIndex",
                   {{1001, [](Health& h) { h.set_camera_index(2); }}, {1010, no_camera}},
                   HealthState::not_monitoring,
                   ProblemKind::no_camera,
                   "Cannot open camera index 2, trying again",
                   1010,
                   0}),
    [](const ::testing::TestParamInfo<HealthCase>& info) { return std::string(info.param.name); });

TEST(Health, KeepsTheTimesOfTheLastClipRecordedAndSent) {
  ClockedHealth model;
  EXPECT_FALSE(model.health.snapshot().last_clip_recorded);
  EXPECT_FALSE(model.health.snapshot().last_clip_sent);
  model.now = 1100;
  model.health.clip_recorded();
  model.now = 1105;
  model.health.clip_accepted();
  model.now = 1200;
  model.health.clip_recorded();
  model.health.clip_refused(401, "");
  const HealthSnapshot health = model.health.snapshot();
  EXPECT_EQ(health.last_clip_recorded, 1200);
  EXPECT_EQ(health.last_clip_sent, 1105);
  EXPECT_EQ(health.status, 401);
  EXPECT_EQ(health.camera, "camera 0");
}

TEST(Health, OutsideTextIsCutToOneBoundedLineOfValidUtf8) {
  ClockedHealth model;
  model.health.writer_failed(std::string(5000, 'x') + "\xC3\xA9\xFF");
  const std::string message = model.health.snapshot().message;
  EXPECT_LE(message.size(), 230u);
  EXPECT_EQ(message.substr(message.size() - 3), "...");
  model.health.writer_failed("caf\xC3\xA9 \xFF\xFE");
  EXPECT_EQ(model.health.snapshot().message, "Clips cannot be written: caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Health, ListenersFollowEachChangeOffTheLock) {
  ClockedHealth model;
  std::vector<HealthSnapshot> seen;
  const auto id = model.health.add_listener([&](const HealthSnapshot& health) {
    // Reading the model from inside a listener would hang if it held its lock.
    EXPECT_EQ(model.health.snapshot().version, health.version);
    seen.push_back(health);
  });
  model.health.clip_refused(401, "invalid key");
  model.health.clip_refused(401, "invalid key");  // no change
  model.health.frames_again();                    // nothing to clear
  model.health.clip_accepted();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].state, HealthState::attention);
  EXPECT_EQ(seen[1].state, HealthState::monitoring);
  EXPECT_LT(seen[0].version, seen[1].version);

  model.health.remove_listener(id);
  model.health.no_frames();
  EXPECT_EQ(seen.size(), 2u);
}

TEST(Health, ListenerThatThrowsLeavesTheModelAndTheOthers) {
  ClockedHealth model;
  int called = 0;
  model.health.add_listener([](const HealthSnapshot&) { throw std::runtime_error("follower failed"); });
  model.health.add_listener([&](const HealthSnapshot&) { ++called; });
  EXPECT_NO_THROW(model.health.no_frames());
  EXPECT_EQ(called, 1);
  EXPECT_EQ(model.health.snapshot().problem, ProblemKind::no_frames);
}

TEST(Health, EventsFromManyThreadsAreEachCountedAndFollowed) {
  Health health;
  std::atomic<int> followed{0};
  health.add_listener([&](const HealthSnapshot&) { ++followed; });
  constexpr int THREADS = 4;
  constexpr int CLIPS = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&health, t] {
      for (int i = 0; i < CLIPS; ++i) {
        health.clip_recorded();
        if (t == 0) (i % 2 == 0) ? health.no_frames() : health.frames_again();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const HealthSnapshot last = health.snapshot();
  EXPECT_EQ(last.clips_waiting, THREADS * CLIPS);
  EXPECT_EQ(last.state, HealthState::monitoring);
  EXPECT_EQ(static_cast<std::uint64_t>(followed.load()), last.version);
}

TEST(Health, CountsTheWaitingClipsFromTheFolderAtEveryStep) {
  orvanta_test::TempDir dir;
  const std::filesystem::path clips = dir.path() / "clips";
  std::filesystem::create_directory(clips);
  for (const char* name : {"pc_1.mp4", "pc_2.mp4", "pc_2_h264.mp4"}) orvanta_test::write_file(clips / name, "clip");
  ClockedHealth model;
  model.health.clips_waiting(28);
  model.health.count_clips_with([&] { return orvanta::count_waiting_clips(clips); });
  EXPECT_EQ(model.health.snapshot().clips_waiting, 2) << "counted as soon as the counter is given";

  const auto after_step = [&](const char* added, const char* removed, const std::function<void(Health&)>& step) {
    if (added) orvanta_test::write_file(clips / added, "clip");
    if (removed) std::filesystem::remove(clips / removed);
    step(model.health);
    return model.health.snapshot().clips_waiting;
  };
  // A clip sent whose file could not be deleted still waits.
  EXPECT_EQ(after_step(nullptr, nullptr, [](Health& h) { h.clip_accepted(); }), 2);
  EXPECT_EQ(after_step("pc_3.mp4", nullptr, [](Health& h) { h.clip_recorded(); }), 3);
  EXPECT_EQ(after_step(nullptr, "pc_1.mp4", [](Health& h) { h.upload_failed(UploadFailure::other); }), 2);
  EXPECT_EQ(after_step("pc_4.mp4", nullptr, [](Health& h) { h.clip_refused(401, ""); }), 3);
  EXPECT_EQ(after_step("pc_5.mp4", nullptr, [](Health& h) { h.clip_kept(); }), 4);
  // A folder that cannot be read: the step stands in for the count.
  std::filesystem::remove_all(clips);
  orvanta_test::write_file(clips, "not a folder");
  EXPECT_EQ(after_step(nullptr, nullptr, [](Health& h) { h.clip_recorded(); }), 5);
}

// The window's texts.

HealthSnapshot after(const std::function<void(Health&)>& events) {
  ClockedHealth model;
  events(model.health);
  return model.health.snapshot();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

std::size_t characters(const std::string& text) {
  std::size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

const std::filesystem::path LONG_LOG = "C:\\Users\\anna\\AppData\\Local\\Programs\\Orvanta\\orvanta_agent.log";

struct TextsCase {
  const char* name;
  std::function<void(Health&)> events;
  std::string title;
  std::string info;
};
void PrintTo(const TextsCase& c, std::ostream* out) { *out << c.name; }

class HealthTextsFor : public ::testing::TestWithParam<TextsCase> {};

TEST_P(HealthTextsFor, SayWhatIsWrongInTwoShortLines) {
  const TextsCase& c = GetParam();
  const auto texts = orvanta::health_window_texts(after(c.events), LONG_LOG);
  EXPECT_EQ(texts.title, c.title);
  EXPECT_EQ(texts.info, c.info);
  EXPECT_EQ(lines_of(texts.title).size(), 1u);
  const auto info_lines = lines_of(texts.info);
  EXPECT_EQ(info_lines.size(), 2u);
  for (const auto& line : info_lines) EXPECT_LE(characters(line), orvanta::WINDOW_LINE_CHARACTERS) << line;
}

const std::string LOG_LINE = "Log: C:\\...\\Orvanta\\orvanta_agent.log";

INSTANTIATE_TEST_SUITE_P(
    Table, HealthTextsFor,
    ::testing::Values(
        TextsCase{"Running", [](Health&) {}, "Orvanta is running",
                  "Close this window or click the button\nbelow to stop monitoring."},
        TextsCase{"RunningAgainOnceCleared",
                  [](Health& h) {
                    h.clip_refused(401, "");
                    h.clip_accepted();
                  },
                  "Orvanta is running", "Close this window or click the button\nbelow to stop monitoring."},
        TextsCase{"RunningWithClipsThatWaitToBeSentAgain",
                  [](Health& h) {
                    h.set_resend_failed_clips(true);
                    h.clips_waiting(3);
                  },
                  "Orvanta is running \xC2\xB7 3 clips wait to be sent",
                  "Close this window or click the button\nbelow to stop monitoring."},
        TextsCase{"RunningWithAClipNotSent", [](Health& h) { h.clips_waiting(1); },
                  "Orvanta is running \xC2\xB7 1 clip was not sent; Send now",
                  "Close this window or click the button\nbelow to stop monitoring."},
        TextsCase{"Refused",
                  [](Health& h) {
                    h.clips_waiting(3);
                    h.clip_refused(401, "invalid key");
                  },
                  "Orvanta: clips are not sent", "Refused: 401 invalid key.\n3 clips wait to be sent."},
        TextsCase{"CannotReach",
                  [](Health& h) {
                    h.clip_recorded();
                    h.upload_failed(UploadFailure::cannot_reach_server);
                  },
                  "Orvanta: clips are not sent", "The server cannot be reached.\n1 clip waits to be sent."},
        TextsCase{"Tls", [](Health& h) { h.upload_failed(UploadFailure::tls); }, "Orvanta: clips are not sent",
                  "No secure connection to the server.\nNo clips wait to be sent."},
        TextsCase{"WriterFailed", [](Health& h) { h.writer_failed("No space left on device"); },
                  "Orvanta cannot write clips", "Clips cannot be written:\nNo space left on device"},
        TextsCase{"WriterFailedAtLength",
                  [](Health& h) { h.writer_failed("The media is write protected, and so the file cannot be made"); },
                  "Orvanta cannot write clips", "Clips cannot be written:\nThe media is write protected, and so..."},
        // A path in a reason keeps its file name: it is shortened in its middle.
        TextsCase{"WriterFailedOnAPath",
                  [](Health& h) { h.writer_failed("cannot open /home/anna/.local/share/orvanta/clips/pc_1.mp4"); },
                  "Orvanta cannot write clips", "Clips cannot be written:\ncannot open /.../orvanta/clips/pc_1.mp4"},
        TextsCase{"SettingNamingAWindowsPath",
                  [](Health& h) {
                    h.setting_problem("camera_url 'C:\\Users\\anna\\Videos\\Front door\\test.mp4' cannot be read");
                  },
                  "Orvanta is not monitoring", "camera_url '...\\test.mp4' cannot be read\n" + LOG_LINE},
        TextsCase{"NoFrames", [](Health& h) { h.no_frames(); }, "Orvanta gets no picture",
                  "The camera delivers no frames;\nOrvanta opens it again by itself."},
        TextsCase{"NoCamera", [](Health& h) { h.camera_not_opened(); }, "Orvanta is not monitoring",
                  "Cannot open camera 0, trying again.\n" + LOG_LINE},
        TextsCase{"NoNetworkCamera",
                  [](Health& h) {
                    h.set_camera_url("http://user:pw@192.168.100.200:8080/video/stream.mjpg");
                    h.camera_not_opened();
                  },
                  "Orvanta is not monitoring", "Cannot open the camera, trying again.\n" + LOG_LINE},
        TextsCase{"Setting", [](Health& h) { h.setting_problem("setting 'fps' is 0, but must be 1 to 240"); },
                  "Orvanta is not monitoring", "setting 'fps' is 0, but must be 1 to 240\n" + LOG_LINE},
        // A reason too long for its line is cut there: the log's line stays.
        TextsCase{"LongSetting",
                  [](Health& h) { h.setting_problem("setting 'record_idle_seconds' is 0.0, but must be above 0"); },
                  "Orvanta is not monitoring", "setting 'record_idle_seconds' is...\n" + LOG_LINE},
        TextsCase{"OverlongSetting",
                  [](Health& h) { h.setting_problem("setting 'fps' is not a whole number: " + std::string(100, '9')); },
                  "Orvanta is not monitoring", "setting 'fps' is not a whole number:...\n" + LOG_LINE},
        TextsCase{"FolderNotWritable",
                  [](Health& h) {
                    h.folder_not_writable("C:\\Program Files\\Orvanta Security Suite\\Orvanta", "Permission denied");
                  },
                  "Orvanta is not monitoring",
                  "Orvanta cannot write in its folder:\nC:\\...\\Orvanta Security Suite\\Orvanta"},
        TextsCase{"ClipsFolderNotMade",
                  [](Health& h) { h.clips_folder_not_made("C:\\Program Files\\Orvanta\\clips", "Access is denied"); },
                  "Orvanta is not monitoring",
                  "Orvanta cannot make its clips folder:\nC:\\Program Files\\Orvanta\\clips"},
        TextsCase{"NoLock", [](Health& h) { h.lock_not_taken("Read-only file system"); },
                  "Orvanta: no lock on its folder",
                  "Another agent could not be kept out:\norvanta_agent.lock cannot be made."},
        TextsCase{"LogNotWritable",
                  [](Health& h) { h.log_not_writable("/srv/orvanta/orvanta_agent.log", "Read-only file system"); },
                  "Orvanta is not monitoring", "Orvanta cannot write its log:\n/srv/orvanta/orvanta_agent.log"},
        TextsCase{"AnotherAgent", [](Health& h) { h.another_agent(); }, "Orvanta is not monitoring",
                  "Another Orvanta agent watches here.\n" + LOG_LINE},
        TextsCase{"TaskFailed", [](Health& h) { h.task_failed("std::bad_alloc"); }, "Orvanta is not monitoring",
                  "Monitoring ended by a failure.\n" + LOG_LINE}),
    [](const ::testing::TestParamInfo<TextsCase>& info) { return std::string(info.param.name); });

// The local time of a moment, as strftime writes it.
std::string local_text(std::int64_t moment, const char* format) {
  const std::tm local = platform::local_time(static_cast<std::time_t>(moment));
  char text[32];
  std::strftime(text, sizeof text, format, &local);
  return text;
}

TEST(HealthTexts, PauseSaysUntilWhenAndHowItEnds) {
  // Noon, local time, so that an hour later is the same day.
  std::tm noon = platform::local_time(1810000000);
  noon.tm_hour = 12;
  noon.tm_min = 0;
  noon.tm_sec = 0;
  const std::int64_t now = std::mktime(&noon);
  const std::int64_t in_an_hour = now + 3600, in_six_days = now + 6 * 86400, in_a_month = now + 30 * 86400;
  EXPECT_EQ(orvanta::pause_end_text(in_an_hour, now), local_text(in_an_hour, "%H:%M"));
  EXPECT_EQ(orvanta::pause_end_text(in_six_days, now), local_text(in_six_days, "%a %H:%M"));
  EXPECT_EQ(orvanta::pause_end_text(in_a_month, now), local_text(in_a_month, "%Y-%m-%d"));

  const auto texts_of = [now](orvanta::PauseReason reason, std::optional<std::int64_t> until) {
    Health health([now] { return now; });
    health.paused(reason, until);
    return std::pair{health.snapshot(), orvanta::health_window_texts(health.snapshot(), LONG_LOG)};
  };
  const std::string end = local_text(in_an_hour, "%H:%M");
  const auto [timed, timed_texts] = texts_of(orvanta::PauseReason::user, in_an_hour);
  EXPECT_EQ(timed.message, "Paused until " + end);
  EXPECT_EQ(timed_texts.title, "Orvanta is paused until " + end);
  EXPECT_EQ(timed_texts.info, "It monitors again by itself then, or\nright away when you click Resume.");
  const auto [resumed, resumed_texts] = texts_of(orvanta::PauseReason::user, std::nullopt);
  EXPECT_EQ(resumed.message, "Paused until resumed");
  EXPECT_EQ(resumed_texts.title, "Orvanta is paused");
  EXPECT_EQ(resumed_texts.info, "It stays paused until you click Resume,\nalso after a restart.");
  const auto [hours, hours_texts] = texts_of(orvanta::PauseReason::active_hours, in_an_hour);
  EXPECT_EQ(hours.message, "Paused outside the active hours until " + end);
  EXPECT_EQ(hours_texts.title, "Orvanta is paused outside its\nactive hours until " + end);
  EXPECT_EQ(hours_texts.info, "Monitoring starts again by itself.");
  // Another day's end does not fit the title's line: the line below says it.
  const std::string later = local_text(in_six_days, "%a %H:%M");
  EXPECT_EQ(texts_of(orvanta::PauseReason::user, in_six_days).second,
            (orvanta::HealthTexts{"Orvanta is paused", "Until " + later + ", or until you click\nResume."}));
  EXPECT_EQ(texts_of(orvanta::PauseReason::active_hours, in_six_days).second,
            (orvanta::HealthTexts{"Orvanta is paused outside its\nactive hours",
                                  "Monitoring starts again by itself\non " + later + "."}));
}

struct FitCase {
  std::string path;
  std::size_t limit;
  std::string fitted;
};

TEST(FitPath, KeepsTheRootAndTheLastPartsThatFit) {
  const FitCase cases[] = {
      {"/srv/orvanta/orvanta_agent.log", 40, "/srv/orvanta/orvanta_agent.log"},
      {"/home/anna/.local/share/orvanta/orvanta_agent.log", 35, "/.../orvanta/orvanta_agent.log"},
      {"C:\\Users\\anna\\AppData\\Local\\Programs\\Orvanta\\orvanta_agent.log", 35,
       "C:\\...\\Orvanta\\orvanta_agent.log"},
      {"\\\\office-server\\share\\cameras\\front door\\orvanta_agent.log", 45,
       "\\\\office-server\\share\\...\\orvanta_agent.log"},
      // Characters, not bytes: each "ö" is one.
      {"/home/jörg/Überwachung/Büro/Kamera/orvanta_agent.log", 36, "/.../Büro/Kamera/orvanta_agent.log"},
      // Not even the file name fits: its end.
      {"/data/" + std::string(50, 'a') + ".log", 20, "..." + std::string(13, 'a') + ".log"},
  };
  for (const auto& c : cases) {
    const std::string fitted = orvanta::fit_path(c.path, c.limit);
    EXPECT_EQ(fitted, c.fitted) << c.path;
    EXPECT_LE(characters(fitted), c.limit) << c.path;
  }
}

}  // namespace
