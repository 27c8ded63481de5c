// The recorder's rules, driven with plain numbers (times on the monotonic
// clock, motion areas) and a stand-in writer that counts what it is given;
// then with the agent's real writer, where only real files show the fault:
// a clips folder that is missing, and a disk that fills up mid-clip.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "clip_writer.h"
#include "platform.h"
#include "recorder.h"
#include "test_support.h"

using namespace orvanta;
using orvanta_test::LogCapture;
using orvanta_test::TempDir;

namespace {

#ifdef _WIN32
// The full-disk case below runs only where unshare is; Windows lacks POSIX's
// names for setting a variable.
int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
int unsetenv(const char* name) { return _putenv_s(name, ""); }
#endif

constexpr double MOTION = 6000.0;  // above the default minimum of 5000
constexpr double STILL = 0.0;

const auto WALL_START = std::chrono::system_clock::from_time_t(1741940102);

// One clip as a stand-in writer saw it.
struct WrittenClip {
  std::filesystem::path path;
  int width = 0;
  int height = 0;
  int fps = 0;
  int frames = 0;
  bool closed = false;    // close() was called: the clip was finished
  bool released = false;  // the writer is gone, finished or not
};

class StandInWriter : public ClipWriter {
 public:
  StandInWriter(WrittenClip& clip, bool whole) : clip_(clip), whole_(whole) {}
  ~StandInWriter() override { clip_.released = true; }
  void write(const cv::Mat&) override { ++clip_.frames; }
  bool close() override {
    clip_.closed = true;
    return whole_;
  }

 private:
  WrittenClip& clip_;
  bool whole_;
};

class RecorderTest : public ::testing::Test {
 protected:
  RecorderTest() {
    settings.clips_dir = dir.path() / "clips";
    std::filesystem::create_directories(settings.clips_dir);
    settings.pc_id = "office_pc_1";
  }

  // A recorder over the stand-in writer, the fake wall clock, and a queue
  // that keeps what it is given.
  Recorder make_recorder() {
    return Recorder(
        settings,
        [this](const std::filesystem::path& path, int width, int height, int fps) -> std::unique_ptr<ClipWriter> {
          ++opens_tried;
          if (failing_opens > 0) {
            --failing_opens;
            if (before_failing) before_failing();
            return nullptr;
          }
          clips.push_back(WrittenClip{path, width, height, fps});
          return std::make_unique<StandInWriter>(clips.back(), files_whole);
        },
        [this] { return wall_time; }, [this](const std::filesystem::path& clip) { queued.push_back(clip); },
        [this](ClipEvent event, const std::filesystem::path& clip, const std::string& reason) {
          events.emplace_back(event, clip);
          reasons.push_back(reason);
        });
  }

  static std::string text(const std::filesystem::path& path) { return platform::path_to_utf8(path); }

  TempDir dir;
  RecorderSettings settings;
  cv::Mat frame{120, 160, CV_8UC3, cv::Scalar::all(0)};
  std::chrono::system_clock::time_point wall_time = WALL_START;
  int failing_opens = 0;
  std::function<void()> before_failing;  // what befalls the folder as a writer fails
  int opens_tried = 0;
  bool files_whole = true;
  std::deque<WrittenClip> clips;  // a deque: the writers hold references into it
  std::vector<std::filesystem::path> queued;
  std::vector<std::pair<ClipEvent, std::filesystem::path>> events;
  std::vector<std::string> reasons;
};

const std::string NO_CODEC = "the video writer opens with neither mp4v nor XVID";

}  // namespace

