// The monitoring task: its start lines, its ends (a setting that cannot be
// used, a stop with clips queued and one open), how it heals a camera that
// does not open or stops delivering and a writer that fails, what it tells
// the health, and the upload worker that it starts. Each test hands the task
// inputs, a queue and a health of its own, plain frames and a fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "agent_settings.h"
#include "health.h"
#include "pause.h"
#include "platform.h"
#include "recorder.h"
#include "settings.h"
#include "task.h"
#include "test_support.h"
#include "upload_queue.h"
#include "upload_worker.h"

using namespace orvanta;
using orvanta_test::LogCapture;
using orvanta_test::TempDir;

namespace {

// A folder of the agent's own, with the defaults as its settings (uploads
// go where nothing listens, so every clip stays), a queue and a health.
struct AgentFolder {
  AgentFolder() {
    std::filesystem::create_directories(dir.path() / "clips");
    config["transcode_for_browser"] = false;
    config["upload_url"] = "http://127.0.0.1:9/api/upload.php";
  }
  TaskInputs inputs(std::optional<CameraHealing> healing = std::nullopt) {
    return TaskInputs{config, dir.path(), dir.path() / "clips", std::nullopt, queue, health, healing};
  }
  std::vector<std::filesystem::path> clips() const {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "clips")) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
  }

  TempDir dir;
  Json config = default_config();
  UploadQueue queue;
  Health health;
};

// One frame the camera delivers: when, black or with a white square at a new
// place, and what happens just before it comes.
struct Frame {
  double at;
  bool motion;
  std::function<void()> before = {};
};

// A camera the test plays on a fake clock. Each open takes the next plan: a
// list of frames, or nothing (the camera does not open). A source plays its
// frames, then delivers nothing; the loop's pauses move the clock on, and the
// stop flag is set once it reaches `stop_at`.
struct StandInCamera {
  std::vector<std::optional<std::vector<Frame>>> plans;
  double stop_at = 0.0;
  StopEvent stop;
  double now = 0.0;
  std::vector<double> open_times;
  int released = 0;
  int squares = 0;

  SourceOpener opener() {
    return [this](const CameraSettings&) -> std::optional<FrameSource> {
      open_times.push_back(now);
      const std::size_t plan = open_times.size() - 1;
      if (plan >= plans.size() || !plans[plan]) return std::nullopt;
      auto next = std::make_shared<std::size_t>(0);
      return FrameSource{[this, plan, next](cv::Mat& frame) {
                           const std::vector<Frame>& frames = *plans[plan];
                           if (*next >= frames.size()) return false;
                           const Frame& step = frames[(*next)++];
                           if (step.before) step.before();
                           now = std::max(now, step.at);
                           frame = cv::Mat(120, 160, CV_8UC3, cv::Scalar::all(0));
                           if (step.motion) {
                             cv::rectangle(frame, cv::Rect(squares++ % 5 * 30, 40, 24, 24), cv::Scalar::all(255),
                                           cv::FILLED);
                           }
                           return true;
                         },
                         [this] { ++released; }};
    };
  }
  MonitorClock clock() {
    return MonitorClock{
        [this] { return now; },
        [this] {
          return std::chrono::system_clock::from_time_t(1741940102) +
                 std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(now));
        },
        [this](double seconds) {
          now += seconds;
          if (now >= stop_at) stop.set();
        }};
  }
};

// Every change of a health, as its problem codes in order ("" while all is well).
struct HealthRecord {
  explicit HealthRecord(Health& health) : health_(health) {
    id_ = health.add_listener([this](const HealthSnapshot& snapshot) {
      std::lock_guard<std::mutex> lock(mutex_);
      const std::string problem(problem_name(snapshot.problem));
      if (problems_.empty() || problems_.back() != problem) problems_.push_back(problem);
    });
  }
  ~HealthRecord() { health_.remove_listener(id_); }
  std::vector<std::string> problems() {
    std::lock_guard<std::mutex> lock(mutex_);
    return problems_;
  }

