// The end of the session under wine (wineboot --end-session), with the real
// agent and tray: while another program refuses it, both go on as before;
// once nothing refuses, both stop, the agent through its own stop.
//
// wineboot asks the programs one at a time, in the order of their process
// ids, and ends each that agreed before it asks the next; so the program that
// refuses is started first. The test runs in a wine prefix of its own, since
// an end of session ends every program with a window in the prefix.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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
