// orvanta_resend as the user runs it, on a clips folder of every kind of
// leftover, against the real receiver.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "clip_writer.h"
#include "platform.h"
#include "startup.h"
#include "test_end_to_end_support.h"
#include "test_support.h"

namespace {

using namespace orvanta_test;
namespace fs = std::filesystem;

const std::string KEY = "resend-key-2718";
// Clips over this size are refused by the receiver with 413.
constexpr int MAX_UPLOAD_BYTES = 100000;

// A clip as the recorder writes it: a square crossing grey (a few kilobytes),
// or noise (far over the receiver's limit).
void record_clip(const fs::path& path, bool noisy, fs::file_time_type written) {
  cv::VideoWriter writer = orvanta::build_writer(path, 320, 240, 10);
  ASSERT_TRUE(writer.isOpened());
  cv::Mat frame(240, 320, CV_8UC3);
  for (int i = 0; i < 10; ++i) {
    frame.setTo(cv::Scalar(60, 60, 60));
    if (noisy) cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(255));
    cv::rectangle(frame, cv::Rect(10 + 20 * i, 80, 60, 60), cv::Scalar(200, 200, 200), cv::FILLED);
    writer.write(frame);
  }
  writer.release();
  fs::last_write_time(path, written);
}

std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct ResendFolder {
  TempDir root;
  fs::path agent_dir = root.path() / "agent";
  fs::path clips = agent_dir / "clips";
  void write_settings(const std::string& upload_url) {
    write_file(agent_dir / "config.json", R"({"pc_id": "resend_pc", "upload_url": ")" + upload_url +
                                              R"(", "api_key": ")" + KEY + R"(", "transcode_for_browser": false})");
  }
  ResendFolder() { fs::create_directories(clips); }
};

TEST(Resend, SendsWhatIsLeftOldestFirstAndLeavesWhatCannotGo) {
  ResendFolder folder;
  const Receiver receiver =
      start_receiver(folder.root.path() / "storage", KEY, {"--max-upload", std::to_string(MAX_UPLOAD_BYTES)});
  ASSERT_TRUE(receiver.process);
  folder.write_settings(receiver.upload_url);

  const auto start = fs::file_time_type::clock::now() - std::chrono::hours(2);
  const auto minutes = [&](int m) { return start + std::chrono::minutes(m); };
  // Listed newest first: the order of sending must come from the files' times.
  record_clip(folder.clips / "resend_pc_20250314_083000_h264.mp4", false, minutes(31));
  record_clip(folder.clips / "resend_pc_20250314_083000.mp4", false, minutes(30));
  const auto broken = folder.clips / "resend_pc_20250314_082000.mp4";
  record_clip(broken, false, minutes(20));
  write_file(broken, read_file(broken).substr(0, 44));
  fs::last_write_time(broken, minutes(20));
  record_clip(folder.clips / "resend_pc_20250314_081000.mp4", true, minutes(10));
  ASSERT_GT(fs::file_size(folder.clips / "resend_pc_20250314_081000.mp4"), 2u * MAX_UPLOAD_BYTES);
  record_clip(folder.clips / "resend_pc_20250314_080000.mp4", false, minutes(0));

  const auto run = platform::run_program(program_dir() / "orvanta_resend", {folder.agent_dir.string()});
  ASSERT_TRUE(run.started) << run.error;
  const auto lines = split_lines(run.stdout_text);
  const std::string output = run.stdout_text + run.stderr_text;
  EXPECT_EQ(run.exit_status, 1) << output;
  ASSERT_EQ(lines.size(), 6u) << output;
  EXPECT_EQ(lines[0], "resend_pc_20250314_080000.mp4: sent, deleted");
  EXPECT_THAT(lines[1], ::testing::StartsWith("resend_pc_20250314_081000.mp4: refused (413 "));
  EXPECT_THAT(lines[1], ::testing::EndsWith("), kept"));
  EXPECT_EQ(lines[2], "resend_pc_20250314_082000.mp4: not a whole file, left alone");
  EXPECT_EQ(lines[3],
            "resend_pc_20250314_083000.mp4: kept, not sent: its copy resend_pc_20250314_083000_h264.mp4 is offered "
            "instead; delete the recording once the copy has arrived");
  EXPECT_EQ(lines[4], "resend_pc_20250314_083000_h264.mp4: sent, deleted");
  EXPECT_EQ(lines[5], "2 sent, 1 refused, 1 not a whole file, 1 kept beside its copy");
  EXPECT_EQ(output.find(KEY), std::string::npos) << "the key shows:\n" << output;

  EXPECT_EQ(files_in(folder.root.path() / "storage" / "resend_pc"),
            (std::vector<std::string>{"resend_pc_20250314_080000.mp4", "resend_pc_20250314_083000_h264.mp4"}));
  EXPECT_EQ(files_in(folder.clips),
            (std::vector<std::string>{"resend_pc_20250314_081000.mp4", "resend_pc_20250314_082000.mp4",
                                      "resend_pc_20250314_083000.mp4"}));
  EXPECT_EQ(fs::file_size(broken), 44u);
}

TEST(Resend, RefusesWhileAnAgentRunsInTheFolder) {
  ResendFolder folder;
  // Nothing may be sent, so the address goes nowhere.
  folder.write_settings("http://127.0.0.1:1/api/upload.php");
  record_clip(folder.clips / "resend_pc_20250314_080000.mp4", false, fs::file_time_type::clock::now());
  auto agent_lock = platform::try_lock_file(folder.agent_dir / orvanta::AGENT_LOCK_FILENAME);
  ASSERT_TRUE(agent_lock);

  const auto run = platform::run_program(program_dir() / "orvanta_resend", {folder.agent_dir.string()});
  ASSERT_TRUE(run.started) << run.error;
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stdout_text, "");
  EXPECT_EQ(run.stderr_text, "orvanta_resend: an agent runs in " + folder.agent_dir.string() + "; stop it first\n");
  EXPECT_EQ(files_in(folder.clips), (std::vector<std::string>{"resend_pc_20250314_080000.mp4"}));
}

}  // namespace