 private:
  Health& health_;
  Health::ListenerId id_ = 0;
  std::mutex mutex_;
  std::vector<std::string> problems_;
};

int count_frames(const std::filesystem::path& clip) {
  cv::VideoCapture capture(clip.string());
  if (!capture.isOpened()) return -1;
  int frames = 0;
  cv::Mat frame;
  while (capture.read(frame)) ++frames;
  return frames;
}

bool starts_with(const std::string& line, const std::string& start) { return line.rfind(start, 0) == 0; }

// A moment as the log gives a pause's end: the local "YYYY-MM-DD HH:MM".
std::string local_minute(std::int64_t moment) {
  const std::tm local = platform::local_time(static_cast<std::time_t>(moment));
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

long count_starting(const std::vector<std::string>& lines, const std::string& start) {
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return starts_with(line, start); });
}

bool contains(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

}  // namespace

TEST(Task, CameraThatDoesNotOpenIsTriedAgainWithAGrowingWaitUntilItOpens) {
  AgentFolder folder;
  folder.config["verify_tls"] = 0;
  folder.config["min_motion_area"] = 50;
  folder.config["record_idle_seconds"] = 2.0;
  StandInCamera camera;
  camera.plans = {
      std::nullopt, std::nullopt,
      std::nullopt, std::nullopt,
      std::nullopt, std::vector<Frame>{{191.0, false}, {192.0, true}, {193.0, true}, {194.0, false}, {196.0, false}}};
  camera.stop_at = 200.0;
  HealthRecord record(folder.health);
  LogCapture log;
  const TaskEnd end = run_agent_on(camera.stop, folder.inputs(CameraHealing{}), camera.opener(), camera.clock());
  EXPECT_EQ(end, std::nullopt);

  // At once, then after 10, 20, 40, 60 and 60 s.
  const std::vector<double> expected_times = {0.0, 10.0, 30.0, 70.0, 130.0, 190.0};
  ASSERT_EQ(camera.open_times.size(), expected_times.size());
  for (std::size_t i = 0; i < expected_times.size(); ++i) EXPECT_NEAR(camera.open_times[i], expected_times[i], 1e-6);
  const auto lines = log.lines();
  EXPECT_TRUE(lines.size() > 7) << log.text();
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7),
            (std::vector<std::string>{
                "[Orvanta] Agent started. Watching for motion...",
                "[Orvanta] PC ID: office_pc_1",
                "[Orvanta] Upload: http://127.0.0.1:9/api/upload.php (verify_tls=False)",
                "[Orvanta] Base dir: " + platform::path_to_utf8(folder.dir.path()),
                "[Orvanta] Clips dir: " + platform::path_to_utf8(folder.dir.path() / "clips"),
                "[Orvanta] ERROR: Cannot open camera index 0",
                "[Orvanta] Camera index 0 opened.",
            }));
  EXPECT_EQ(count_starting(lines, "[REC] Stopping clip. "), 1) << "monitoring began once the camera opened";
  EXPECT_EQ(lines.back(), "[Orvanta] Agent stopped.");
  const auto problems = record.problems();
  ASSERT_GE(problems.size(), 2u);
  EXPECT_EQ(problems[0], "no_camera");
  EXPECT_EQ(problems[1], "") << "monitoring again once it opened";
}

TEST(Task, StopWhileWaitingForTheCameraEndsTheTaskInOrder) {
  AgentFolder folder;
  StandInCamera camera;
  camera.stop_at = 25.0;
  LogCapture log;
  EXPECT_EQ(run_agent_on(camera.stop, folder.inputs(CameraHealing{}), camera.opener(), camera.clock()), std::nullopt);
  EXPECT_EQ(camera.open_times.size(), 2u) << "at once and after 10 s; the stop came during the next wait";
  EXPECT_LT(camera.now, 25.2) << "the stop is seen within a fraction of a second";
  const auto lines = log.lines();
  EXPECT_EQ(count_starting(lines, "[Orvanta] ERROR: Cannot open camera index 0"), 1);
  EXPECT_EQ(lines.back(), "[Orvanta] Agent stopped.");
  EXPECT_EQ(folder.health.snapshot().problem, ProblemKind::no_camera);
}

