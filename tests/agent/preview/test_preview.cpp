// The preview: the files the agent publishes while a lease runs, whose
// figures are those of the pass they show, and the window's own source on a
// video file played as a camera.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "clip_writer.h"
#include "motion_pass.h"
#include "orvanta_names.h"
#include "preview_publisher.h"
#include "preview_source.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace orvanta;

namespace {

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A dark view of `size`, with a light figure at each of `figures`.
cv::Mat view_with(cv::Size size, const std::vector<cv::Rect>& figures) {
  cv::Mat frame(size, CV_8UC3, cv::Scalar::all(40));
  for (const cv::Rect& figure : figures) cv::rectangle(frame, figure, cv::Scalar::all(220), cv::FILLED);
  return frame;
}

// The motion pass as the loop runs it: the empty view, then the frame with
// its figures, measured against it.
struct MeasuredPass {
  cv::Mat frame;
  MotionImages images;
  double motion_area = 0.0;
  MotionSample sample(double seconds) const {
    MotionSample sample;
    sample.seconds = seconds;
    sample.motion_area = motion_area;
    sample.frame = &frame;
    sample.images = &images;
    return sample;
  }
};
void measure(MeasuredPass& pass, cv::Size size, const std::vector<cv::Rect>& figures) {
  measure_motion(view_with(size, {}), pass.images);
  pass.frame = view_with(size, figures);
  pass.motion_area = measure_motion(pass.frame, pass.images).value();
}

bool files_there(const fs::path& folder) {
  return fs::exists(folder / names::PREVIEW_IMAGE) && fs::exists(folder / names::PREVIEW_FIGURES);
}

// A box holds a figure scaled by `scale`, give or take a pixel of rounding.
bool holds(const cv::Rect& box, const cv::Rect& figure, double scale) {
  const cv::Rect scaled(static_cast<int>(std::floor(figure.x * scale)) + 1,
                        static_cast<int>(std::floor(figure.y * scale)) + 1, static_cast<int>(figure.width * scale) - 2,
                        static_cast<int>(figure.height * scale) - 2);
  return (box & scaled) == scaled;
}

}  // namespace

