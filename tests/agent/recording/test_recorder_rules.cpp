// The recorder's optional rules with plain numbers: frames kept from before
// a clip written at its start, in their order and from their own times;
// clips that open only after min_motion_frames compared frames in a row;
// and, with both rules at their absence, nothing kept at all. Each frame
// tells its number by its picture, so that what the writer is given
// shows which frames it was, through the kept frames' coding.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "clip_names.h"
#include "compact_frames.h"
#include "platform.h"
#include "recorder.h"
#include "test_support.h"

using namespace orvanta;
using orvanta_test::LogCapture;
using orvanta_test::TempDir;

namespace {

constexpr double MOTION = 6000.0;
constexpr double STILL = 0.0;
// Eight frames a second: their times are exact in binary.
constexpr double FRAME_SECONDS = 0.125;

const auto WALL_START = std::chrono::system_clock::from_time_t(1741940102);

// A frame that tells its number (0 to 127) by how many of its columns, from
// the left, are white.
cv::Mat numbered_frame(int number) {
  cv::Mat frame(96, 128, CV_8UC3, cv::Scalar::all(0));
  frame.colRange(0, number).setTo(cv::Scalar::all(255));
  return frame;
}

int frame_number(const cv::Mat& frame) {
  int number = 0;
  while (number < frame.cols && cv::mean(frame.col(number))[0] > 127.0) ++number;
  return number;
}

struct Clip {
  std::filesystem::path path;
  std::vector<int> frames;  // the numbers of the frames written, in order
  bool closed = false;
};

class NumberWriter : public ClipWriter {
 public:
  explicit NumberWriter(Clip& clip) : clip_(clip) {}
  void write(const cv::Mat& frame) override { clip_.frames.push_back(frame_number(frame)); }
  bool close() override {
    clip_.closed = true;
    return true;
  }

 private:
  Clip& clip_;
};

class RecorderRules : public ::testing::Test {
 protected:
  RecorderRules() {
    settings.clips_dir = dir.path() / "clips";
    std::filesystem::create_directories(settings.clips_dir);
    settings.pc_id = "office_pc_1";
  }

  std::unique_ptr<Recorder> make_recorder() {
    return std::make_unique<Recorder>(
        settings,
        [this](const std::filesystem::path& path, int, int, int) -> std::unique_ptr<ClipWriter> {
          clips.push_back(std::make_unique<Clip>());
          clips.back()->path = path;
          return std::make_unique<NumberWriter>(*clips.back());
        },
        [this] { return WALL_START + std::chrono::milliseconds(static_cast<long long>(now * 1000)); },
        [](const std::filesystem::path&) {});
  }

  // Frame `number` comes at number eighths of a second.
  RecordedFrame feed(Recorder& recorder, int number, double area) {
    now = number * FRAME_SECONDS;
    return recorder.record(now, area, numbered_frame(number));
  }

  TempDir dir;
  LogCapture log;
  RecorderSettings settings;
  double now = 0.0;
  std::vector<std::unique_ptr<Clip>> clips;
};

std::vector<int> numbers_from(int first, int last) {
  std::vector<int> numbers;
  for (int n = first; n <= last; ++n) numbers.push_back(n);
  return numbers;
}

}  // namespace

TEST_F(RecorderRules, PreRecordedFramesBeginTheClipInTheirOrderFromTheirOwnTimes) {
  settings.pre_record_seconds = 2.0;
  settings.max_clip_seconds = 4.0;
  auto recorder = make_recorder();
  for (int n = 0; n < 50; ++n) EXPECT_FALSE(feed(*recorder, n, STILL).written);
  // The name's stamp is the first frame's time, two seconds before the motion.
  // (composed in a folder of its own, since composing claims the name)
  TempDir elsewhere;
  const std::filesystem::path expected_name =
      compose_clip_path(elsewhere.path(), settings.pc_id, WALL_START + std::chrono::milliseconds(4250)).filename();
  const RecordedFrame opened = feed(*recorder, 50, MOTION);
  ASSERT_TRUE(opened.clip_started);
  ASSERT_EQ(clips.size(), 1u);
  // The two seconds before the motion, frames 34 to 49, then 50 itself.
  EXPECT_EQ(opened.earlier_frames_written, 16);
  EXPECT_DOUBLE_EQ(opened.clip_start_time, 34 * FRAME_SECONDS);
  EXPECT_EQ(clips[0]->frames, numbers_from(34, 50));
  EXPECT_EQ(clips[0]->path.filename(), expected_name);

  // The length limit counts from the first frame: the clip of 4 s ends with
  // frame 66 (8.25 s), not two seconds later.
  int n = 51;
  while (!clips[0]->closed && n < 200) feed(*recorder, n++, MOTION);
  EXPECT_EQ(n - 1, 66);
  EXPECT_EQ(clips[0]->frames, numbers_from(34, 66));
}