// The camera delivers, falls silent in the middle of a clip, does not open
// the first time it is opened again, and delivers once opened a second time.
TEST(Task, CameraThatFallsSilentHasItsClipSentAndIsOpenedAgainUntilFramesCome) {
  AgentFolder folder;
  folder.config["min_motion_area"] = 50;
  folder.config["record_idle_seconds"] = 2.0;
  StandInCamera camera;
  camera.plans = {
      std::vector<Frame>{{0.0, false}, {1.0, true}, {2.0, true}, {3.0, true}},
      std::nullopt,
      std::vector<Frame>{{18.5, false}, {19.0, true}, {20.0, true}, {21.0, false}, {22.0, false}, {23.5, false}},
  };
  camera.stop_at = 30.0;
  HealthRecord record(folder.health);
  LogCapture log;
  EXPECT_EQ(run_agent_on(camera.stop, folder.inputs(CameraHealing{}), camera.opener(), camera.clock()), std::nullopt);

  // Silent from 3 s: gone at 13 s, opened again at once and 5 s later.
  ASSERT_EQ(camera.open_times.size(), 3u);
  EXPECT_NEAR(camera.open_times[1], 13.0, 0.15);
  EXPECT_NEAR(camera.open_times[2], camera.open_times[1] + 5.0, 0.15);
  const auto lines = log.lines();
  EXPECT_EQ(count_starting(lines, "[Orvanta] Camera index 0 delivers no frames; opening it again."), 1) << log.text();
  EXPECT_EQ(count_starting(lines, "[Orvanta] Camera index 0 delivers frames again."), 1) << log.text();
  const auto silent =
      std::find(lines.begin(), lines.end(), "[Orvanta] Camera index 0 delivers no frames; opening it again.");
  // The worker's lines may come between; of the recorder's, the clip's end came last.
  const auto last_recorder_line = std::find_if(std::make_reverse_iterator(silent), lines.rend(),
                                               [](const std::string& line) { return starts_with(line, "[REC] "); });
  ASSERT_NE(last_recorder_line, lines.rend());
  EXPECT_EQ(*last_recorder_line, "[REC] Stopping clip. Duration ~2.0s, idle ~0.0s") << "the open clip went first";
  EXPECT_EQ(count_starting(lines, "[REC] Started "), 2);
  EXPECT_EQ(count_starting(lines, "[REC] Stopping clip. "), 2);
  EXPECT_EQ(count_starting(lines, "[UPLOAD] Exception while uploading "), 2) << "both went to the worker";
  EXPECT_EQ(camera.released, 2) << "the silent source, and the one in use at the stop";

  // Both clips are whole; the first has the three frames before the silence.
  const auto clips = folder.clips();
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ(count_frames(clips[0]), 3);
  EXPECT_GT(count_frames(clips[1]), 0);
  // Attention while the camera was silent, and not after.
  const auto problems = record.problems();
  EXPECT_TRUE(contains(problems, "no_frames"));
  EXPECT_NE(folder.health.snapshot().problem, ProblemKind::no_frames);
  EXPECT_EQ(folder.health.snapshot().clips_waiting, 2);
}

TEST(Task, CameraThatStaysSilentIsOpenedAgainWithAWaitGrowingFromFiveToSixtySeconds) {
  AgentFolder folder;
  StandInCamera camera;
  camera.plans = {std::vector<Frame>{{0.0, false}}};  // one frame, then no open succeeds
  camera.stop_at = 250.0;
  LogCapture log;
  EXPECT_EQ(run_agent_on(camera.stop, folder.inputs(CameraHealing{}), camera.opener(), camera.clock()), std::nullopt);

  // Gone 10 s after its frame and opened again at once, then after each wait.
  const std::vector<double> waits = {5.0, 10.0, 20.0, 40.0, 60.0, 60.0};
  ASSERT_EQ(camera.open_times.size(), waits.size() + 2) << log.text();
  EXPECT_NEAR(camera.open_times[1], 10.0, 0.15);
  for (std::size_t i = 0; i < waits.size(); ++i) {
    EXPECT_NEAR(camera.open_times[i + 2] - camera.open_times[i + 1], waits[i], 0.15) << i;
  }
  EXPECT_EQ(count_starting(log.lines(), "[Orvanta] Camera index 0 delivers no frames; opening it again."), 1);
  EXPECT_EQ(folder.health.snapshot().problem, orvanta::ProblemKind::no_frames);
}

