// The desktop's boxes and folder opener on Windows, straight from Win32
// rather than through Qt.
//
// MessageBoxW with no owner window runs its own message loop and is modal for
// the calling thread only, so any thread may show it: the start-up thread's box
// leaves the icon and its menu usable. ShellExecuteW with no verb does what
// Explorer does on a double click, which for a folder is to open it.
#include <windows.h>
#include <shellapi.h>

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

}  // namespace

void show_error_box(const std::string& title, const std::string& text) {
  MessageBoxW(nullptr, to_wide(text).c_str(), to_wide(title).c_str(), ERROR_BOX_STYLE);
}

void show_information_box(const std::string& title, const std::string& text) {
  MessageBoxW(nullptr, to_wide(text).c_str(), to_wide(title).c_str(), INFORMATION_BOX_STYLE);
}

void open_folder(const std::filesystem::path& folder) {
  ShellExecuteW(nullptr, nullptr, folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace orvanta_tray
