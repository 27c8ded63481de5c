// Recorded rooms made with ffmpeg, replayed through the agent's own
// monitoring task: a lamp switched on, a flickering television and a clock
// under a mask, and one person walking in. With the rules the room gives one
// clip, which begins two seconds before the person; without them the
// television records from the start.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "platform.h"
#include "test_end_to_end_support.h"
#include "test_support.h"

namespace {

using namespace orvanta_test;

constexpr const char* LIGHT_LINE = "[Orvanta] Light changed; background taken again.";
// The clock's patch, top left, is 20 grey levels brighter every second.
constexpr double CLOCK_LEVELS_PER_SECOND = 20.0;
constexpr double PERSON_ENTERS = 8.0;

// 17 s at 10 fps, 320x240: the room's lamp goes on at 4 s; a clock (a patch
// whose grey level tells the time) in the top left corner and a television
// (a square flickering twice a second) in the lower left, both in the left
// quarter; a person (a tall bright box) walks in from the right at 8 s and
// is gone by 13 s.
bool make_room(const std::filesystem::path& video) {
  return run_ffmpeg({"-f",
                     "lavfi",
                     "-i",
                     "color=c=0x404040:s=320x240:r=10:d=17,format=yuv420p,geq=lum='64+70*gte(T\\,4)':cb=128:cr=128",
                     "-f",
                     "lavfi",
                     "-i",
                     "color=c=black:s=40x40:r=10,format=gray,geq=lum='clip(T*20\\,0\\,255)'",
                     "-f",
                     "lavfi",
                     "-i",
                     "color=c=white:s=60x60:r=10,format=gray,geq=lum='255*mod(floor(T*2)\\,2)'",
                     "-f",
                     "lavfi",
                     "-i",
                     "color=c=0xe0e0e0:s=80x140:r=10",
                     "-filter_complex",
                     "[0][1]overlay=x=0:y=0:shortest=1[a];[a][2]overlay=x=10:y=150:shortest=1[b];"
                     "[b][3]overlay=x='if(gte(t,8),320-80*(t-8),400)':y=60:shortest=1:eval=frame",
                     "-c:v",
                     "libx264",
                     "-pix_fmt",
                     "yuv420p",
                     "-crf",
                     "12",
                     video.string()});
}

// A mask of the room: its left quarter black (ignored), the rest white.
bool make_mask(const std::filesystem::path& mask) {
  return run_ffmpeg({"-f", "lavfi", "-i", "color=c=white:s=32x24,format=rgb24,drawbox=x=0:y=0:w=8:h=24:c=black:t=fill",
                     "-frames:v", "1", "-pix_fmt", "gray", mask.string()});
}

struct Replayed {
  std::vector<std::string> lines;
  std::vector<std::filesystem::path> clips;
};

// The replay of `video` in a folder of its own with these settings (over
// ones that keep every clip in the folder and send nothing anywhere).
Replayed replay(const std::filesystem::path& root, const std::string& name, const std::filesystem::path& video,
                const std::string& settings, std::vector<std::string> options = {}) {
  const auto agent_dir = root / name;
  std::filesystem::create_directories(agent_dir);
  write_file(agent_dir / "config.json",
             R"({"upload_url": "http://127.0.0.1:1/api/upload.php", "record_idle_seconds": 2.0,
                 "transcode_for_browser": false, "delete_after_upload": false, "min_motion_area": 1000)" +
                 settings + "}");
  options.insert(options.end(), {video.string(), agent_dir.string()});
  const auto run = platform::run_program(program_dir() / "orvanta_replay", options);
  Replayed replayed;
  EXPECT_TRUE(run.started) << run.error;
  EXPECT_EQ(run.exit_status, 0) << run.stdout_text << run.stderr_text;
  replayed.lines = split_lines(run.stdout_text);
  for (const auto& entry : std::filesystem::directory_iterator(agent_dir / "clips")) {
    if (entry.path().extension() == ".mp4") replayed.clips.push_back(entry.path());
  }
  std::sort(replayed.clips.begin(), replayed.clips.end());
  return replayed;
}

std::size_t count_lines(const std::vector<std::string>& lines, const std::string& start) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(start, 0) == 0; }));
}

}  // namespace