TEST(Task, WriterThatFailsIsTriedAgainAndTheHealthFollows) {
  AgentFolder folder;
  folder.config["min_motion_area"] = 50;
  folder.config["record_idle_seconds"] = 2.0;
  const auto clips_dir = folder.dir.path() / "clips";
  std::filesystem::remove(clips_dir);
  orvanta_test::write_file(clips_dir, "a file in the folder's place");
  StandInCamera camera;
  ProblemKind problem_while_failing = ProblemKind::none;
  camera.plans = {std::vector<Frame>{
      {0.0, false},
      {1.0, true},
      {2.0, true},
      {3.0, true, [&] { problem_while_failing = folder.health.snapshot().problem; }},
      {5.0, true, [&] { std::filesystem::remove(clips_dir); }},
      {6.5, true},
      {7.0, false},
      {9.0, false},
  }};
  camera.stop_at = 10.0;
  LogCapture log;
  EXPECT_EQ(run_agent_on(camera.stop, folder.inputs(), camera.opener(), camera.clock()), std::nullopt);
  const auto lines = log.lines();
  EXPECT_EQ(count_starting(lines, "[REC] Failed to open VideoWriter for "), 1) << log.text();
  EXPECT_EQ(count_starting(lines, "[REC] The clips folder was gone; made it again: "), 1) << log.text();
  EXPECT_EQ(count_starting(lines, "[REC] Started "), 1) << "tried again 5 s after the failure";
  EXPECT_EQ(problem_while_failing, ProblemKind::writer_failed);
  EXPECT_NE(folder.health.snapshot().problem, ProblemKind::writer_failed);
}

TEST(Task, SettingThatCannotBeUsedEndsTheTaskBeforeAnythingAndSaysWhich) {
  AgentFolder folder;
  folder.config["fps"] = 0;
  LogCapture log;
  StopEvent stop;
  bool opened = false;
  testing::internal::CaptureStderr();
  const TaskEnd end = run_agent_on(
      stop, folder.inputs(CameraHealing{}),
      [&](const CameraSettings&) -> std::optional<FrameSource> {
        opened = true;
        return std::nullopt;
      },
      real_clock());
  const std::string error = testing::internal::GetCapturedStderr();
  // The setting's own line, as the settings' rules give it.
  const std::string line = agent_setting_problems(folder.config).front();
  EXPECT_EQ(line.rfind("setting 'fps' is 0, but must be ", 0), 0u) << line;
  EXPECT_EQ(end, line);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(opened);
  EXPECT_NE(error.find("Orvanta: monitoring not started: setting 'fps' is 0"), std::string::npos) << error;
  const HealthSnapshot health = folder.health.snapshot();
  EXPECT_EQ(health.state, HealthState::not_monitoring);
  EXPECT_EQ(health.problem, ProblemKind::setting);
  EXPECT_EQ(health.detail, line);
}

