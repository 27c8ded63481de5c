// The monitoring loop with the real motion pass and the agent's real clip
// writer, driven with synthetic frames and a fake clock: what reaches the
// recorder, what the clips on disk hold, passes without a frame, a frame of
// another size, and a source whose read never returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "clip_writer.h"
#include "motion_pass.h"
#include "mp4_check.h"
#include "motion_loop.h"
#include "recorder.h"
#include "test_support.h"

using namespace orvanta;
using orvanta_test::LogCapture;
using orvanta_test::TempDir;

namespace {

constexpr int WIDTH = 160;
constexpr int HEIGHT = 120;

// One pass's worth of camera: a frame (black, or a white square at one of
// many places that are never visited twice), or no frame; and the time.
struct Step {
  double at;
  int square = -1;  // -1: an empty black frame
  bool no_frame = false;
  cv::Size frame_size = {WIDTH, HEIGHT};
};

cv::Mat make_frame(int square, cv::Size frame_size = {WIDTH, HEIGHT}, int size = 24) {
  cv::Mat frame(frame_size, CV_8UC3, cv::Scalar::all(0));
  if (square >= 0) {
    const int per_row = (frame_size.width - size) / size;
    const int x = (square % per_row) * size;
    const int y = ((square / per_row) * size) % (frame_size.height - size);
    cv::rectangle(frame, cv::Rect(x, y, size, size), cv::Scalar::all(255), cv::FILLED);
  }
  return frame;
}

// Plays a list of steps as the camera and the clock, then sets the stop flag.
struct Script {
  std::vector<Step> steps;
  std::size_t next = 0;
  double now = 0.0;
  std::vector<double> pauses{};
};

FrameSource source_for(Script& script, StopEvent& stop) {
  return FrameSource{[&script, &stop](cv::Mat& frame) {
                       if (script.next >= script.steps.size()) {
                         stop.set();
                         return false;
                       }
                       const Step& step = script.steps[script.next++];
                       script.now = step.at;
                       if (step.no_frame) return false;
                       frame = make_frame(step.square, step.frame_size);
                       return true;
                     },
                     {}};
}

const auto WALL_START = std::chrono::system_clock::from_time_t(1741940102);

MonitorClock clock_for(Script& script) {
  return MonitorClock{[&script] { return script.now; },
                      [&script] {
                        return WALL_START + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                std::chrono::duration<double>(script.now));
                      },
                      [&script](double seconds) { script.pauses.push_back(seconds); }};
}

int count_frames(const std::filesystem::path& clip) {
  cv::VideoCapture capture(clip.string());
  if (!capture.isOpened()) return -1;
  int frames = 0;
  cv::Mat frame;
  while (capture.read(frame)) ++frames;
  return frames;
}

std::vector<std::string> lines_starting(const std::vector<std::string>& lines, const std::string& start) {
  std::vector<std::string> found;
  for (const auto& line : lines)
    if (line.rfind(start, 0) == 0) found.push_back(line);
  return found;
}

// A clock whose time moves only by the loop's pauses; the stop flag is set
// once it reaches `stop_at`.
struct PausedTime {
  StopEvent stop;
  double now = 0.0;
  double stop_at = 0.0;

  MonitorClock clock() {
    return MonitorClock{[this] { return now; },
                        [this] {
                          return WALL_START + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                  std::chrono::duration<double>(now));
                        },
                        [this](double seconds) {
                          now += seconds;
                          if (now >= stop_at) stop.set();
                        }};
  }
};

// Where a read or an open waits until the test lets it go on.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

using Counter = std::shared_ptr<std::atomic<int>>;

// A source that gives `frames` in turn and then none, or, given a gate, then
// blocks in its read until the gate opens; it counts its releases. What it
// uses it holds by shared_ptr, as its reader may outlive the loop.
FrameSource play(std::vector<cv::Mat> frames, std::shared_ptr<Gate> gate = nullptr, Counter released = nullptr) {
  auto shown = std::make_shared<std::vector<cv::Mat>>(std::move(frames));
  auto next = std::make_shared<std::size_t>(0);
  return FrameSource{[shown, next, gate](cv::Mat& frame) {
                       if (*next < shown->size()) {
                         frame = (*shown)[(*next)++].clone();
                         return true;
                       }
                       if (gate) gate->wait();
                       return false;
                     },
                     [released] {
                       if (released) ++*released;
                     }};
}