TEST(ReplayRooms, LampTelevisionAndOneWalkGiveOneClipThatBeginsBeforeThePerson) {
  TempDir root;
  const auto video = root.path() / "room.mp4";
  ASSERT_TRUE(make_room(video));
  ASSERT_TRUE(make_mask(root.path() / "mask.pgm"));
  const std::string rules = R"(, "pre_record_seconds": 2, "min_motion_frames": 2, "ignore_light_changes": true)";

  // The mask, as a path relative to the agent's folder; and the same as zones.
  for (const std::string& watched :
       {std::string(R"(, "motion_mask": "../mask.pgm")"), std::string(R"(, "motion_zones": [[0.25, 0, 0.75, 1]])")}) {
    SCOPED_TRACE(watched);
    const std::string name = watched.find("mask") != std::string::npos ? "mask" : "zones";
    const auto plot = root.path() / (name + ".png");
    const Replayed replayed = replay(root.path(), name, video, rules + watched, {"--plot", plot.string()});
    EXPECT_EQ(count_lines(replayed.lines, LIGHT_LINE), 1u);
    EXPECT_EQ(count_lines(replayed.lines, "[REC] Started "), 1u);
    ASSERT_EQ(replayed.clips.size(), 1u);

    // The clip's first frame is from two seconds before the person came,
    // as its clock tells, and the person is not in it yet.
    cv::VideoCapture clip(replayed.clips[0].string(), cv::CAP_FFMPEG);
    cv::Mat first, grey;
    ASSERT_TRUE(clip.read(first));
    cv::cvtColor(first, grey, cv::COLOR_BGR2GRAY);
    const double first_time = cv::mean(grey(cv::Rect(8, 8, 24, 24)))[0] / CLOCK_LEVELS_PER_SECOND;
    EXPECT_NEAR(first_time, PERSON_ENTERS - 2.0, 0.35);
    const cv::Scalar right_edge = cv::mean(grey(cv::Rect(300, 60, 20, 140)));
    const cv::Scalar floor = cv::mean(grey(cv::Rect(120, 10, 60, 40)));
    EXPECT_NEAR(right_edge[0], floor[0], 6.0) << "the person is already in the first frame";
    int frames = 1;
    while (clip.read(first)) ++frames;
    // From about 6 s to 2 s after the person left, at 10 frames a second.
    EXPECT_GT(frames, 75);
    EXPECT_LT(frames, 100);

    // Below the plot, the room's view: 320x240 shown 746x560 in the middle
    // of the 1000 wide picture, under its title. The person's way is red;
    // the television, ignored, is dimmed and never red.
    const cv::Mat picture = cv::imread(plot.string(), cv::IMREAD_COLOR);
    ASSERT_EQ(picture.size(), cv::Size(1000, 420 + 40 + 560 + 10));
    const auto shown = [&](int x, int y) {
      return picture.at<cv::Vec3b>(460 + static_cast<int>(y * 560.0 / 240), 127 + static_cast<int>(x * 746.0 / 320));
    };
    const cv::Vec3b on_the_way = shown(200, 170);
    EXPECT_GT(on_the_way[2], on_the_way[0] + 60) << on_the_way;
    const cv::Vec3b television = shown(40, 180);
    EXPECT_GT(television[0], television[2]) << television;
  }

  // Without the rules the flickering television records from the start.
  const Replayed plain = replay(root.path(), "plain", video, "");
  EXPECT_EQ(count_lines(plain.lines, LIGHT_LINE), 0u);
  ASSERT_FALSE(plain.clips.empty());
  EXPECT_EQ(plain.lines.back().rfind("[Replay] Clips: 0.", 0), 0u) << plain.lines.back();
}

// A mask that cannot be read is its setting's own line, and the whole
// picture is watched: the television records again.
TEST(ReplayRooms, UnreadableMaskIsSaidAndTheWholePictureWatched) {
  TempDir root;
  const auto video = root.path() / "room.mp4";
  ASSERT_TRUE(make_room(video));
  write_file(root.path() / "mask.png", "not a picture");
  const Replayed replayed = replay(root.path(), "agent", video, R"(, "motion_mask": "../mask.png")");
  EXPECT_EQ(count_lines(replayed.lines,
                        "[Orvanta] WARNING: setting 'motion_mask' is ../mask.png, but that picture "
                        "cannot be read (it is neither a PNG nor a PGM picture); the whole picture "
                        "is watched"),
            1u);
  ASSERT_FALSE(replayed.clips.empty());
  EXPECT_EQ(replayed.lines.back().rfind("[Replay] Clips: 0.", 0), 0u) << replayed.lines.back();
}
