// The desktop's boxes and opener on Windows, straight from Win32 rather than
// through Qt.
//
// MessageBoxW with no owner window runs its own message loop and is modal for
// the calling thread only, so any thread may show it: the start-up thread's box
// leaves the icon and its menu usable. ShellExecuteW with no verb does what
// Explorer does on a double click: a folder opens in Explorer, a file in the
// program its kind is set up with. Windows sets up none for .json, and a
// user's may be missing for .log, so such a file opens in Notepad instead,
// which every Windows has.
#include <windows.h>
#include <shellapi.h>

#include <iterator>
#include <string>

#include "desktop.h"
#include "platform.h"

namespace orvanta_tray {

namespace {

// A stop sign with an OK button.
constexpr UINT ERROR_BOX_STYLE = MB_OK | MB_ICONERROR;
static_assert(ERROR_BOX_STYLE == 16);
// An "i" with an OK button.
constexpr UINT INFORMATION_BOX_STYLE = MB_OK | MB_ICONINFORMATION;

std::wstring to_wide(const std::string& text) { return platform::utf8_to_path(text).native(); }

// ShellExecuteW's answer: above 32 for success, else an error code.
INT_PTR shell_open(const wchar_t* file, const wchar_t* parameters) {
  return reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, nullptr, file, parameters, nullptr, SW_SHOWNORMAL));
}

std::string shell_failure(INT_PTR code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "It does not exist.";
    case SE_ERR_ACCESSDENIED:
      return "Windows denied access to it.";
    case SE_ERR_NOASSOC:
    case SE_ERR_ASSOCINCOMPLETE:
      return "No program is set up to open it.";
    default:
      return "Windows could not open it (error " + std::to_string(code) + ").";
  }
}

BOOL CALLBACK dismiss_if_own_box(HWND window, LPARAM) {
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  wchar_t class_name[16] = {};
  GetClassNameW(window, class_name, static_cast<int>(std::size(class_name)));
  // A message box is a dialog ("#32770"); its OK button's command ends it.
  if (owner == GetCurrentProcessId() && std::wstring(class_name) == L"#32770")
    PostMessageW(window, WM_COMMAND, IDOK, 0);
  return TRUE;
}

}  // namespace

void show_error_box(const std::string& title, const std::string& text) {
  MessageBoxW(nullptr, to_wide(text).c_str(), to_wide(title).c_str(), ERROR_BOX_STYLE);
}

void show_information_box(const std::string& title, const std::string& text) {
  MessageBoxW(nullptr, to_wide(text).c_str(), to_wide(title).c_str(), INFORMATION_BOX_STYLE);
}

void dismiss_boxes() { EnumWindows(dismiss_if_own_box, 0); }

void open_path(const std::filesystem::path& path, std::function<void(const std::string& reason)> failed) {
  INT_PTR answer = shell_open(path.c_str(), nullptr);
  std::error_code error;
  if ((answer == SE_ERR_NOASSOC || answer == SE_ERR_ASSOCINCOMPLETE) && std::filesystem::is_regular_file(path, error)) {
    // A Windows path holds no quotes, so quoting it keeps it one argument.
    answer = shell_open(L"notepad.exe", (L"\"" + path.native() + L"\"").c_str());
  }
  if (answer <= 32) failed(shell_failure(answer));
}

}  // namespace orvanta_tray
