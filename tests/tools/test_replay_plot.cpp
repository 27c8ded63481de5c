// The replay's tuning aids on a real video: the summary line, the per-frame
// table and the picture, against what the recorder itself logged; and the
// folder's lock, which the replay holds as the agent does.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "platform.h"
#include "test_end_to_end_support.h"
#include "test_support.h"

namespace {

using namespace orvanta_test;

struct Span {
  double start = 0.0;
  double end = 0.0;
};

// The first and last time of each clip number in the table.
std::vector<Span> spans_in_csv(const std::filesystem::path& csv, std::size_t& rows) {
  std::ifstream in(csv);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "seconds,motion_area,clip");
  std::vector<Span> spans;
  rows = 0;
  while (std::getline(in, line)) {
    ++rows;
    std::istringstream fields(line);
    std::string seconds, area, clip;
    std::getline(fields, seconds, ',');
    std::getline(fields, area, ',');
    std::getline(fields, clip);
    const auto number = std::stoul(clip);
    if (number == 0) continue;
    if (number > spans.size()) {
      EXPECT_EQ(number, spans.size() + 1) << line;
      spans.push_back({std::stod(seconds), std::stod(seconds)});
    }
    spans.back().end = std::stod(seconds);
  }
  return spans;
}

TEST(ReplayPlot, PictureTableAndSummaryAgreeWithTheRecorder) {
  TempDir root;
  const auto video = root.path() / "room.mp4";
  // A square moves from 1 s to 3 s and from 10 s to 12 s of a 20 s still room.
  ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "color=c=0x505050:s=320x240:r=10:d=20", "-f", "lavfi", "-i",
                          "color=c=0xaaaaaa:s=60x60:r=10", "-filter_complex",
                          "[0][1]overlay=x='20+100*clip(t-1,0,2)-100*clip(t-10,0,2)':y=90:shortest=1:eval=frame",
                          "-c:v", "libx264", "-pix_fmt", "yuv420p", video.string()}));
  const auto agent_dir = root.path() / "agent";
  std::filesystem::create_directories(agent_dir);
  // Nothing listens on port 1: the clips stay, and nothing leaves the machine.
  write_file(agent_dir / "config.json",
             R"({"upload_url": "http://127.0.0.1:1/api/upload.php", "record_idle_seconds": 2.0,
                 "transcode_for_browser": false, "delete_after_upload": false})");
  const auto plot = root.path() / "motion.png";
  const auto csv = root.path() / "motion.csv";

  const auto replay =
      platform::run_program(program_dir() / "orvanta_replay",
                            {"--plot", plot.string(), "--csv", csv.string(), video.string(), agent_dir.string()});
  ASSERT_TRUE(replay.started) << replay.error;
  const std::string log_text = replay.stdout_text + replay.stderr_text;
  ASSERT_EQ(replay.exit_status, 0) << log_text;
  const auto lines = split_lines(replay.stdout_text);

  const cv::Mat picture = cv::imread(plot.string(), cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(picture.empty()) << "the picture does not decode";
  EXPECT_EQ(picture.cols, 1000);
  EXPECT_EQ(picture.rows, 420);
  EXPECT_EQ(picture.channels(), 3);

  // Every frame but the first (the background) has a row.
  std::size_t rows = 0;
  const auto spans = spans_in_csv(csv, rows);
  EXPECT_EQ(rows, 199u);

  // The recorder's own lines: each clip's length to a tenth of a second.
  std::vector<double> logged_durations;
  static const std::regex STOPPING(R"(\[REC\] Stopping clip\. Duration ~(\d+\.\d)s, idle ~\d+\.\ds)");
  for (const auto& line : lines) {
    std::smatch found;
    if (std::regex_match(line, found, STOPPING)) logged_durations.push_back(std::stod(found[1]));
  }
  ASSERT_EQ(logged_durations.size(), 2u) << log_text;
  ASSERT_EQ(spans.size(), logged_durations.size()) << log_text;
  char summary[256];
  std::snprintf(summary, sizeof summary, "[Replay] Clips: %.1f-%.1f s, %.1f-%.1f s; peak motion area ", spans[0].start,
                spans[0].end, spans[1].start, spans[1].end);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind(summary, 0), 0u) << lines.back();
  for (std::size_t i = 0; i < spans.size(); ++i) {
    EXPECT_NEAR(spans[i].end - spans[i].start, logged_durations[i], 0.051) << "clip " << i + 1;
  }
  EXPECT_GT(spans[0].start, 1.0);
  EXPECT_LT(spans[0].start, 1.5);
  EXPECT_GT(spans[1].start, 10.0);

  // Without a picture or a table nothing is kept of each frame, and the
  // summary, gathered as the frames come, says the same.
  const auto second_dir = root.path() / "again";
  std::filesystem::create_directories(second_dir);
  std::filesystem::copy_file(agent_dir / "config.json", second_dir / "config.json");
  const auto again = platform::run_program(program_dir() / "orvanta_replay", {video.string(), second_dir.string()});
  ASSERT_TRUE(again.started) << again.error;
  ASSERT_EQ(again.exit_status, 0) << again.stdout_text + again.stderr_text;
  EXPECT_EQ(split_lines(again.stdout_text).back(), lines.back());
}

// The replay works in its folder as an agent does, so it takes the folder's
// lock as the agent does, and writes nothing there while another holds it.
TEST(ReplayLock, RefusesAFolderInWhichAnAgentRuns) {
  TempDir root;
  const auto agent_dir = root.path() / "agent";
  std::filesystem::create_directories(agent_dir);
  write_file(agent_dir / "config.json", R"({"upload_url": "http://127.0.0.1:1/api/upload.php"})");
  auto agent_lock = platform::try_lock_file(agent_dir / "orvanta_agent.lock");
  ASSERT_TRUE(agent_lock);
  const auto replay = platform::run_program(program_dir() / "orvanta_replay",
                                            {(root.path() / "no_video.mp4").string(), agent_dir.string()});
  // Only the settings and the lock the test holds are there: no log, no clips.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(agent_dir)) left.push_back(entry.path().filename());
  agent_lock.reset();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"config.json", "orvanta_agent.lock"}));
  ASSERT_TRUE(replay.started) << replay.error;
  EXPECT_EQ(replay.exit_status, 1);
  EXPECT_EQ(replay.stdout_text, "");
  EXPECT_EQ(replay.stderr_text, "orvanta_replay: an agent (or a resend or another replay) is using " +
                                    agent_dir.string() + "; stop it first, or replay into a folder of its own\n");
}

}  // namespace