TEST_F(RecorderTest, OpensAtTheMinimumAreaWithTheFramesSizeAndLogsTheAreaAsAReal) {
  struct Case {
    double area;
    long long minimum;
    const char* logged;  // nullptr: no clip opens
  };
  const Case cases[] = {
      {5000.0, 5000, "5000.0"},
      {4999.5, 5000, nullptr},
      {5234.0, 5000, "5234.0"},
      {6012.5, 5000, "6012.5"},
      {0.0, 0, "0.0"},
      {2999999999.0, 3000000000LL, nullptr},
      {3000000000.0, 3000000000LL, "3000000000.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.area) + " against " + std::to_string(c.minimum));
    settings.min_motion_area = c.minimum;
    clips.clear();
    const LogCapture log;
    Recorder recorder = make_recorder();
    const RecordedFrame recorded = recorder.record(1.0, c.area, frame);
    EXPECT_EQ(recorded.written, c.logged != nullptr);
    EXPECT_EQ(recorded.clip_started, c.logged != nullptr);
    if (!c.logged) {
      EXPECT_TRUE(clips.empty());
      EXPECT_TRUE(log.lines().empty());
      continue;
    }
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].width, 160);
    EXPECT_EQ(clips[0].height, 120);
    EXPECT_EQ(clips[0].fps, settings.fps);
    EXPECT_EQ(clips[0].frames, 1);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"[REC] Started " + text(clips[0].path) + " (motion_area=" + c.logged + ")"});
    recorder.stop();
  }
}

// Each case is a run of (time, motion area) frames into one recorder; the
// clip closes on the frame that reaches a limit, which is written too.
TEST_F(RecorderTest, ClosesAtTheLengthLimitOrAfterIdleSecondsMeasuredOnTheNextFrame) {
  struct Case {
    const char* what;
    double record_idle_seconds;
    double max_clip_seconds;
    std::vector<std::pair<double, double>> frames;
    std::string stopping;  // the one "Stopping clip." line
    int frames_in_clip;
  };
  const std::vector<Case> cases = {
      {"continuous motion reaches the length limit",
       100.0,
       3.0,
       {{1.0, MOTION}, {2.0, MOTION}, {3.0, MOTION}, {4.0, MOTION}},
       "Duration ~3.0s, idle ~0.0s",
       4},
      {"idle is measured on the next frame, however late",
       2.0,
       30.0,
       {{1.0, MOTION}, {2.0, MOTION}, {3.0, STILL}, {41.0, STILL}},
       "Duration ~40.0s, idle ~39.0s",
       4},
      {"exactly the idle seconds close", 2.0, 30.0, {{1.0, MOTION}, {3.0, STILL}}, "Duration ~2.0s, idle ~2.0s", 2},
      {"an area under the minimum is no motion",
       2.0,
       30.0,
       {{1.0, MOTION}, {2.0, 4999.0}, {3.0, 4999.0}},
       "Duration ~2.0s, idle ~2.0s",
       3},
      {"both rounded to one decimal",
       8.0,
       1.25,
       {{0.0, MOTION}, {0.6, MOTION}, {1.26, STILL}},
       "Duration ~1.3s, idle ~0.7s",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    settings.record_idle_seconds = c.record_idle_seconds;
    settings.max_clip_seconds = c.max_clip_seconds;
    clips.clear();
    queued.clear();
    events.clear();
    const LogCapture log;
    Recorder recorder = make_recorder();
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      EXPECT_TRUE(recorder.recording() || i == 0);
      recorder.record(c.frames[i].first, c.frames[i].second, frame);
    }
    EXPECT_FALSE(recorder.recording());
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].frames, c.frames_in_clip);
    EXPECT_TRUE(clips[0].closed);
    EXPECT_EQ(queued, std::vector<std::filesystem::path>{clips[0].path});
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[REC] Started " + text(clips[0].path) + " (motion_area=6000.0)",
                               "[REC] Stopping clip. " + c.stopping,
                           }));
    EXPECT_EQ(events, (std::vector<std::pair<ClipEvent, std::filesystem::path>>{{ClipEvent::started, clips[0].path},
                                                                                {ClipEvent::queued, clips[0].path}}));
  }
}

TEST_F(RecorderTest, TheNextMotionAfterAClipOpensANewOneUnderANewName) {
  const LogCapture log;
  settings.max_clip_seconds = 3.0;
  Recorder recorder = make_recorder();
  for (int second = 1; second <= 6; ++second) {
    wall_time = WALL_START + std::chrono::seconds(second);
    const RecordedFrame recorded = recorder.record(second, MOTION, frame);
    EXPECT_TRUE(recorded.written);
    EXPECT_EQ(recorded.clip_started, second == 1 || second == 5);
  }
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_NE(clips[0].path, clips[1].path);
  EXPECT_EQ(clips[0].frames, 4);
  EXPECT_EQ(clips[1].frames, 2);
  EXPECT_EQ(queued, std::vector<std::filesystem::path>{clips[0].path});
}