// A source that gives the same frame for ever.
FrameSource still(const cv::Mat& scene, Counter released = nullptr) {
  return FrameSource{[scene](cv::Mat& frame) {
                       frame = scene.clone();
                       return true;
                     },
                     [released] {
                       if (released) ++*released;
                     }};
}

class MotionLoop : public ::testing::Test {
 protected:
  MotionLoop() { std::filesystem::create_directories(settings.clips_dir); }

  // Runs the loop over the script into a recorder with the real writer.
  std::vector<std::string> run(Script& script) {
    const LogCapture log;
    StopEvent stop;
    FrameSource source = source_for(script, stop);
    const MonitorClock clock = clock_for(script);
    Recorder recorder(settings, open_video_writer, clock.wall_time,
                      [this](const std::filesystem::path& clip) { queued.push_back(clip); });
    run_motion_loop(stop, source, clock, recorder, [this](const MotionSample& sample) { samples.push_back(sample); });
    return log.lines();
  }

  // Runs the loop over `source` on paused time, healing it as `silent` says.
  std::vector<std::string> run_healing(FrameSource source, PausedTime& time, const SilentCamera& silent) {
    const LogCapture log;
    const MonitorClock clock = time.clock();
    Recorder recorder(settings, open_video_writer, clock.wall_time,
                      [this](const std::filesystem::path& clip) { queued.push_back(clip); });
    run_motion_loop(
        time.stop, std::move(source), clock, recorder,
        [this](const MotionSample& sample) { samples.push_back(sample); }, &silent);
    return log.lines();
  }

  TempDir dir;
  RecorderSettings settings{dir.path() / "clips", "office_pc_1", 10, 50, 2.0, 30.0};
  std::vector<std::filesystem::path> queued;
  std::vector<MotionSample> samples;
};

}  // namespace

TEST_F(MotionLoop, FirstFrameOnlySetsTheBackground) {
  settings.min_motion_area = 1;
  Script one{{{0.0, 0}}};
  EXPECT_TRUE(run(one).empty());
  EXPECT_TRUE(samples.empty()) << "nothing was compared";

  Script two{{{0.0, -1}, {0.1, 0}}};
  EXPECT_EQ(lines_starting(run(two), "[REC] Started ").size(), 1u);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].seconds, 0.1);
  EXPECT_GT(samples[0].motion_area, 0.0);
  EXPECT_TRUE(samples[0].recording);
  EXPECT_TRUE(samples[0].clip_started);
}

TEST(MotionPass, ContoursUnderOneHundredNeverCount) {
  // Thirty-five small dots: each is seen as changed (a contour of about 36
  // square pixels), together far above any minimum, but none reaches 100.
  cv::Mat dots(HEIGHT, WIDTH, CV_8UC3, cv::Scalar::all(0));
  for (int y = 10; y < HEIGHT - 10; y += 20)
    for (int x = 10; x < WIDTH - 10; x += 20)
      cv::rectangle(dots, cv::Rect(x, y, 3, 3), cv::Scalar::all(255), cv::FILLED);
  // The dots do change the mask, so the test is not passing for nothing.
  cv::Mat grey, blurred, mask;
  cv::cvtColor(dots, grey, cv::COLOR_BGR2GRAY);
  cv::GaussianBlur(grey, blurred, cv::Size(21, 21), 0);
  cv::threshold(blurred, mask, 25, 255, cv::THRESH_BINARY);
  ASSERT_GT(cv::countNonZero(mask), 0);

  MotionImages images;
  EXPECT_EQ(measure_motion(make_frame(-1), images), std::nullopt);
  EXPECT_EQ(measure_motion(dots, images), 0.0);
  EXPECT_EQ(measure_motion(make_frame(-1), images), 0.0);
  EXPECT_EQ(measure_motion(dots, images), 0.0);
}

