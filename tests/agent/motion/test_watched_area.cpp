// What the motion pass watches: masks read from the PNG and PGM files a
// user makes (here by ffmpeg, in each kind of pixel a paint program may
// save), scaled to the frame and joined with zones; pixels a mask ignores
// never counting towards the motion area; and the rule that takes a change
// of most of the picture for light, with the loop's one line for it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "motion_loop.h"
#include "motion_pass.h"
#include "recorder.h"
#include "test_end_to_end_support.h"
#include "test_support.h"
#include "watched_area.h"

using namespace orvanta;
using orvanta_test::LogCapture;
using orvanta_test::TempDir;

namespace {

constexpr int WIDTH = 160;
constexpr int HEIGHT = 120;

// The pixels of `picture` as a mask of the left half ignored, the right
// half watched, when it is one.
bool is_left_half_ignored(const cv::Mat& picture) {
  if (picture.empty() || picture.type() != CV_8UC1) return false;
  const int half = picture.cols / 2;
  return cv::countNonZero(picture.colRange(0, half)) == 0 &&
         cv::countNonZero(picture.colRange(half, picture.cols)) == (picture.cols - half) * picture.rows;
}

cv::Mat frame_with_squares(const std::vector<cv::Rect>& squares) {
  cv::Mat frame(HEIGHT, WIDTH, CV_8UC3, cv::Scalar::all(0));
  for (const cv::Rect& square : squares) cv::rectangle(frame, square, cv::Scalar::all(255), cv::FILLED);
  return frame;
}

// The motion area of `frame` against a black background, with `watched`.
double area_of(const cv::Mat& frame, const cv::Mat& watched) {
  MotionImages images;
  images.watched = watched;
  measure_motion(frame_with_squares({}), images);
  return *measure_motion(frame, images);
}

}  // namespace

TEST(MaskPictures, EveryKindOfPngAndPgmIsReadAsBlackIgnoredWhiteWatched) {
  TempDir dir;
  // A picture of 64x48: black on the left half, white on the right, drawn
  // in RGB so that each kind of pixel holds pure black and white.
  const std::vector<std::string> source = {
      "-f",        "lavfi", "-i", "color=c=black:s=64x48,format=rgb24,drawbox=x=32:y=0:w=32:h=48:c=white:t=fill",
      "-frames:v", "1"};
  struct Kind {
    const char* file;
    const char* pixels;  // as ffmpeg names them
  };
  const std::vector<Kind> kinds = {
      {"grey.png", "gray"},    {"colour.png", "rgb24"},  {"alpha.png", "rgba"},    {"grey_alpha.png", "ya8"},
      {"palette.png", "pal8"}, {"one_bit.png", "monob"}, {"deep.png", "gray16be"}, {"colour_deep.png", "rgb48be"},
      {"grey.pgm", "gray"},    {"deep.pgm", "gray16be"},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.file);
    const auto file = dir.path() / kind.file;
    std::vector<std::string> args = source;
    args.insert(args.end(), {"-pix_fmt", kind.pixels, file.string()});
    ASSERT_TRUE(orvanta_test::run_ffmpeg(args));
    const MaskRead read = read_mask_picture(file);
    EXPECT_EQ(read.error, "");
    EXPECT_EQ(read.picture.size(), cv::Size(64, 48));
    EXPECT_TRUE(is_left_half_ignored(read.picture));
  }

  // A plain (text) PGM, with a comment, as a hand or a script writes it.
  orvanta_test::write_file(dir.path() / "plain.pgm", "P2\n# left ignored\n4 2\n255\n0 0 255 255\n0 10 200 255\n");
  EXPECT_TRUE(is_left_half_ignored(read_mask_picture(dir.path() / "plain.pgm").picture));
}

TEST(MaskPictures, WhatCannotBeReadSaysWhy) {
  TempDir dir;
  orvanta_test::write_file(dir.path() / "mask.jpg", "\xFF\xD8\xFF\xE0 not a mask");
  orvanta_test::write_file(dir.path() / "cut.png", std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16));
  orvanta_test::write_file(dir.path() / "cut.pgm", "P5\n4 2\n255\n\x01\x02");
  const struct {
    const char* file;
    const char* reason;
  } cases[] = {
      {"missing.png", "No such file or directory"},
      {"mask.jpg", "it is neither a PNG nor a PGM picture"},
      {"cut.png", "the PNG file ends before its last part"},
      {"cut.pgm", "the PGM file ends before its last pixel"},
  };
  for (const auto& c : cases) {
    const MaskRead read = read_mask_picture(dir.path() / c.file);
    EXPECT_TRUE(read.picture.empty()) << c.file;
    EXPECT_EQ(read.error, c.reason) << c.file;
  }
}

TEST(WatchedPixels, MaskIsScaledToTheFrameAndZonesNarrowIt) {
  cv::Mat mask(2, 4, CV_8UC1, cv::Scalar(0));
  mask.colRange(2, 4).setTo(255);
  const cv::Size frame(WIDTH, HEIGHT);
  EXPECT_TRUE(watched_pixels(WatchedArea{}, frame).empty());
  EXPECT_TRUE(is_left_half_ignored(watched_pixels(WatchedArea{mask, {}}, frame)));

  const cv::Mat lower_half = watched_pixels(WatchedArea{cv::Mat(), {{0.0, 0.5, 1.0, 0.5}}}, frame);
  EXPECT_EQ(cv::countNonZero(lower_half.rowRange(0, HEIGHT / 2)), 0);
  EXPECT_EQ(cv::countNonZero(lower_half.rowRange(HEIGHT / 2, HEIGHT)), WIDTH * HEIGHT / 2);
  // Both: only the lower right quarter.
  const cv::Mat both = watched_pixels(WatchedArea{mask, {{0.0, 0.5, 1.0, 0.5}}}, frame);
  EXPECT_EQ(cv::countNonZero(both), WIDTH * HEIGHT / 4);
  EXPECT_EQ(cv::countNonZero(both(cv::Rect(WIDTH / 2, HEIGHT / 2, WIDTH / 2, HEIGHT / 2))), WIDTH * HEIGHT / 4);
}

