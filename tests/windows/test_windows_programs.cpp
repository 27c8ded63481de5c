// The real Windows programs as a user starts them, from a folder whose name
// has a blank and letters outside ASCII, with no camera: the agent's window
// read and closed through the Win32 API, and the tray's icon and menu driven
// as the shell drives them.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "notification_area.h"
#include "platform.h"
#include "test_support.h"
#include "windows_programs.h"

namespace {

namespace fs = std::filesystem;
using orvanta_test::install_programs;
using orvanta_test::open_process;
using orvanta_test::pid_of;
using orvanta_test::ProcessGuard;
using orvanta_test::PROGRAM_WAIT;
using orvanta_test::start;
using orvanta_test::TempDir;
using orvanta_test::text_of;
using orvanta_test::wait_until;
using orvanta_test::window_of;

// A command id of the tray's menu: 1 + the row's place in it.
constexpr WPARAM MENU_START = 1;
constexpr WPARAM MENU_STOP = 2;
constexpr WPARAM MENU_EXIT = 8;

}  // namespace

TEST(WindowsPrograms, AgentWithoutCameraShowsItsWindowUntilClosed) {
  TempDir dir;
  const fs::path folder = install_programs(dir, {"orvanta_agent"});
  const fs::path agent = folder / "orvanta_agent.exe";
  ProcessGuard process = start(agent);
  ASSERT_TRUE(process.handle);

  HWND window = nullptr;
  ASSERT_TRUE(
      wait_until([&] { return (window = window_of(L"OrvantaMonitoringWindow", agent)) != nullptr; }, PROGRAM_WAIT));
  EXPECT_EQ(text_of(window), L"Orvanta Monitoring");
  HWND title = FindWindowExW(window, nullptr, L"STATIC", nullptr);
  HWND info = FindWindowExW(window, title, L"STATIC", nullptr);
  // wine has no camera: DirectShow finds none, and the window says so.
  EXPECT_TRUE(wait_until([&] { return text_of(title) == L"Orvanta is not monitoring"; }, PROGRAM_WAIT))
      << text_of(title);
  // It tries again by itself; the log's place is shown beside the reason.
  const std::wstring said = text_of(info);
  EXPECT_EQ(said.rfind(L"Cannot open camera 0, trying again.\nLog: ", 0), 0u) << said;
  EXPECT_TRUE(said.ends_with(L"orvanta_agent.log")) << said;
  EXPECT_EQ(text_of(FindWindowExW(window, nullptr, L"BUTTON", nullptr)), L"Stop Orvanta");
  EXPECT_TRUE(fs::is_directory(folder / "clips"));

  PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(process.wait_for_exit(), 0);
  EXPECT_EQ(window_of(L"OrvantaMonitoringWindow", agent, false), nullptr);

  // The log beside the agent, in Windows' line ends: the settings read from
  // the CRLF file, the camera's failure, the close.
  const std::string log = orvanta_test::read_file(folder / "orvanta_agent.log");
  for (const std::string& line :
       {"[Orvanta] Loaded config from " + platform::path_to_utf8(folder / "config.json") + "\r\n",
        std::string("[Orvanta] PC ID: wine_pc\r\n"), std::string("[Orvanta] ERROR: Cannot open camera index 0\r\n"),
        std::string("[Orvanta] Stop requested from GUI.\r\n")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " not in:\n" << log;
  }
}

TEST(WindowsPrograms, TrayShowsItsIconStartsTheAgentAndItsMenuStopsStartsAndExits) {
  TempDir dir;
  const fs::path folder = install_programs(dir, {"orvanta_agent", "orvanta_tray"});
  const fs::path agent = folder / "orvanta_agent.exe";
  const fs::path tray_program = folder / "orvanta_tray.exe";
  ProcessGuard tray = start(tray_program);
  ASSERT_TRUE(tray.handle);

  HWND tray_window = nullptr;
  ASSERT_TRUE(
      wait_until([&] { return (tray_window = window_of(L"OrvantaTrayWindow", tray_program, false)); }, PROGRAM_WAIT));
  EXPECT_TRUE(wait_until([&] { return orvanta_test::icon_in_notification_area(tray_window); }, PROGRAM_WAIT));

  // Started once by the tray itself.
  HWND agent_window = nullptr;
  ASSERT_TRUE(wait_until([&] { return (agent_window = window_of(L"OrvantaMonitoringWindow", agent)); }, PROGRAM_WAIT));
  ProcessGuard first_agent = open_process(pid_of(agent_window));

  PostMessageW(tray_window, WM_COMMAND, MENU_STOP, 0);
  EXPECT_NE(first_agent.wait_for_exit(), -1) << "\"Stop Orvanta\" left the agent running";

  PostMessageW(tray_window, WM_COMMAND, MENU_START, 0);
  ASSERT_TRUE(wait_until([&] { return (agent_window = window_of(L"OrvantaMonitoringWindow", agent)); }, PROGRAM_WAIT));
  ProcessGuard second_agent = open_process(pid_of(agent_window));

  PostMessageW(tray_window, WM_COMMAND, MENU_EXIT, 0);
  EXPECT_EQ(tray.wait_for_exit(), 0);
  EXPECT_NE(second_agent.wait_for_exit(), -1) << "\"Exit Orvanta\" left the agent running";
  EXPECT_FALSE(orvanta_test::icon_in_notification_area(tray_window));
  for (const char* lock : {"orvanta_tray.lock", "orvanta_agent.lock"})
    EXPECT_FALSE(fs::exists(folder / lock)) << lock << " was left behind";
}

TEST(WindowsPrograms, TrayAskedToCloseEndsAsExitDoes) {
  TempDir dir;
  const fs::path folder = install_programs(dir, {"orvanta_agent", "orvanta_tray"});
  const fs::path agent = folder / "orvanta_agent.exe";
  const fs::path tray_program = folder / "orvanta_tray.exe";
  ProcessGuard tray = start(tray_program);
  ASSERT_TRUE(tray.handle);
  HWND tray_window = nullptr;
  ASSERT_TRUE(
      wait_until([&] { return (tray_window = window_of(L"OrvantaTrayWindow", tray_program, false)); }, PROGRAM_WAIT));
  HWND agent_window = nullptr;
  ASSERT_TRUE(wait_until([&] { return (agent_window = window_of(L"OrvantaMonitoringWindow", agent)); }, PROGRAM_WAIT));
  ProcessGuard started_agent = open_process(pid_of(agent_window));

  // As platform::request_stop, or an installer, asks a program to close.
  PostMessageW(tray_window, WM_CLOSE, 0, 0);
  EXPECT_EQ(tray.wait_for_exit(), 0);
  EXPECT_NE(started_agent.wait_for_exit(), -1) << "the agent was left running";
}
