// The end of the session under wine (wineboot --end-session), with the real
// agent and tray: while another program refuses it, both go on as before;
// once nothing refuses, both stop, the agent through its own stop; and a clip
// the agent records when the session ends is finished before the agent is.
//
// wineboot asks the programs one at a time, in the order of their process
// ids, and ends each that agreed before it asks the next; so the program that
// refuses is started first. The tests run in a wine prefix of their own,
// since an end of session ends every program with a window in the prefix;
// each leaves nothing running there for the next.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "clip_writer.h"
#include "mp4_check.h"
#include "notification_area.h"
#include "platform.h"
#include "test_support.h"
#include "windows_programs.h"

namespace {

namespace fs = std::filesystem;
using namespace orvanta_test;

// wineboot's status: 0 when the session ended, 1 when a program refused.
long long end_session() {
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  const platform::RunResult ended = platform::run_program(fs::path(system) / "wineboot.exe", {"--end-session"});
  EXPECT_TRUE(ended.started) << ended.error;
  return ended.exit_status;
}

// A grey room that a light square crosses to and fro, 10 frames a second, as
// OpenCV's writer (the agent's own) writes it: every frame moves, and the
// last leads back into the first, so a camera that plays it over and over
// sees motion without a break.
void record_moving_square(const fs::path& path) {
  constexpr int WIDTH = 320;
  constexpr int HEIGHT = 240;
  constexpr int SIDE = 100;
  constexpr int STEP = 10;
  constexpr int PLACES = (WIDTH - SIDE) / STEP + 1;
  cv::VideoWriter writer = orvanta::build_writer(path, WIDTH, HEIGHT, 10);
  ASSERT_TRUE(writer.isOpened());
  cv::Mat frame(HEIGHT, WIDTH, CV_8UC3);
  for (int i = 0; i < 4 * (PLACES - 1); ++i) {
    const int place = i % (2 * (PLACES - 1));
    const int x = STEP * (place < PLACES ? place : 2 * (PLACES - 1) - place);
    frame.setTo(cv::Scalar(60, 60, 60));
    cv::rectangle(frame, cv::Rect(x, (HEIGHT - SIDE) / 2, SIDE, SIDE), cv::Scalar(210, 210, 210), cv::FILLED);
    writer.write(frame);
  }
}

// What follows the first `mark` in `log` up to the end of its line; empty
// when the mark is not there.
std::string line_after(const std::string& log, const std::string& mark) {
  const std::size_t found = log.find(mark);
  if (found == std::string::npos) return {};
  const std::size_t start = found + mark.size();
  return log.substr(start, log.find_first_of("\r\n", start) - start);
}

}  // namespace

