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
#include "orvanta_names.h"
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
// or noise (far over the receiver's limit), `frames` at 10 a second.
void record_clip(const fs::path& path, bool noisy, fs::file_time_type written, int frames = 10) {
  cv::VideoWriter writer = orvanta::build_writer(path, 320, 240, 10);
  ASSERT_TRUE(writer.isOpened());
  cv::Mat frame(240, 320, CV_8UC3);
  for (int i = 0; i < frames; ++i) {
    frame.setTo(cv::Scalar(60, 60, 60));
    if (noisy) cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(255));
    cv::rectangle(frame, cv::Rect(10 + 8 * i, 80, 60, 60), cv::Scalar(200, 200, 200), cv::FILLED);
    writer.write(frame);
  }
  writer.release();
  fs::last_write_time(path, written);
}

// The file cut to its first `bytes`, its time kept.
void cut_to(const fs::path& path, std::size_t bytes) {
  const auto written = fs::last_write_time(path);
  write_file(path, read_file(path).substr(0, bytes));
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

// Every kind of leftover at once: what a failed upload, a full disk, a killed
// agent, a signal or a kill during a slow transcode, and a user's link leave.
TEST(Resend, SendsWhatIsLeftOldestFirstAndLeavesWhatCannotGo) {
  ResendFolder folder;
  const Receiver receiver =
      start_receiver(folder.root.path() / "storage", KEY, {"--max-upload", std::to_string(MAX_UPLOAD_BYTES)});
  ASSERT_TRUE(receiver.process);
  folder.write_settings(receiver.upload_url);

  const auto start = fs::file_time_type::clock::now() - std::chrono::hours(2);
  const auto minutes = [&](int m) { return start + std::chrono::minutes(m); };
  const auto clip = [&](const std::string& stamp) { return folder.clips / ("resend_pc_20250314_" + stamp + ".mp4"); };
  // Made newest first: the order of sending must come from the files' times.
  record_clip(clip("088000"), false, minutes(88), 30);
  record_clip(clip("088000_h264"), false, minutes(89), 5);  // an encoder that stopped early
  record_clip(clip("087000"), false, minutes(87));
  const auto outside = folder.root.path() / "outside.mp4";
  record_clip(outside, false, minutes(0));
  fs::create_symlink(outside, clip("087000_h264"));  // a link in the copy's place
  fs::create_symlink(outside, clip("086000"));
  record_clip(clip("085000"), false, minutes(85));
  record_clip(clip("085000_h264"), false, minutes(86));
  cut_to(clip("085000_h264"), 44);  // the encoder killed right after its header
  record_clip(clip("084000"), false, minutes(84));
  record_clip(clip("084000_h264"), false, minutes(84));
  cut_to(clip("084000_h264"), fs::file_size(clip("084000_h264")) / 2);  // stopped by a signal mid-transcode
  record_clip(clip("083000_h264"), false, minutes(31));
  record_clip(clip("083000"), false, minutes(30));
  record_clip(clip("082500"), false, minutes(25));
  cut_to(clip("082500"), 44);  // the agent killed before the first frame reached the disk
  record_clip(clip("082000"), false, minutes(20));
  cut_to(clip("082000"), fs::file_size(clip("082000")) / 2);  // a full disk, or the agent killed mid-clip
  record_clip(clip("081000"), true, minutes(10));
  ASSERT_GT(fs::file_size(clip("081000")), 2u * MAX_UPLOAD_BYTES);
  record_clip(clip("080000"), false, minutes(0));
  const std::string outside_bytes = read_file(outside);

  const auto run = platform::run_program(program_dir() / "orvanta_resend", {folder.agent_dir.string()});
  ASSERT_TRUE(run.started) << run.error;
  const std::string output = run.stdout_text + run.stderr_text;
  EXPECT_EQ(run.exit_status, 1) << output;
  const auto lines = split_lines(run.stdout_text);
  const std::vector<std::string> expected = {
      // The tidy-up first, then the links, then the clips oldest first.
      "resend_pc_20250314_084000_h264.mp4: not a whole file, removed; its recording resend_pc_20250314_084000.mp4 "
      "is offered instead",
      "resend_pc_20250314_085000_h264.mp4: not a whole file, removed; its recording resend_pc_20250314_085000.mp4 "
      "is offered instead",
      "resend_pc_20250314_088000_h264.mp4: plays 0.5 s of its recording's 3.0 s, removed; its recording "
      "resend_pc_20250314_088000.mp4 is offered instead",
      "resend_pc_20250314_082500.mp4: cut off before its first frame, nothing of it was recorded; removed, lost",
      "resend_pc_20250314_082000.mp4: cut short, it cannot be sent; moved to clips/damaged/",
      "resend_pc_20250314_086000.mp4: a symbolic link, left alone; only files are sent",
      "resend_pc_20250314_087000_h264.mp4: a symbolic link, left alone; only files are sent",
      "resend_pc_20250314_080000.mp4: sent, deleted",
      "resend_pc_20250314_081000.mp4: refused (413 {\"ok\":false,\"error\":\"the upload is larger than 100000 "
      "bytes\"}), kept",
      "resend_pc_20250314_083000_h264.mp4: sent, deleted",
      "resend_pc_20250314_083000.mp4: deleted, since its copy resend_pc_20250314_083000_h264.mp4 went in its "
      "place",
      "resend_pc_20250314_084000.mp4: sent, deleted",
      "resend_pc_20250314_085000.mp4: sent, deleted",
      "resend_pc_20250314_087000.mp4: sent, deleted",
      "resend_pc_20250314_088000.mp4: sent, deleted",
      "6 sent, 1 refused, 0 not a whole file, 1 lost, 1 moved to clips/damaged/, 2 links left alone",
  };
  EXPECT_EQ(lines, expected) << output;
  EXPECT_EQ(output.find(KEY), std::string::npos) << "the key shows:\n" << output;

  EXPECT_EQ(files_in(folder.root.path() / "storage" / "resend_pc"),
            (std::vector<std::string>{"resend_pc_20250314_080000.mp4", "resend_pc_20250314_083000_h264.mp4",
                                      "resend_pc_20250314_084000.mp4", "resend_pc_20250314_085000.mp4",
                                      "resend_pc_20250314_087000.mp4", "resend_pc_20250314_088000.mp4"}));
  EXPECT_EQ(files_in(folder.clips),
            (std::vector<std::string>{"damaged", "resend_pc_20250314_081000.mp4", "resend_pc_20250314_086000.mp4",
                                      "resend_pc_20250314_087000_h264.mp4"}));
  EXPECT_EQ(files_in(folder.clips / "damaged"), std::vector<std::string>{"resend_pc_20250314_082000.mp4"});
  // The links are left as they were, and what they point to was neither sent nor touched.
  EXPECT_TRUE(fs::is_symlink(clip("086000")));
  EXPECT_TRUE(fs::is_symlink(clip("087000_h264")));
  EXPECT_EQ(read_file(outside), outside_bytes);

  // The tidy-up is done once: a second run names nothing of it again.
  const auto again = platform::run_program(program_dir() / "orvanta_resend", {folder.agent_dir.string()});
  ASSERT_TRUE(again.started) << again.error;
  EXPECT_EQ(split_lines(again.stdout_text).back(), "0 sent, 1 refused, 0 not a whole file, 2 links left alone")
      << again.stdout_text;
}

TEST(Resend, RefusesWhileAnAgentRunsInTheFolder) {
  ResendFolder folder;
  // Nothing may be sent, so the address goes nowhere.
  folder.write_settings("http://127.0.0.1:1/api/upload.php");
  record_clip(folder.clips / "resend_pc_20250314_080000.mp4", false, fs::file_time_type::clock::now());
  auto agent_lock = platform::try_lock_file(folder.agent_dir / orvanta::names::AGENT_LOCK_FILE);
  ASSERT_TRUE(agent_lock);

  const auto run = platform::run_program(program_dir() / "orvanta_resend", {folder.agent_dir.string()});
  ASSERT_TRUE(run.started) << run.error;
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stdout_text, "");
  EXPECT_EQ(run.stderr_text, "orvanta_resend: an agent runs in " + folder.agent_dir.string() + "; stop it first\n");
  EXPECT_EQ(files_in(folder.clips), (std::vector<std::string>{"resend_pc_20250314_080000.mp4"}));
}

}  // namespace