TEST_F(MotionLoop, ContinuousMotionClosesAtTheLengthLimitAndTheNextMotionOpensANewClip) {
  settings.max_clip_seconds = 3.0;
  settings.record_idle_seconds = 100.0;
  Script script;
  script.steps.push_back({0.0, -1});
  for (int i = 1; i <= 6; ++i) script.steps.push_back({static_cast<double>(i), i});
  const auto lines = run(script);

  EXPECT_EQ(lines_starting(lines, "[REC] Started ").size(), 2u);
  EXPECT_EQ(lines_starting(lines, "[REC] Stopping clip. "),
            std::vector<std::string>{"[REC] Stopping clip. Duration ~3.0s, idle ~0.0s"});
  ASSERT_EQ(queued.size(), 1u);
  // Frames at 1, 2, 3, 4 s: the one that reaches the limit is written too.
  EXPECT_EQ(count_frames(queued[0]), 4);
  EXPECT_TRUE(std::regex_match(queued[0].filename().string(), std::regex(R"(office_pc_1_\d{8}_\d{6}\.mp4)")));
  // The second clip (5 and 6 s) is open when the loop stops: kept, not queued,
  // and still readable.
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(settings.clips_dir)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 2u);
  const auto open_clip = files[0] == queued[0] ? files[1] : files[0];
  EXPECT_NE(open_clip, queued[0]);
  EXPECT_EQ(count_frames(open_clip), 2);
}

TEST_F(MotionLoop, IdleCloseIsMeasuredOnTheNextWrittenFrameAndPassesWithoutFrameKeepTheClipOpen) {
  Script script{{
      {0.0, -1},
      {1.0, 1},          // motion: clip opens
      {2.0, 2},          // motion
      {3.0, -1},         // still, idle 1.0
      {20.0, -1, true},  // the camera delivers nothing for a long while
      {40.0, -1, true},
      {41.0, -1},  // the next written frame closes it, idle 39.0
      {42.0, -1},
  }};
  const auto lines = run(script);
  EXPECT_EQ(lines_starting(lines, "[REC] Stopping clip. "),
            std::vector<std::string>{"[REC] Stopping clip. Duration ~40.0s, idle ~39.0s"});
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(count_frames(queued[0]), 4);
  // A pass without a frame pauses longer, and reaches neither the pass nor the recorder.
  EXPECT_EQ(samples.size(), 5u);
  EXPECT_EQ(std::count(script.pauses.begin(), script.pauses.end(), 0.1), 3) << "two gaps and the end";
}

TEST_F(MotionLoop, FrameOfAnotherSizeClosesTheClipAndTheNextOpensAtThatSize) {
  const cv::Size smaller{80, 60};
  Script script{{
      {0.0, -1},
      {1.0, 1},  // motion: a clip opens at 160x120
      {2.0, 2},
      {3.0, -1, false, smaller},  // the camera's picture changes
      {4.0, 1, false, smaller},   // motion on the new background: a clip at 80x60
      {5.0, 2, false, smaller},
  }};
  const auto lines = run(script);
  EXPECT_EQ(lines_starting(lines, "[Orvanta] The camera's picture changed"),
            std::vector<std::string>{
                "[Orvanta] The camera's picture changed from 160x120 to 80x60; monitoring starts again at the new "
                "size."});
  EXPECT_EQ(lines_starting(lines, "[REC] Started ").size(), 2u);
  ASSERT_EQ(queued.size(), 1u) << "the clip open at the change went on the queue";
  EXPECT_EQ(count_frames(queued[0]), 2);
  EXPECT_TRUE(is_whole_mp4(queued[0]));
  for (const auto& entry : std::filesystem::directory_iterator(settings.clips_dir)) {
    if (entry.path() == queued[0]) continue;
    cv::VideoCapture clip(entry.path().string());
    ASSERT_TRUE(clip.isOpened());
    EXPECT_EQ(clip.get(cv::CAP_PROP_FRAME_WIDTH), 80.0);
    EXPECT_EQ(clip.get(cv::CAP_PROP_FRAME_HEIGHT), 60.0);
    EXPECT_EQ(count_frames(entry.path()), 2);
  }
}

