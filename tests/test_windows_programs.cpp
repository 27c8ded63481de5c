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

#include "platform.h"
#include "test_support.h"
#include "notification_area.h"

namespace {

namespace fs = std::filesystem;
using orvanta_test::TempDir;
using orvanta_test::wait_until;

// A command id of the tray's menu: 1 + the row's place in it.
constexpr WPARAM MENU_START = 1;
constexpr WPARAM MENU_STOP = 2;
constexpr WPARAM MENU_EXIT = 5;

// How long a test waits for something another program does: wine on a busy
// machine is slow to start a program.
constexpr std::chrono::seconds PROGRAM_WAIT{60};

// The programs copied into a folder with an awkward name, and a settings file
// written as a Windows editor writes it (CRLF line ends).
fs::path install_programs(const TempDir& dir, std::initializer_list<const char*> programs) {
  const fs::path folder = dir.path() / platform::utf8_to_path(
                                           "Orvanta Pr\xC3\xBC"
                                           "fung \xC3\xA9t\xC3\xA9");
  fs::create_directories(folder);
  for (const char* name : programs) {
    fs::copy_file(orvanta_test::program_dir() / platform::program_file_name(name),
                  folder / platform::program_file_name(name));
  }
  orvanta_test::write_file(folder / "config.json",
                           "{\r\n  \"pc_id\": \"wine_pc\",\r\n  \"camera_index\": 0,\r\n"
                           "  \"upload_url\": \"https://127.0.0.1:9/api/upload.php\"\r\n}\r\n");
  return folder;
}

fs::path process_file(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return {};
  wchar_t name[MAX_PATH * 2];
  DWORD size = MAX_PATH * 2;
  const bool known = QueryFullProcessImageNameW(process, 0, name, &size);
  CloseHandle(process);
  return known ? fs::path(std::wstring(name, size)) : fs::path();
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code error;
  return !a.empty() && fs::equivalent(a, b, error);
}

// The visible top-level window of class `window_class` whose process runs
// `program`; null when there is none.
HWND window_of(const wchar_t* window_class, const fs::path& program, bool visible = true) {
  for (HWND window = nullptr; (window = FindWindowExW(nullptr, window, window_class, nullptr));) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if ((!visible || IsWindowVisible(window)) && same_file(process_file(pid), program)) return window;
  }
  return nullptr;
}

DWORD pid_of(HWND window) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  return pid;
}

std::wstring text_of(HWND control) {
  wchar_t text[256] = L"";
  GetWindowTextW(control, text, 256);
  return text;
}

// Ends the process at the end of a test, if the test has not seen it end.
struct ProcessGuard {
  HANDLE handle = nullptr;
  ~ProcessGuard() {
    if (!handle) return;
    if (WaitForSingleObject(handle, 0) == WAIT_TIMEOUT) TerminateProcess(handle, 1);
    CloseHandle(handle);
  }
  // The process's exit status once it has ended within a minute; -1 if not.
  long wait_for_exit() const {
    if (WaitForSingleObject(handle, 60000) != WAIT_OBJECT_0) return -1;
    DWORD status = 0;
    GetExitCodeProcess(handle, &status);
    return static_cast<long>(status);
  }
};

ProcessGuard open_process(DWORD pid) {
  return ProcessGuard{OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, pid)};
}

ProcessGuard start(const fs::path& program) {
  platform::StartResult started = platform::start_detached(program, program.parent_path());
  EXPECT_TRUE(started.started) << started.error;
  return open_process(static_cast<DWORD>(started.process.id()));
}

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
  EXPECT_EQ(text_of(info), L"Cannot open camera index 0.\nSee orvanta_agent.log in this folder.");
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