TEST(MotionPassWithMask, IgnoredPixelsNeverCount) {
  cv::Mat watched(HEIGHT, WIDTH, CV_8UC1, cv::Scalar(0));
  watched.colRange(WIDTH / 2, WIDTH).setTo(255);
  const cv::Rect ignored_square(10, 40, 30, 30);
  const cv::Rect watched_square(110, 40, 30, 30);
  const cv::Rect across(65, 40, 30, 30);  // 15 columns on either side

  EXPECT_EQ(area_of(frame_with_squares({ignored_square}), watched), 0.0);
  // Away from the mask's edge the area is the one without a mask.
  const double alone = area_of(frame_with_squares({watched_square}), cv::Mat());
  EXPECT_GT(alone, 900.0);
  EXPECT_EQ(area_of(frame_with_squares({watched_square}), watched), alone);
  EXPECT_EQ(area_of(frame_with_squares({watched_square, ignored_square}), watched), alone);
  // Across it only the watched part counts, what the blur and the dilation
  // spread into the ignored half included.
  const double across_area = area_of(frame_with_squares({across}), watched);
  EXPECT_GT(across_area, 0.0);
  EXPECT_LT(across_area, area_of(frame_with_squares({across}), cv::Mat()) * 0.6);

  // A picture that changes everywhere counts only its watched half.
  cv::Mat noise(HEIGHT, WIDTH, CV_8UC3);
  cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(255));
  EXPECT_LE(area_of(noise, watched), WIDTH / 2.0 * HEIGHT);
}

TEST(LightChange, IsMoreThanTheShareOfTheWatchedPicture) {
  const struct {
    bool ignore;
    double share;
    double area;
    double watched;
    bool light;
  } cases[] = {
      {false, 0.6, 19000.0, 19200.0, false},                                     // the rule off: never light
      {true, 0.6, 11520.0, 19200.0, false},                                      // exactly the share is motion
      {true, 0.6, 11521.0, 19200.0, true},   {true, 0.6, 6000.0, 9600.0, true},  // of the watched pixels, not the frame
      {true, 1.0, 19200.0, 19200.0, false},                                      // a share of 1 is never passed
      {true, 0.6, 1.0, 0.0, false},                                              // nothing watched
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_light_change(LightChangeRule{c.ignore, c.share}, c.area, c.watched), c.light)
        << c.area << " of " << c.watched;
  }
}

// The loop with the rule: a lamp that goes on opens no clip and is said
// once; a square that moves after it opens one as usual. Without the rule
// the lamp itself opens the clip.
TEST(LightChange, LoopTakesTheBackgroundAgainAndRecordsTheMotionAfterIt) {
  for (const bool ignore : {true, false}) {
    SCOPED_TRACE(ignore ? "ignoring light changes" : "without the rule");
    TempDir dir;
    LogCapture log;
    StopEvent stop;
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 5; ++i) frames.push_back(frame_with_squares({}));
    cv::Mat lit(HEIGHT, WIDTH, CV_8UC3, cv::Scalar::all(120));
    for (int i = 0; i < 5; ++i) frames.push_back(lit.clone());
    for (int i = 0; i < 5; ++i) {
      cv::Mat moving = lit.clone();
      cv::rectangle(moving, cv::Rect(10 + 25 * i, 30, 40, 40), cv::Scalar::all(250), cv::FILLED);
      frames.push_back(moving);
    }
    std::size_t next = 0;
    double now = 0.0;
    FrameSource source{[&](cv::Mat& frame) {
                         if (next >= frames.size()) {
                           stop.set();
                           return false;
                         }
                         now = static_cast<double>(next) * 0.1;
                         frame = frames[next++];
                         return true;
                       },
                       {}};
    MonitorClock clock{[&] { return now; }, [] { return std::chrono::system_clock::now(); }, [](double) {}};
    RecorderSettings settings;
    settings.clips_dir = dir.path();
    settings.pc_id = "pc";
    settings.min_motion_area = 500;
    Recorder recorder(settings, open_video_writer, clock.wall_time, [](const std::filesystem::path&) {});
    std::vector<double> clip_starts;
    MotionRules rules;
    rules.light.ignore_light_changes = ignore;
    run_motion_loop(
        stop, std::move(source), clock, recorder,
        [&](const MotionSample& sample) {
          if (sample.clip_started) clip_starts.push_back(sample.seconds);
        },
        nullptr, rules);

    int light_lines = 0;
    for (const std::string& line : log.lines())
      light_lines += line == "[Orvanta] Light changed; background taken again.";
    ASSERT_EQ(clip_starts.size(), 1u);
    if (ignore) {
      EXPECT_EQ(light_lines, 1);
      EXPECT_NEAR(clip_starts[0], 1.0, 1e-9);  // the square's first frame
    } else {
      EXPECT_EQ(light_lines, 0);
      EXPECT_NEAR(clip_starts[0], 0.5, 1e-9);  // the lamp's
    }
  }
}