TEST(Task, ClipsFromEarlierRunsAreCountedAndSaidOnce) {
  struct Case {
    std::vector<std::string> files;
    long long counted;
    std::string line;  // empty: none
  };
  const Case cases[] = {
      {{}, 0, ""},
      {{"a.mp4"},
       1,
       "[Orvanta] 1 clip from an earlier run waits in clips/; \"Send waiting clips\" in the tray's menu sends it."},
      // A recording and its transcoded copy are one clip.
      {{"a.mp4", "b.mp4", "b_h264.mp4", "c_h264.mp4", "notes.txt"},
       3,
       "[Orvanta] 3 clips from earlier runs wait in clips/; \"Send waiting clips\" in the tray's menu sends them."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.counted);
    AgentFolder folder;
    for (const auto& name : c.files) orvanta_test::write_file(folder.dir.path() / "clips" / name, "clip");
    StandInCamera camera;
    camera.plans = {std::vector<Frame>{}};
    camera.stop_at = 0.5;
    LogCapture log;
    run_agent_on(camera.stop, folder.inputs(CameraHealing{}), camera.opener(), camera.clock());
    const auto lines = log.lines();
    EXPECT_EQ(count_starting(lines, "[Orvanta] 1 clip") + count_starting(lines, "[Orvanta] 3 clips"),
              c.line.empty() ? 0 : 1);
    if (!c.line.empty()) {
      EXPECT_TRUE(contains(lines, c.line)) << log.text();
    }
    EXPECT_EQ(folder.health.snapshot().clips_waiting, c.counted);
  }
}

TEST(Task, StopHandlesQueuedClipsFirstAndKeepsTheOpenClipInTheFolder) {
  AgentFolder folder;
  folder.config["min_motion_area"] = 50;
  folder.config["record_idle_seconds"] = 2.0;
  StandInCamera camera;
  camera.plans = {std::vector<Frame>{{0.0, false}, {1.0, true}, {2.0, false}, {3.0, false}, {4.0, true}, {5.0, true}}};
  camera.stop_at = 5.05;
  LogCapture log;
  const TaskEnd end = run_agent_on(camera.stop, folder.inputs(), camera.opener(), camera.clock());
  EXPECT_EQ(end, std::nullopt);
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[Orvanta] Agent stopped.");
  EXPECT_EQ(count_starting(lines, "[REC] Started "), 2);
  EXPECT_EQ(count_starting(lines, "[REC] Stopping clip. "), 1);
  EXPECT_EQ(count_starting(lines, "[REC] Clip kept, not sent: the agent stopped while it was recorded: "), 1);
  // The first clip went through the worker before the task ended.
  const auto stopping = std::find_if(
      lines.begin(), lines.end(), [](const std::string& line) { return starts_with(line, "[REC] Stopping clip. "); });
  EXPECT_NE(
      std::find_if(stopping, lines.end(),
                   [](const std::string& line) { return starts_with(line, "[UPLOAD] Exception while uploading "); }),
      lines.end());
  // Both clips stay: the refused one and the one open at the stop, readable.
  int readable = 0;
  for (const auto& clip : folder.clips()) readable += count_frames(clip) > 0;
  EXPECT_EQ(readable, 2);
  EXPECT_EQ(folder.health.snapshot().clips_waiting, 2) << "both are counted as waiting";
}

// The threads of this process, as the system lists them.
std::size_t count_threads() {
  std::size_t threads = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++threads;
  return threads;
}

// A thread still ending when the task has ended races the program's exit
// (std::_Exit), and on Windows its thread-local clean-up can then run on
// memory the exit has freed. The task's own threads, the upload worker's
// and the camera reader's, have ended by the time it returns.
// The recorder's own defaults, for a recorder built without the settings,
// are those of the settings table.
TEST(Task, RecorderDefaultsAreTheSettingsDefaults) {
  const RecorderSettings recorder;
  const AgentSettings settings = read_agent_settings(default_config());
  EXPECT_EQ(recorder.fps, settings.fps);
  EXPECT_EQ(recorder.min_motion_area, settings.min_motion_area);
  EXPECT_EQ(recorder.record_idle_seconds, settings.record_idle_seconds);
  EXPECT_EQ(recorder.max_clip_seconds, settings.max_clip_seconds);
}

// The camera's clock, with things the test does once it has reached a time
// (a pause asked for, a resume), as other threads would do them.
MonitorClock clock_with(StandInCamera& camera, std::vector<std::pair<double, std::function<void()>>> actions) {
  MonitorClock clock = camera.clock();
  auto pending = std::make_shared<std::vector<std::pair<double, std::function<void()>>>>(std::move(actions));
  clock.sleep = [sleep = clock.sleep, pending, &camera](double seconds) {
    sleep(seconds);
    for (auto& [at, action] : *pending) {
      if (action && camera.now >= at) std::exchange(action, nullptr)();
    }
  };
  return clock;
}