TEST(WindowsSession, RefusedEndLeavesAgentAndTrayRunningAndTheRealEndStopsBoth) {
  if (!running_under_wine()) GTEST_SKIP() << "needs wine's wineboot";
  TempDir dir;
  const fs::path folder = install_programs(dir, {"orvanta_agent", "orvanta_tray"});
  const fs::path refuser_program = test_programs_dir() / "helpers" / "session_refuser.exe";
  ProcessGuard refuser = start(refuser_program);
  HWND refuser_window = nullptr;
  ASSERT_TRUE(
      wait_until([&] { return (refuser_window = window_of(L"OrvantaTestSessionRefuser", refuser_program, false)); },
                 PROGRAM_WAIT));

  const fs::path tray_program = folder / "orvanta_tray.exe";
  ProcessGuard tray = start(tray_program);
  HWND tray_window = nullptr;
  ASSERT_TRUE(
      wait_until([&] { return (tray_window = window_of(L"OrvantaTrayWindow", tray_program, false)); }, PROGRAM_WAIT));
  ASSERT_TRUE(wait_until([&] { return icon_in_notification_area(tray_window); }, PROGRAM_WAIT));
  HWND agent_window = nullptr;
  ASSERT_TRUE(
      wait_until([&] { return (agent_window = window_of(L"OrvantaMonitoringWindow", folder / "orvanta_agent.exe")); },
                 PROGRAM_WAIT));
  ProcessGuard agent = open_process(pid_of(agent_window));
  ASSERT_LT(pid_of(refuser_window), pid_of(tray_window)) << "wine would end the tray before it asks the refuser";
  ASSERT_LT(pid_of(refuser_window), pid_of(agent_window)) << "wine would end the agent before it asks the refuser";

  EXPECT_EQ(end_session(), 1) << "the refusal was not seen";
  EXPECT_TRUE(tray.running());
  EXPECT_TRUE(agent.running());
  EXPECT_TRUE(icon_in_notification_area(tray_window));
  EXPECT_TRUE(IsWindowVisible(agent_window));
  const fs::path log_file = folder / "orvanta_agent.log";
  EXPECT_EQ(read_file(log_file).find("Stop requested"), std::string::npos) << "stopped by a refused end of session";

  TerminateProcess(refuser.handle, 1);
  ASSERT_NE(refuser.wait_for_exit(), -1);
  EXPECT_EQ(end_session(), 0);
  EXPECT_NE(tray.wait_for_exit(), -1) << "the tray outlived the session";
  EXPECT_NE(agent.wait_for_exit(), -1) << "the agent outlived the session";
  // By its own stop: asked by the session's end, or by the tray that the
  // session's end reached first.
  EXPECT_NE(read_file(log_file).find("[Orvanta] Stop requested "), std::string::npos)
      << "the agent did not stop by itself:\n"
      << read_file(log_file);
}

// A clip open when the session really ends: the agent, watching a video file
// with motion all through it, finishes the clip before wine ends the process,
// and keeps it unsent. wine ends the process as soon as the agent has
// answered WM_ENDSESSION, so without the agent's wait for its task in that
// answer the clip would be cut off.
TEST(WindowsSession, RealEndWhileAClipIsRecordedLeavesItWhole) {
  if (!running_under_wine()) GTEST_SKIP() << "needs wine's wineboot";
  TempDir dir;
  const fs::path video = dir.path() / "room.mp4";
  record_moving_square(video);
  const fs::path folder = install_programs(dir, {"orvanta_agent"});
  // A clip longer than the test lasts, so the one that starts is still open
  // when the session ends; the upload address stays one where nothing listens.
  write_file(folder / "config.json", nlohmann::json{{"pc_id", "wine_pc"},
                                                    {"upload_url", "https://127.0.0.1:9/api/upload.php"},
                                                    {"camera_url", platform::path_to_utf8(video)},
                                                    {"max_clip_seconds", 600}}
                                         .dump(2));
  const fs::path agent_program = folder / "orvanta_agent.exe";
  ProcessGuard agent = start(agent_program);
  ASSERT_TRUE(agent.handle);
  ASSERT_TRUE(
      wait_until([&] { return window_of(L"OrvantaMonitoringWindow", agent_program) != nullptr; }, PROGRAM_WAIT));
  const fs::path log_file = folder / "orvanta_agent.log";
  const std::string started_mark = "[REC] Started ";
  ASSERT_TRUE(wait_until([&] { return read_file(log_file).find(started_mark) != std::string::npos; }, PROGRAM_WAIT))
      << "no clip started:\n"
      << read_file(log_file);

  EXPECT_EQ(end_session(), 0);
  EXPECT_NE(agent.wait_for_exit(), -1) << "the agent outlived the session";
  const std::string log = read_file(log_file);
  EXPECT_NE(log.find("[Orvanta] Stop requested by the system.\r\n"), std::string::npos) << log;
  const std::string started = line_after(log, started_mark);
  const fs::path clip = platform::utf8_to_path(started.substr(0, started.rfind(" (motion_area=")));
  EXPECT_TRUE(same_file(clip.parent_path(), folder / "clips")) << started;
  EXPECT_EQ(line_after(log, "[REC] Clip kept, not sent: the agent stopped while it was recorded: "),
            platform::path_to_utf8(clip))
      << log;
  EXPECT_TRUE(orvanta::is_whole_mp4(clip)) << platform::path_to_utf8(clip) << " is not a whole MP4:\n" << log;
}