TEST_F(RecorderTest, NoClipOpensWhileThereIsNoRoomAndAnOpenOneGoesOn) {
  bool room = false;
  settings.room_for_clip = [&room] { return room; };
  Recorder recorder = make_recorder();
  EXPECT_FALSE(recorder.record(1.0, MOTION, frame).written);
  EXPECT_TRUE(clips.empty());
  room = true;
  EXPECT_TRUE(recorder.record(2.0, MOTION, frame).clip_started);
  room = false;
  EXPECT_TRUE(recorder.record(3.0, MOTION, frame).written) << "the floor keeps clips from opening, not from ending";
  EXPECT_EQ(clips.size(), 1u);
}

TEST_F(RecorderTest, WriterThatCannotOpenIsLoggedWithItsReasonAndTriedAgainAfterAWhile) {
  const LogCapture log;
  failing_opens = 1;
  Recorder recorder = make_recorder();
  EXPECT_FALSE(recorder.record(1.0, MOTION, frame).written);
  ASSERT_EQ(events.size(), 1u);
  const std::filesystem::path failed = events[0].second;
  EXPECT_EQ(events[0].first, ClipEvent::writer_failed);
  EXPECT_EQ(reasons[0], NO_CODEC);
  EXPECT_FALSE(std::filesystem::exists(failed)) << "the claimed name is given up";
  // Neither a still frame nor motion within the next 5 s tries again.
  EXPECT_FALSE(recorder.record(2.0, STILL, frame).written);
  EXPECT_FALSE(recorder.record(5.9, MOTION, frame).written);
  EXPECT_EQ(opens_tried, 1);
  EXPECT_TRUE(recorder.record(6.0, MOTION, frame).clip_started);
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[REC] Failed to open VideoWriter for " + text(failed) + ": " + NO_CODEC,
                             "[REC] Started " + text(clips[0].path) + " (motion_area=6000.0)",
                         }));
  EXPECT_EQ(events.back(), std::make_pair(ClipEvent::started, clips[0].path));
  // The clip runs from the frame that opened it.
  recorder.record(14.0, STILL, frame);
  EXPECT_EQ(log.lines().back(), "[REC] Stopping clip. Duration ~8.0s, idle ~8.0s");
}

// A writer gives no reason of its own; the folder it could not write in does.
TEST_F(RecorderTest, WriterThatCannotOpenIsLoggedWithTheFoldersReason) {
  const LogCapture log;
  failing_opens = 1;
  before_failing = [this] { std::filesystem::remove_all(settings.clips_dir); };
  Recorder recorder = make_recorder();
  EXPECT_FALSE(recorder.record(1.0, MOTION, frame).written);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(reasons[0], "No such file or directory");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[REC] Failed to open VideoWriter for " + text(events[0].second) +
                                                  ": No such file or directory"});
}