// A moment of the stand-in camera's wall clock: 1741940102 (2025-03-14
// 08:15:02 UTC, a Friday) at its start.
std::int64_t camera_wall(double now) { return 1741940102 + static_cast<std::int64_t>(now); }

struct PauseCase {
  const char* name;
  // Asks for the pause at 1.5 s, and, for one until resumed, the resume.
  std::int64_t until;
  std::optional<double> resume_at;
};

// A pause in the middle of a clip: the clip is finished and goes to the
// worker, the camera is given back, and at the pause's end (a resume, or its
// time) the camera is opened again and a new background taken.
TEST(Task, PauseQueuesTheOpenClipReleasesTheCameraAndItsEndTakesItAgain) {
  for (const PauseCase& c : {PauseCase{"until resumed", 0, 6.0}, PauseCase{"until a time", camera_wall(6.0), {}}}) {
    AgentFolder folder;
    folder.config["min_motion_area"] = 50;
    StandInCamera camera;
    camera.plans = {
        std::vector<Frame>{{0.0, false}, {0.5, true}, {1.0, true}, {1.5, true}, {2.0, true}},
        std::vector<Frame>{{10.0, false}, {10.5, false}, {11.0, true}, {11.5, true}},
    };
    camera.stop_at = 20.0;
    PauseControl pause;
    std::vector<std::pair<double, std::function<void()>>> actions = {{1.5, [&] { pause.pause(c.until); }}};
    if (c.resume_at) actions.emplace_back(*c.resume_at, [&] { pause.resume(); });
    // The worker tells the health from its own thread.
    std::mutex paused_mutex;
    std::vector<HealthSnapshot> paused;
    const Health::ListenerId follower = folder.health.add_listener([&](const HealthSnapshot& snapshot) {
      std::lock_guard<std::mutex> lock(paused_mutex);
      if (snapshot.state == HealthState::paused) paused.push_back(snapshot);
    });
    LogCapture log;
    TaskInputs inputs = folder.inputs();
    inputs.pause = &pause;
    EXPECT_EQ(run_agent_on(camera.stop, inputs, camera.opener(), clock_with(camera, std::move(actions))), std::nullopt);
    folder.health.remove_listener(follower);

    ASSERT_EQ(camera.open_times.size(), 2u) << c.name;
    EXPECT_GE(camera.open_times[1], 6.0) << c.name;
    EXPECT_LT(camera.open_times[1], 6.5) << c.name << ": the end is seen within a fraction of a second";
    EXPECT_EQ(camera.released, 2) << c.name;
    const auto lines = log.lines();
    const std::string began = c.until == 0 ? "[Orvanta] Paused until resumed by the user; "
                                           : "[Orvanta] Paused until " + local_minute(c.until) + " by the user; ";
    const auto pause_line =
        std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return starts_with(l, began); });
    ASSERT_NE(pause_line, lines.end()) << c.name << "\n" << log.text();
    EXPECT_EQ(*pause_line, began + "the camera is free for other programs.");
    const auto last_recorder_line = std::find_if(std::make_reverse_iterator(pause_line), lines.rend(),
                                                 [](const std::string& line) { return starts_with(line, "[REC] "); });
    ASSERT_NE(last_recorder_line, lines.rend());
    EXPECT_TRUE(starts_with(*last_recorder_line, "[REC] Stopping clip. ")) << c.name << ": the open clip went first";
    EXPECT_EQ(count_starting(lines, "[Orvanta] The pause is over; monitoring again."), 1) << c.name;
    EXPECT_EQ(count_starting(lines, "[UPLOAD] Exception while uploading "), 1) << c.name << ": the worker had it";
    // The second opening's first frame is the background: its motion is
    // seen from 11 s on, in a clip of its own left open at the stop.
    EXPECT_EQ(count_starting(lines, "[REC] Started "), 2) << c.name;
    ASSERT_FALSE(paused.empty()) << c.name;
    EXPECT_EQ(paused.front().paused_by, PauseReason::user);
    EXPECT_EQ(paused.front().paused_until, c.until == 0 ? std::nullopt : std::optional<std::int64_t>(c.until));
    EXPECT_NE(folder.health.snapshot().state, HealthState::paused) << c.name;
  }
}

