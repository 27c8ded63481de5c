// Text from outside in the log and on the console, through the real programs:
// a hostile service's replies to the resend, and a pc_id that holds line
// breaks, in the agent. Neither may add a line that passes for the agent's
// own, nor send the terminal an escape sequence.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "clip_writer.h"
#include "https_test_server.h"
#include "platform.h"
#include "test_end_to_end_support.h"
#include "test_support.h"

namespace {

using namespace orvanta_test;
namespace fs = std::filesystem;

// A line the log would hold had the agent deleted a clip.
const std::string FORGED = "2026-03-14 08:15:02 [UPLOAD] Deleted local file after success: /home/me/clips/x.mp4";

// Every line of the log file is an event with its time in front, or the
// indented continuation of one; no raw control character is left anywhere.
::testing::AssertionResult log_file_is_clean(const fs::path& log_file, std::size_t& deletions) {
  static const std::regex EVENT(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (\[[A-Za-z]+\] |Orvanta: ).*)");
  static const std::regex DELETION(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[UPLOAD\] Deleted local file after success: .*)");
  const std::string text = read_file(log_file);
  deletions = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7F) {
      return ::testing::AssertionFailure() << "a raw control character " << static_cast<int>(c) << " in:\n" << text;
    }
  }
  for (const auto& line : split_lines(text)) {
    if (!std::regex_match(line, EVENT) && line.rfind("  ", 0) != 0) {
      return ::testing::AssertionFailure() << "a line that is neither an event nor a continuation: " << line;
    }
    if (std::regex_match(line, DELETION)) ++deletions;
  }
  return ::testing::AssertionSuccess();
}

void record_clip(const fs::path& path) {
  cv::VideoWriter writer = orvanta::build_writer(path, 320, 240, 10);
  ASSERT_TRUE(writer.isOpened());
  cv::Mat frame(240, 320, CV_8UC3);
  for (int i = 0; i < 10; ++i) {
    frame.setTo(cv::Scalar(60, 60, 60));
    cv::rectangle(frame, cv::Rect(10 + 20 * i, 80, 60, 60), cv::Scalar(200, 200, 200), cv::FILLED);
    writer.write(frame);
  }
}

}  // namespace

TEST(ForgedLines, HostileRepliesStayOnTheirOwnLine) {
  struct Case {
    const char* what;
    orvanta_test::TestReply reply;
    bool accepted;
    std::string shown;  // the reply as the resend prints it
  };
  const std::vector<Case> cases = {
      {"a refusal that claims the clip was deleted",
       {500, "{\"ok\": false}\n" + FORGED + "\n", "application/json", {}},
       false,
       "{\"ok\": false}\\n" + FORGED},
      {"carriage returns that overwrite the line",
       {403, "denied\r[UPLOAD] clip accepted\r\n" + FORGED, "text/plain", {}},
       false,
       "denied\\r[UPLOAD] clip accepted\\r\\n" + FORGED},
      {"escape sequences and a bell in an accepting page",
       {200, "<html>\r\n\x1b]0;owned\x07\x1b[2J\x1b[1;31mok\x1b[0m\r\n</html>", "text/html", {}},
       true,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestServer server;
    server.set_reply(c.reply);
    TempDir dir;
    fs::create_directories(dir.path() / "clips");
    write_file(dir.path() / "config.json", R"({"pc_id": "desk", "api_key": "k-forged-1", "verify_tls": false,)"
                                           R"( "transcode_for_browser": false, "upload_url": ")" +
                                               server.url() + "\"}");
    const auto clip = dir.path() / "clips" / "desk_20250314_080000.mp4";
    record_clip(clip);

    const auto run = platform::run_program(program_dir() / "orvanta_resend", {dir.path().string()});
    ASSERT_TRUE(run.started) << run.error;
    const auto lines = split_lines(run.stdout_text);
    ASSERT_EQ(lines.size(), 2u) << run.stdout_text;
    if (c.accepted) {
      EXPECT_EQ(lines[0], "desk_20250314_080000.mp4: sent, deleted");
    } else {
      EXPECT_EQ(lines[0],
                "desk_20250314_080000.mp4: refused (" + std::to_string(c.reply.status) + " " + c.shown + "), kept");
    }
    for (const char c : run.stdout_text + run.stderr_text) {
      EXPECT_FALSE((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7F) << static_cast<int>(c);
    }
    std::size_t deletions = 0;
    EXPECT_TRUE(log_file_is_clean(dir.path() / "orvanta_agent.log", deletions));
    EXPECT_EQ(deletions, c.accepted ? 1u : 0u) << read_file(dir.path() / "orvanta_agent.log");
    EXPECT_EQ(fs::exists(clip), !c.accepted);
  }
}

TEST(ForgedLines, PcIdWithLineBreaksIsOneLineOfTheAgent) {
  TempDir dir;
  const auto program = dir.path() / "orvanta_agent";
  fs::copy_file(program_dir() / "orvanta_agent", program);
  write_file(dir.path() / "config.json",
             R"({"camera_index": 97, "upload_url": "http://127.0.0.1:9/api/upload.php", "pc_id": "desk\n)" + FORGED +
                 R"(\r\u001b[2J\u0007"})");
  ChildProcess agent(program, {}, {{"QT_QPA_PLATFORM", "offscreen"}});
  ASSERT_TRUE(agent.wait_for_output([](const std::string& output) {
    return output.find("[Orvanta] ERROR: Cannot open camera index 97\n") != std::string::npos;
  })) << agent.output();
  ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
  ASSERT_EQ(agent.wait_for_exit(), 0) << agent.output();
  const auto lines = split_lines(agent.output());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[Orvanta] PC ID: desk\\n" + FORGED + "\\r\\x1b[2J\\x07"),
            lines.end())
      << agent.output();
  std::size_t deletions = 0;
  EXPECT_TRUE(log_file_is_clean(dir.path() / "orvanta_agent.log", deletions));
  EXPECT_EQ(deletions, 0u);
}