TEST(RecorderWriteFailure, ReasonIsTheSystemsOwnWords) {
  struct Case {
    std::errc error;
    const char* reason;
  };
  for (const Case& c : {Case{std::errc::no_space_on_device, "No space left on device"},
                        Case{std::errc::no_such_file_or_directory, "No such file or directory"},
                        Case{std::errc::permission_denied, "Permission denied"}}) {
    EXPECT_EQ(write_failure_reason(std::make_error_code(c.error)), c.reason);
  }
#ifdef _WIN32
  // Windows' own errors read as the same failures do elsewhere.
  constexpr int WINDOWS_DISK_FULL = 112;  // ERROR_DISK_FULL
  constexpr int WINDOWS_PATH_NOT_FOUND = 3;
  EXPECT_EQ(write_failure_reason(std::error_code(WINDOWS_DISK_FULL, std::system_category())),
            "No space left on device");
  EXPECT_EQ(write_failure_reason(std::error_code(WINDOWS_PATH_NOT_FOUND, std::system_category())),
            "No such file or directory");
#endif
  TempDir dir;
  EXPECT_EQ(folder_write_problem(dir.path() / "gone"), "No such file or directory");
  EXPECT_EQ(folder_write_problem(dir.path()), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "the probe is removed";
}

// Ten minutes of motion while no clip can be written: a try every 5 s, and
// a line a minute, however many frames come; then clips are written again.
TEST_F(RecorderTest, LongWriterFailureKeepsTheLogShortAndEndsWhenAClipOpens) {
  const LogCapture log;
  failing_opens = 1000000;
  Recorder recorder = make_recorder();
  for (int tenth = 0; tenth < 6000; ++tenth) recorder.record(tenth / 10.0, MOTION, frame);
  EXPECT_EQ(opens_tried, 120);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 10u) << log.text();
  EXPECT_EQ(lines[0].rfind("[REC] Failed to open VideoWriter for ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "[REC] Still cannot write clips: " + NO_CODEC + " (13 tries)");
  EXPECT_EQ(lines[9], "[REC] Still cannot write clips: " + NO_CODEC + " (109 tries)");
  failing_opens = 0;
  EXPECT_TRUE(recorder.record(600.0, MOTION, frame).clip_started);
  EXPECT_EQ(log.lines().back().rfind("[REC] Started ", 0), 0u);
}

TEST_F(RecorderTest, ClipCutShortIsLoggedKeptAndNotQueued) {
  const LogCapture log;
  files_whole = false;
  settings.record_idle_seconds = 1.0;
  Recorder recorder = make_recorder();
  recorder.record(1.0, MOTION, frame);
  recorder.record(2.0, STILL, frame);
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_TRUE(clips[0].closed);
  EXPECT_TRUE(queued.empty());
  // The folder takes files, and the clip is there: nothing tells why.
  EXPECT_EQ(log.lines().back(),
            "[REC] Clip not written completely (the system gave no reason): " + text(clips[0].path));
  EXPECT_EQ(events.back(), std::make_pair(ClipEvent::cut_short, clips[0].path));
  EXPECT_EQ(reasons.back(), "the system gave no reason");
  EXPECT_TRUE(std::filesystem::exists(clips[0].path)) << "the broken clip is kept";
}

TEST_F(RecorderTest, StopClosesTheOpenClipWithoutQueueingItAndSaysSo) {
  const LogCapture log;
  Recorder recorder = make_recorder();
  recorder.record(1.0, MOTION, frame);
  recorder.record(2.0, MOTION, frame);
  const std::size_t lines_before = log.lines().size();
  recorder.stop();
  EXPECT_FALSE(recorder.recording());
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_TRUE(clips[0].released);
  EXPECT_FALSE(clips[0].closed) << "not finished as a queued clip is";
  EXPECT_TRUE(queued.empty());
  ASSERT_EQ(log.lines().size(), lines_before + 1);
  EXPECT_EQ(log.lines().back(),
            "[REC] Clip kept, not sent: the agent stopped while it was recorded: " + text(clips[0].path));
  EXPECT_EQ(events.back(), std::make_pair(ClipEvent::kept, clips[0].path));
  EXPECT_TRUE(std::filesystem::exists(clips[0].path));
  // With no clip open, a stop says nothing.
  recorder.stop();
  EXPECT_EQ(log.lines().size(), lines_before + 1);
}

// A camera that stops delivering: the open clip is finished at its last
// frame and queued, as at its end.
TEST_F(RecorderTest, OpenClipFinishedAtItsLastFrameIsQueued) {
  const LogCapture log;
  Recorder recorder = make_recorder();
  recorder.finish_open_clip();
  EXPECT_TRUE(log.lines().empty()) << "nothing open, nothing finished";
  recorder.record(1.0, MOTION, frame);
  recorder.record(2.0, MOTION, frame);
  recorder.record(3.5, STILL, frame);
  recorder.finish_open_clip();
  EXPECT_FALSE(recorder.recording());
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_TRUE(clips[0].closed);
  EXPECT_EQ(queued, std::vector<std::filesystem::path>{clips[0].path});
  EXPECT_EQ(log.lines().back(), "[REC] Stopping clip. Duration ~2.5s, idle ~1.5s");
}

// The wall clock names clips; only the monotonic times measure them, so a
// clock set back (or forward) while a clip is open neither stretches nor
// cuts it.
TEST_F(RecorderTest, DurationsFollowTheMonotonicTimesWhateverTheWallClockDoes) {
  const LogCapture log;
  settings.max_clip_seconds = 3.0;
  Recorder recorder = make_recorder();
  recorder.record(100.0, MOTION, frame);
  wall_time = WALL_START - std::chrono::hours(1);
  recorder.record(101.0, MOTION, frame);
  wall_time = WALL_START + std::chrono::hours(24);
  recorder.record(102.5, MOTION, frame);
  EXPECT_TRUE(recorder.recording());
  recorder.record(103.0, MOTION, frame);
  EXPECT_FALSE(recorder.recording());
  EXPECT_EQ(log.lines().back(), "[REC] Stopping clip. Duration ~3.0s, idle ~0.0s");
}

namespace {

int count_frames(const std::filesystem::path& clip) {
  cv::VideoCapture capture(clip.string());
  if (!capture.isOpened()) return -1;
  int frames = 0;
  cv::Mat frame;
  while (capture.read(frame)) ++frames;
  return frames;
}

// The recorder over the agent's own writer.
class RecorderRealWriter : public ::testing::Test {
 protected:
  Recorder make_recorder() {
    return Recorder(
        settings, open_video_writer, [] { return WALL_START; },
        [this](const std::filesystem::path& clip) { queued.push_back(clip); },
        [this](ClipEvent event, const std::filesystem::path&, const std::string& reason) {
          if (event == ClipEvent::cut_short) cut_short_reasons.push_back(reason);
        });
  }

  TempDir dir;
  LogCapture log;
  RecorderSettings settings{dir.path() / "clips", "office_pc_1", 10, 5000, 8.0, 30.0};
  std::vector<std::filesystem::path> queued;
  std::vector<std::string> cut_short_reasons;
};

}  // namespace

TEST_F(RecorderRealWriter, ClipsFolderThatIsGoneIsMadeAgainAndOneThatCannotBeIsTriedAgain) {
  const cv::Mat frame(120, 160, CV_8UC3, cv::Scalar::all(90));
  const std::string folder = platform::path_to_utf8(settings.clips_dir);
  {
    SCOPED_TRACE("gone");
    Recorder recorder = make_recorder();
    recorder.record(1.0, MOTION, frame);
    recorder.record(2.0, MOTION, frame);
    recorder.stop();
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u) << log.text();
    EXPECT_EQ(lines[0], "[REC] The clips folder was gone; made it again: " + folder);
    EXPECT_EQ(lines[1].rfind("[REC] Started " + folder, 0), 0u) << lines[1];
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(settings.clips_dir)) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(count_frames(files[0]), 2) << "the open clip is closed readable at the stop";
    EXPECT_TRUE(queued.empty());
    std::filesystem::remove_all(settings.clips_dir);
  }
  {
    SCOPED_TRACE("a file in its place");
    orvanta_test::write_file(settings.clips_dir, "not a folder");
    const std::size_t before = log.lines().size();
    Recorder recorder = make_recorder();
    recorder.record(1.0, MOTION, frame);
    recorder.record(3.0, MOTION, frame);
    std::filesystem::remove(settings.clips_dir);
    recorder.record(5.0, MOTION, frame);
    recorder.record(6.0, MOTION, frame);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), before + 3) << log.text();
    EXPECT_EQ(lines[before].rfind("[REC] Failed to open VideoWriter for " + folder + ": OS error: ", 0), 0u)
        << lines[before];
    EXPECT_EQ(lines[before + 1], "[REC] The clips folder was gone; made it again: " + folder);
    EXPECT_EQ(lines[before + 2].rfind("[REC] Started ", 0), 0u) << lines[before + 2];
    recorder.stop();
  }
}