// Active hours in UTC: Fridays 08:15 to 08:16 and from 08:17. The camera is
// given up at 08:16 (58 s after the start) and taken again at 08:17 (118 s).
TEST(Task, ActiveHoursReleaseTheCameraAtTheirEndAndTakeItAtTheNextStart) {
  AgentFolder folder;
  folder.config["active_hours"] = Json::parse(
      R"([{"days": "Fri", "from": "08:15", "to": "08:16"}, {"days": "Fri", "from": "08:17", "to": "09:00"}])");
  StandInCamera camera;
  camera.plans = {std::vector<Frame>{{0.0, false}}, std::vector<Frame>{{118.5, false}}};
  camera.stop_at = 125.0;
  std::mutex paused_mutex;
  std::vector<HealthSnapshot> paused;
  const Health::ListenerId follower = folder.health.add_listener([&](const HealthSnapshot& snapshot) {
    std::lock_guard<std::mutex> lock(paused_mutex);
    if (snapshot.state == HealthState::paused) paused.push_back(snapshot);
  });
  LogCapture log;
  TaskInputs inputs = folder.inputs();
  inputs.local_time = local_time_at;
  EXPECT_EQ(run_agent_on(camera.stop, inputs, camera.opener(), camera.clock()), std::nullopt);
  folder.health.remove_listener(follower);

  ASSERT_EQ(camera.open_times.size(), 2u);
  EXPECT_GE(camera.open_times[1], 118.0);
  EXPECT_LT(camera.open_times[1], 118.5);
  EXPECT_EQ(camera.released, 2);
  ASSERT_FALSE(paused.empty());
  EXPECT_EQ(paused.front().paused_by, PauseReason::active_hours);
  EXPECT_EQ(paused.front().paused_until, camera_wall(118.0));
  const auto lines = log.lines();
  EXPECT_EQ(count_starting(lines, "[Orvanta] Paused until " + local_minute(camera_wall(118.0)) +
                                      " outside the active hours; the camera is free for other programs."),
            1)
      << log.text();
  EXPECT_EQ(count_starting(lines, "[Orvanta] The pause is over; monitoring again."), 1);
  EXPECT_EQ(folder.health.snapshot().state, HealthState::monitoring);
}

TEST(Task, ThreadsItStartedHaveEndedWhenItReturns) {
  if (!std::filesystem::is_directory("/proc/self/task")) GTEST_SKIP() << "needs /proc";
  AgentFolder folder;
  folder.config["min_motion_area"] = 50;
  folder.config["record_idle_seconds"] = 1.0;
  StandInCamera camera;
  camera.plans = {std::vector<Frame>{{0.0, false}, {1.0, true}, {2.0, false}, {3.5, false}}};
  camera.stop_at = 4.0;
  // A runtime that starts a thread of its own with the program's first one
  // (ThreadSanitizer's background thread) has done so before the count.
  std::thread([] {}).join();
  const std::size_t before = count_threads();
  LogCapture log;
  EXPECT_EQ(run_agent_on(camera.stop, folder.inputs(), camera.opener(), camera.clock()), std::nullopt);
  EXPECT_EQ(count_threads(), before);
  EXPECT_EQ(count_starting(log.lines(), "[UPLOAD] Exception while uploading "), 1) << "the worker sent a clip";
}

