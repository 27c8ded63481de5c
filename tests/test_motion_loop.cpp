// The monitoring loop with the real motion pass and the agent's real clip
// writer, driven with synthetic frames and a fake clock: what reaches the
// recorder, what the clips on disk hold, and passes without a frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "clip_writer.h"
#include "motion_pass.h"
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
};

cv::Mat make_frame(int square, int size = 24) {
  cv::Mat frame(HEIGHT, WIDTH, CV_8UC3, cv::Scalar::all(0));
  if (square >= 0) {
    const int per_row = (WIDTH - size) / size;
    const int x = (square % per_row) * size;
    const int y = ((square / per_row) * size) % (HEIGHT - size);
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
                       frame = make_frame(step.square);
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