// The clips folder deleted while a clip is written: the writer goes on into
// the file that is gone, and the log says so rather than guessing.
TEST_F(RecorderRealWriter, ClipsFolderDeletedMidClipIsSaidInTheSystemsWords) {
  const cv::Mat frame(120, 160, CV_8UC3, cv::Scalar::all(90));
  std::filesystem::create_directories(settings.clips_dir);
  settings.max_clip_seconds = 2.0;
  Recorder recorder = make_recorder();
  recorder.record(0.0, MOTION, frame);
  std::error_code removed;
  std::filesystem::remove_all(settings.clips_dir, removed);
  // Windows deletes no folder with a file open in it.
  if (removed) {
    recorder.stop();
    GTEST_SKIP() << "the clips folder cannot be deleted while a clip is open in it: " << removed.message();
  }
  for (int step = 1; step <= 20; ++step) recorder.record(step * 0.1, MOTION, frame);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u) << log.text();
  const std::string clip = lines[0].substr(14, lines[0].find(" (motion_area=") - 14);
  EXPECT_EQ(lines[2], "[REC] Clip not written completely (No such file or directory): " + clip);
  EXPECT_EQ(cut_short_reasons, std::vector<std::string>{"No such file or directory"});
  EXPECT_TRUE(queued.empty());
}