// The worker on this thread: clips in the order queued, each through the
// transcoding stage and then the upload stage, every item marked done, and
// the stop marker ends it.
TEST(UploadWorker, HandlesClipsInOrderThroughBothStagesUntilTheStopMarker) {
  TempDir dir;
  const std::filesystem::path first = dir.path() / "office_pc_1_20250314_081502.mp4";
  const std::filesystem::path second = dir.path() / "office_pc_1_20250314_081610.mp4";
  orvanta_test::write_file(first, "recorded clip");
  UploadQueue queue;
  queue.put(first);
  queue.put(second);  // never written: the upload stage skips it
  queue.put(std::nullopt);
  const TranscodeChoice transcoding{dir.path() / "no_such_encoder", true};
  const UploadTarget target{"http://127.0.0.1:9/api/upload.php", "key", false, true, "office_pc_1"};
  Health health;
  LogCapture log;
  upload_worker(queue, transcoding, target, health);
  queue.wait_all_done();

  const std::string first_text = platform::path_to_utf8(first);
  const std::string second_text = platform::path_to_utf8(second);
  struct Expected {
    std::string text;
    bool whole;  // false: the line begins so, and an error text follows
  };
  const std::vector<Expected> expected = {
      {"[FFMPEG] Transcoding office_pc_1_20250314_081502.mp4 -> office_pc_1_20250314_081502_h264.mp4", true},
      {"[FFMPEG] Error running ffmpeg: ", false},
      {"[UPLOAD] " + first_text + " -> http://127.0.0.1:9/api/upload.php (verify_tls=False)", true},
      {"[UPLOAD] Exception while uploading " + first_text + ": ", false},
      {"[FFMPEG] Source file not found for transcoding: " + second_text, true},
      {"[UPLOAD] File not found, skipping upload: " + second_text, true},
  };
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), expected.size()) << log.text();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (expected[i].whole) {
      EXPECT_EQ(lines[i], expected[i].text);
    } else {
      EXPECT_TRUE(starts_with(lines[i], expected[i].text)) << lines[i];
    }
  }
  // Nothing listens there: the health says the server cannot be reached.
  EXPECT_EQ(health.snapshot().problem, ProblemKind::server_unreachable);
}

TEST(UploadWorker, TellsTheHealthWhatBecameOfEachUpload) {
  struct Case {
    UploadOutcome outcome;
    long status;
    std::string reply;
    std::string problem;
    std::string message;
  };
  const Case cases[] = {
      {UploadOutcome::refused, 401, R"({"ok": false, "error": "invalid key"})", "upload_refused",
       "The service refused the last clip: 401 invalid key"},
      {UploadOutcome::refused, 200, R"({"ok": false, "message": "storage full"})", "upload_refused",
       "The service refused the last clip: 200 storage full"},
      {UploadOutcome::refused, 404, "<html>Not Found</html>", "upload_refused",
       "The service refused the last clip: 404 <html>Not Found</html>"},
      {UploadOutcome::wrong_address, 0, "", "server_unreachable", "Clips cannot be sent: the server cannot be reached"},
      {UploadOutcome::tls, 0, "", "tls_failed", "Clips cannot be sent: the secure connection to the server failed"},
      {UploadOutcome::time_out, 0, "", "upload_timed_out", "Clips cannot be sent: the server does not answer"},
      {UploadOutcome::failed, 0, "", "upload_failed", "Clips cannot be sent: the upload failed"},
      {UploadOutcome::no_file, 0, "", "", "Watching camera index 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem + " " + c.reply);
    Health health;
    health.clips_waiting(2);
    UploadResult result;
    result.outcome = c.outcome;
    result.status = c.status;
    result.reply = c.reply;
    report_upload(result, health);
    EXPECT_EQ(problem_name(health.snapshot().problem), c.problem);
    EXPECT_EQ(health.snapshot().message, c.message);
    EXPECT_EQ(health.snapshot().clips_waiting, 2) << "only an accepted clip waits no more";
    // The next accepted clip clears it, and waits no more.
    UploadResult accepted;
    accepted.outcome = UploadOutcome::accepted;
    report_upload(accepted, health);
    EXPECT_EQ(health.snapshot().state, HealthState::monitoring);
    EXPECT_EQ(health.snapshot().clips_waiting, 1);
  }
}
