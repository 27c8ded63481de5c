// For the Windows tests that run the real programs: waiting for what another
// process does, finding a program's windows, and processes that a test ends
// if it has not seen them end.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include "platform.h"
#include "test_support.h"

namespace orvanta_test {

// True under wine, which stands in for Windows in the cross-build's tests.
inline bool running_under_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// How long a test waits (wait_until) for something another program does:
// wine on a busy machine is slow to start a program.
inline constexpr std::chrono::seconds PROGRAM_WAIT{60};

inline std::filesystem::path process_file(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return {};
  wchar_t name[MAX_PATH * 2];
  DWORD size = MAX_PATH * 2;
  const bool known = QueryFullProcessImageNameW(process, 0, name, &size);
  CloseHandle(process);
  return known ? std::filesystem::path(std::wstring(name, size)) : std::filesystem::path();
}

inline bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code error;
  return !a.empty() && std::filesystem::equivalent(a, b, error);
}

// The top-level window of class `window_class` whose process runs `program`
// (visible, unless `visible` is false); null when there is none.
inline HWND window_of(const wchar_t* window_class, const std::filesystem::path& program, bool visible = true) {
  for (HWND window = nullptr; (window = FindWindowExW(nullptr, window, window_class, nullptr));) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if ((!visible || IsWindowVisible(window)) && same_file(process_file(pid), program)) return window;
  }
  return nullptr;
}

inline DWORD pid_of(HWND window) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  return pid;
}

inline std::wstring text_of(HWND control) {
  wchar_t text[256] = L"";
  GetWindowTextW(control, text, 256);
  return text;
}

// Ends the process at the end of a test, if the test has not seen it end.
struct ProcessGuard {
  HANDLE handle = nullptr;
  ProcessGuard() = default;
  explicit ProcessGuard(HANDLE process) : handle(process) {}
  ProcessGuard(ProcessGuard&& other) noexcept : handle(other.handle) { other.handle = nullptr; }
  ProcessGuard& operator=(ProcessGuard&& other) noexcept {
    std::swap(handle, other.handle);
    return *this;
  }
  ~ProcessGuard() {
    if (!handle) return;
    if (WaitForSingleObject(handle, 0) == WAIT_TIMEOUT) TerminateProcess(handle, 1);
    CloseHandle(handle);
  }
  bool running() const { return handle && WaitForSingleObject(handle, 0) == WAIT_TIMEOUT; }
  // The process's exit status once it has ended within a minute; -1 if not.
  long wait_for_exit() const {
    if (WaitForSingleObject(handle, 60000) != WAIT_OBJECT_0) return -1;
    DWORD status = 0;
    GetExitCodeProcess(handle, &status);
    return static_cast<long>(status);
  }
};

inline ProcessGuard open_process(DWORD pid) {
  return ProcessGuard(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, pid));
}

// Starts `program` as the tray starts the agent: detached, in its own folder.
inline ProcessGuard start(const std::filesystem::path& program) {
  platform::StartResult started = platform::start_detached(program, program.parent_path());
  EXPECT_TRUE(started.started) << started.error;
  return open_process(static_cast<DWORD>(started.process.id()));
}

// The programs copied into a folder with an awkward name (a blank, letters
// outside ASCII) in `dir`, and a settings file written as a Windows editor
// writes it (CRLF line ends), with a camera wine does not have.
inline std::filesystem::path install_programs(const TempDir& dir, std::initializer_list<const char*> programs) {
  const std::filesystem::path folder = dir.path() / platform::utf8_to_path(
                                                        "Orvanta Pr\xC3\xBC"
                                                        "fung \xC3\xA9t\xC3\xA9");
  std::filesystem::create_directories(folder);
  for (const char* name : programs) {
    std::filesystem::copy_file(program_dir() / platform::program_file_name(name),
                               folder / platform::program_file_name(name));
  }
  write_file(folder / "config.json",
             "{\r\n  \"pc_id\": \"wine_pc\",\r\n  \"camera_index\": 0,\r\n"
             "  \"upload_url\": \"https://127.0.0.1:9/api/upload.php\"\r\n}\r\n");
  return folder;
}

}  // namespace orvanta_test