// A disk that fills up mid-clip: the writer reports nothing, so only the file
// shows it. The test runs itself again inside a mount namespace of its own
// with the clips folder on a 64 KiB tmpfs (`unshare -rm`, which needs no
// root where user namespaces are allowed); where that cannot be had, it is
// skipped with the reason.
TEST_F(RecorderRealWriter, ClipCutShortByAFullDiskIsLoggedKeptAndNotQueued) {
  constexpr const char* FULL_DISK = "ORVANTA_TEST_FULL_DISK";
  if (const char* tiny_folder = std::getenv(FULL_DISK)) {
    settings.clips_dir = tiny_folder;
    settings.max_clip_seconds = 2.0;
    Recorder recorder = make_recorder();
    // Random blocks under noise: none compresses to much less than itself.
    for (int step = 0; step <= 20; ++step) {
      cv::RNG random(static_cast<std::uint64_t>(step + 1));
      cv::Mat blocks(12, 16, CV_8UC3), frame, noise(120, 160, CV_8UC3);
      random.fill(blocks, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(255));
      cv::resize(blocks, frame, cv::Size(160, 120), 0, 0, cv::INTER_NEAREST);
      random.fill(noise, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(64));
      recorder.record(step * 0.1, MOTION, cv::Mat(frame + noise));
    }
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u) << log.text();
    const std::string clip = lines[0].substr(14, lines[0].find(" (motion_area=") - 14);
    EXPECT_EQ(lines[1], "[REC] Stopping clip. Duration ~2.0s, idle ~0.0s");
    EXPECT_EQ(lines[2], "[REC] Clip not written completely (No space left on device): " + clip);
    ASSERT_EQ(cut_short_reasons.size(), 1u);
    EXPECT_EQ(cut_short_reasons[0], "No space left on device");
    EXPECT_TRUE(std::filesystem::exists(platform::utf8_to_path(clip))) << "the broken clip is kept";
    EXPECT_TRUE(queued.empty()) << "and not queued";
    return;
  }

  const auto unshare = platform::find_on_search_path("unshare");
  if (!unshare) GTEST_SKIP() << "no unshare program to mount a tiny file system with";
  const std::filesystem::path tiny_folder = dir.path() / "tiny";
  std::filesystem::create_directories(tiny_folder);
  setenv(FULL_DISK, tiny_folder.string().c_str(), 1);
  const platform::RunResult inner = platform::run_program(
      *unshare,
      {"-rm", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs \"$1\" || exit 77; exec \"$2\" --gtest_filter=\"$3\"", "sh",
       tiny_folder.string(), platform::executable_path().string(),
       "RecorderRealWriter.ClipCutShortByAFullDiskIsLoggedKeptAndNotQueued"});
  unsetenv(FULL_DISK);
  ASSERT_TRUE(inner.started) << inner.error;
  if (inner.exit_status != 0 && inner.stdout_text.find("[ RUN      ]") == std::string::npos) {
    GTEST_SKIP() << "no tiny file system can be mounted here (unshare -rm, mount -t tmpfs): " << inner.stderr_text;
  }
  EXPECT_EQ(inner.exit_status, 0) << inner.stdout_text << inner.stderr_text;
  EXPECT_NE(inner.stdout_text.find("[  PASSED  ] 1 test."), std::string::npos) << inner.stdout_text;
}