// The first source falls silent and the one opened again sees the room
// otherwise: its first frame is the background, not motion, and not a
// change of size.
TEST_F(MotionLoop, CameraOpenedAgainStartsWithANewBackground) {
  struct Case {
    std::string name;
    cv::Mat scene;
  };
  const Case cases[] = {
      {"another scene", cv::Mat(HEIGHT, WIDTH, CV_8UC3, cv::Scalar::all(255))},
      {"another size", make_frame(-1, {80, 60})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    samples.clear();
    PausedTime time;
    time.stop_at = 15.0;
    SilentCamera silent;
    silent.reopen = [scene = c.scene]() -> std::optional<FrameSource> { return still(scene); };
    int returns = 0;
    silent.delivers_again = [&returns] { ++returns; };
    const auto lines = run_healing(play({make_frame(-1), make_frame(-1), make_frame(-1)}), time, silent);
    EXPECT_EQ(returns, 1);
    EXPECT_TRUE(lines_starting(lines, "[REC] Started ").empty()) << lines.size();
    EXPECT_TRUE(lines_starting(lines, "[Orvanta] The camera's picture changed").empty());
    ASSERT_GT(samples.size(), 10u);
    EXPECT_TRUE(
        std::all_of(samples.begin(), samples.end(), [](const MotionSample& s) { return s.motion_area == 0.0; }));
  }
}

// The source gives a clip's frames, then its read never returns. The loop
// goes on: the silence rule fires, the clip is queued whole, the source is
// opened again beside the read still stuck, and the stop ends the loop.
TEST_F(MotionLoop, ReadThatNeverReturnsIsSilenceAndTheStopStillEndsTheLoop) {
  struct Case {
    std::string name;
    bool open_hangs;
  };
  const Case cases[] = {{"the camera opens again", false}, {"opening it hangs too", true}};
  int run_number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.clips_dir = dir.path() / ("clips_" + std::to_string(++run_number));
    std::filesystem::create_directories(settings.clips_dir);
    queued.clear();
    auto gate = std::make_shared<Gate>();
    const Counter stuck_released = std::make_shared<std::atomic<int>>(0);
    const Counter reopened_released = std::make_shared<std::atomic<int>>(0);
    const Counter opens = std::make_shared<std::atomic<int>>(0);
    PausedTime time;
    time.stop_at = 40.0;
    SilentCamera silent;
    silent.reopen = [gate, opens, reopened_released, hangs = c.open_hangs]() -> std::optional<FrameSource> {
      ++*opens;
      if (hangs) {
        gate->wait();
        return std::nullopt;
      }
      return still(make_frame(-1), reopened_released);
    };
    int silences = 0;
    int returns = 0;
    silent.fell_silent = [&silences] { ++silences; };
    silent.delivers_again = [&returns] { ++returns; };

    const auto lines = run_healing(
        play({make_frame(-1), make_frame(1), make_frame(2), make_frame(3)}, gate, stuck_released), time, silent);
    EXPECT_EQ(silences, 1);
    EXPECT_EQ(returns, c.open_hangs ? 0 : 1);
    EXPECT_EQ(opens->load(), 1) << "an open that hangs is waited for, not joined by more";
    EXPECT_EQ(lines_starting(lines, "[REC] Stopping clip. ").size(), 1u);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_TRUE(is_whole_mp4(queued[0]));
    EXPECT_EQ(count_frames(queued[0]), 3);
    EXPECT_EQ(stuck_released->load(), 0) << "its read still holds it";
    EXPECT_EQ(reopened_released->load(), c.open_hangs ? 0 : 1) << "given back at the loop's end";

    gate->open();
    EXPECT_TRUE(orvanta_test::wait_until([&] { return stuck_released->load() == 1; }))
        << "given back by its reader once the read returned";
  }
}