TEST(PreviewPublisher, WritesNothingUntilAskedThenThePassItSawScaledToTheWindowsWidth) {
  orvanta_test::TempDir dir;
  const fs::path folder = dir.path() / names::PREVIEW_FOLDER;
  const std::vector<cv::Rect> figures = {{100, 100, 200, 160}, {800, 400, 240, 200}};
  MeasuredPass pass;
  measure(pass, cv::Size(1280, 720), figures);
  ASSERT_GT(pass.motion_area, 0.0);

  PreviewPublisher publisher(folder, 777);
  // Without a lease a pass is looked at and let go: nothing is left to write.
  publisher.see(pass.sample(1.0));
  EXPECT_FALSE(fs::exists(folder));

  publisher.publish_until(unix_now() + 30);
  publisher.see(pass.sample(2.0));
  ASSERT_TRUE(orvanta_test::wait_until([&] { return files_there(folder); }));
  const auto figures_read = parse_preview_figures(orvanta_test::read_file(folder / names::PREVIEW_FIGURES));
  ASSERT_TRUE(figures_read);
  // The area the motion decision compared, in the frame's square pixels.
  EXPECT_EQ(figures_read->motion_area, pass.motion_area);
  EXPECT_EQ(figures_read->min_motion_area, 777);
  EXPECT_LE(std::abs(figures_read->updated_unix - unix_now()), 5);
  EXPECT_EQ(figures_read->width, 640);
  EXPECT_EQ(figures_read->height, 360);
  // One box around each figure, in the picture's pixels.
  ASSERT_EQ(figures_read->boxes.size(), figures.size());
  for (const cv::Rect& figure : figures) {
    EXPECT_EQ(std::count_if(figures_read->boxes.begin(), figures_read->boxes.end(),
                            [&](const cv::Rect& box) { return holds(box, figure, 0.5); }),
              1)
        << figure;
  }
  const std::string jpeg = orvanta_test::read_file(folder / names::PREVIEW_IMAGE);
  const auto decoded = decode_jpeg(std::vector<unsigned char>(jpeg.begin(), jpeg.end()));
  ASSERT_TRUE(decoded);
  const cv::Mat& picture = *decoded;
  ASSERT_EQ(picture.size(), cv::Size(640, 360));
  // The figure is where its box says.
  const cv::Rect first = figures_read->boxes[0];
  EXPECT_GT(cv::mean(picture(cv::Rect(first.x + first.width / 2, first.y + first.height / 2, 4, 4)))[0], 150.0);
  EXPECT_LT(cv::mean(picture(cv::Rect(320, 10, 8, 8)))[0], 80.0);
#ifndef _WIN32
  // The webcam's picture is its owner's alone (on Windows the folder's access list serves).
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const char* name : {names::PREVIEW_IMAGE, names::PREVIEW_FIGURES}) {
    EXPECT_EQ(fs::status(folder / name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
#endif

  publisher.stop();
  EXPECT_FALSE(fs::exists(folder)) << "stopped, the preview goes";
}

TEST(PreviewPublisher, FilesGoWhenTheLeaseRunsOutAndComeBackWithTheNextRequest) {
  orvanta_test::TempDir dir;
  const fs::path folder = dir.path() / names::PREVIEW_FOLDER;
  MeasuredPass pass;
  measure(pass, cv::Size(320, 240), {{40, 40, 80, 80}});
  PreviewPublisher publisher(folder, 500);
  double seconds = 0.0;
  // Renewed as the window renews it, for as long as it takes the files to come.
  const auto asked_until_published = [&] {
    return orvanta_test::wait_until([&] {
      publisher.publish_until(unix_now() + 2);
      seconds += 1.0;
      publisher.see(pass.sample(seconds));
      return files_there(folder);
    });
  };
  for (int lease = 1; lease <= 2; ++lease) {
    SCOPED_TRACE(lease);
    ASSERT_TRUE(asked_until_published());
    EXPECT_EQ(parse_preview_figures(orvanta_test::read_file(folder / names::PREVIEW_FIGURES))->width, 320);
    ASSERT_TRUE(orvanta_test::wait_until([&] { return !fs::exists(folder); }));
    // Passes after the lease leave nothing.
    publisher.see(pass.sample(seconds += 1.0));
    EXPECT_FALSE(fs::exists(folder));
  }
}

TEST(PreviewPublisher, FilesAnEarlierAgentLeftAreRemovedAndATimeGoneByAsksForNothing) {
  orvanta_test::TempDir dir;
  const fs::path folder = dir.path() / names::PREVIEW_FOLDER;
  fs::create_directories(folder);
  orvanta_test::write_file(folder / names::PREVIEW_FIGURES, "{}");
  orvanta_test::write_file(folder / names::PREVIEW_IMAGE, "old");
  MeasuredPass pass;
  measure(pass, cv::Size(320, 240), {{40, 40, 80, 80}});
  PreviewPublisher publisher(folder, 500);
  EXPECT_FALSE(fs::exists(folder));
  publisher.publish_until(unix_now() - 1);
  publisher.see(pass.sample(1.0));
  EXPECT_FALSE(fs::exists(folder));
}

TEST(PreviewFigures, TextReadsBackAndOnlyWholeFiguresAreRead) {
  PreviewFigures figures;
  figures.updated_unix = 1767225600;
  figures.width = 640;
  figures.height = 480;
  figures.motion_area = 6012.5;
  figures.min_motion_area = 5000;
  figures.boxes = {{1, 2, 3, 4}, {10, 20, 30, 40}};
  const std::string text = preview_figures_text(figures);
  EXPECT_EQ(text, R"({"updated_unix":1767225600,"width":640,"height":480,"motion_area":6012.5,"min_motion_area":5000,)"
                  R"("boxes":[[1,2,3,4],[10,20,30,40]]})"
                  "\n");
  const auto read = parse_preview_figures(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->boxes, figures.boxes);
  EXPECT_EQ(read->motion_area, 6012.5);
  for (const char* broken :
       {"", "[]", R"({"width":640})",
        R"({"updated_unix":1,"width":6,"height":4,"motion_area":0,"min_motion_area":5,"boxes":[[1,2,3]]})",
        R"({"updated_unix":1,"width":"6","height":4,"motion_area":0,"min_motion_area":5,"boxes":[]})"}) {
    EXPECT_FALSE(parse_preview_figures(broken)) << broken;
  }
}

namespace {

// A light square crossing a dark view, written by the recorder's own writer.
fs::path make_crossing_video(const fs::path& folder) {
  const fs::path video = folder / "crossing.mp4";
  cv::VideoWriter writer = build_writer(video, 320, 240, 20);
  for (int i = 0; i < 40; ++i) writer.write(view_with(cv::Size(320, 240), {{10 + i * 6, 80, 50, 50}}));
  writer.release();
  return video;
}

// The pictures a source hands over, for the test's thread to wait on.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<PreviewPicture> pictures;
  bool failed = false;
};

}  // namespace

TEST(PreviewSource, VideoCameraGivesPicturesWithTheFiguresOfItsMotion) {
  orvanta_test::TempDir dir;
  CameraSettings camera;
  camera.url = make_crossing_video(dir.path()).string();
  Received received;
  {
    PreviewSource source(
        camera, 300,
        [&](const PreviewPicture& picture) {
          std::lock_guard<std::mutex> lock(received.mutex);
          received.pictures.push_back(picture);
          received.changed.notify_all();
        },
        [&] {
          std::lock_guard<std::mutex> lock(received.mutex);
          received.failed = true;
          received.changed.notify_all();
        },
        open_camera, std::chrono::milliseconds(100));
    std::unique_lock<std::mutex> lock(received.mutex);
    // The square moves all the time: a picture with motion comes soon.
    ASSERT_TRUE(received.changed.wait_for(lock, std::chrono::seconds(60), [&] {
      return received.failed || std::any_of(received.pictures.begin(), received.pictures.end(),
                                            [](const PreviewPicture& p) { return p.figures.motion_area > 0.0; });
    }));
    ASSERT_FALSE(received.failed);
  }
  // Gone, the source hands nothing more.
  const std::size_t count = received.pictures.size();
  for (const PreviewPicture& picture : received.pictures) {
    EXPECT_EQ(picture.figures.width, 320);
    EXPECT_EQ(picture.figures.height, 240);
    EXPECT_EQ(picture.figures.min_motion_area, 300);
    EXPECT_EQ(picture.figures.boxes.empty(), picture.figures.motion_area == 0.0);
    const auto decoded = decode_jpeg(picture.jpeg);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), cv::Size(320, 240));
  }
  EXPECT_EQ(received.pictures.size(), count);
}

TEST(PreviewSource, CameraThatDoesNotOpenIsToldOnce) {
  orvanta_test::TempDir dir;
  CameraSettings camera;
  camera.url = (dir.path() / "no_such_video.mp4").string();
  Received received;
  int failures = 0;
  {
    PreviewSource source(
        camera, 300, [&](const PreviewPicture&) { ADD_FAILURE() << "a picture from nothing"; },
        [&] {
          std::lock_guard<std::mutex> lock(received.mutex);
          ++failures;
          received.failed = true;
          received.changed.notify_all();
        });
    std::unique_lock<std::mutex> lock(received.mutex);
    ASSERT_TRUE(received.changed.wait_for(lock, std::chrono::seconds(60), [&] { return received.failed; }));
  }
  EXPECT_EQ(failures, 1);
}