TEST_F(RecorderRules, MotionInARowOpensOnlyAfterItsCountAndBeginsBeforeTheFirstOfIt) {
  struct Case {
    const char* name;
    int min_motion_frames;
    double pre_record_seconds;
    std::vector<double> areas;  // frame n's area, from frame 0
    int opened_at;              // the frame that opens a clip, or -1
    int first_frame;            // the first frame the clip holds
  };
  const std::vector<Case> cases = {
      {"a flash of one frame", 3, 0.0, {STILL, MOTION, STILL, STILL, STILL}, -1, 0},
      {"a flash of two frames", 3, 0.0, {STILL, MOTION, MOTION, STILL, MOTION, STILL}, -1, 0},
      {"two flashes of two", 3, 0.0, {MOTION, MOTION, STILL, MOTION, MOTION, STILL}, -1, 0},
      {"three in a row", 3, 0.0, {STILL, STILL, MOTION, MOTION, MOTION, STILL}, 4, 2},
      {"three in a row after a flash", 3, 0.0, {MOTION, STILL, MOTION, MOTION, MOTION}, 4, 2},
      {"three in a row with pre-recording", 3, 0.25, {STILL, STILL, STILL, MOTION, MOTION, MOTION}, 5, 1},
      {"one, as without the setting", 1, 0.0, {STILL, MOTION, STILL}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clips.clear();
    settings.min_motion_frames = c.min_motion_frames;
    settings.pre_record_seconds = c.pre_record_seconds;
    auto recorder = make_recorder();
    int opened_at = -1;
    for (std::size_t n = 0; n < c.areas.size(); ++n) {
      if (feed(*recorder, static_cast<int>(n), c.areas[n]).clip_started) opened_at = static_cast<int>(n);
    }
    EXPECT_EQ(opened_at, c.opened_at);
    if (c.opened_at < 0) {
      EXPECT_TRUE(clips.empty());
      continue;
    }
    ASSERT_EQ(clips.size(), 1u);
    ASSERT_FALSE(clips[0]->frames.empty());
    EXPECT_EQ(clips[0]->frames.front(), c.first_frame);
  }
}

TEST_F(RecorderRules, WithoutTheRulesNothingIsKept) {
  auto recorder = make_recorder();
  for (int n = 0; n < 30; ++n) {
    feed(*recorder, n, STILL);
    EXPECT_EQ(recorder->kept_bytes(), 0u);
  }
  ASSERT_TRUE(feed(*recorder, 30, MOTION).clip_started);
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0]->frames, std::vector<int>{30});
}

// Kept frames take a small part of what the raw frames would, and come back
// as the pictures they were; a frame of another size starts them anew.
TEST(CompactFrames, KeepsPicturesSmallAndGivesThemBack) {
  CompactFrames kept;
  cv::Mat picture(720, 1280, CV_8UC3);
  cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(255));
  cv::GaussianBlur(picture, picture, cv::Size(15, 15), 0);
  for (int i = 0; i < 5; ++i) kept.keep(i * 0.25, picture);
  EXPECT_EQ(kept.count(), 5u);
  EXPECT_LT(kept.bytes(), 5 * picture.total() * picture.elemSize() / 8);

  kept.drop_before(0.4);
  EXPECT_EQ(kept.count(), 3u);
  EXPECT_DOUBLE_EQ(kept.first_time(), 0.5);
  std::vector<double> times;
  kept.take_all([&](double time, const cv::Mat& frame) {
    times.push_back(time);
    ASSERT_EQ(frame.size(), picture.size());
    cv::Mat difference;
    cv::absdiff(frame, picture, difference);
    EXPECT_LT(cv::mean(difference)[0], 6.0);
  });
  EXPECT_EQ(times, (std::vector<double>{0.5, 0.75, 1.0}));
  EXPECT_TRUE(kept.empty());

  kept.keep(1.0, picture);
  kept.keep(1.1, cv::Mat(99, 77, CV_8UC3, cv::Scalar::all(40)));  // odd: kept as it is
  ASSERT_EQ(kept.count(), 1u);
  kept.take_all([](double, const cv::Mat& frame) { EXPECT_EQ(frame.size(), cv::Size(77, 99)); });

  // Frames kept raw (an odd size) never take more than 64 MB: the oldest go.
  const cv::Mat odd(721, 1281, CV_8UC3, cv::Scalar::all(90));
  for (int i = 0; i < 40; ++i) kept.keep(i, odd);
  EXPECT_LE(kept.bytes(), 64u * 1024 * 1024);
  EXPECT_GT(kept.bytes(), 60u * 1024 * 1024);
  EXPECT_DOUBLE_EQ(kept.first_time(), 40.0 - static_cast<double>(kept.count()));
}
