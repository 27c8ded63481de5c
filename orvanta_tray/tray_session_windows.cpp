// The session's lock on Windows: a named mutex in the session's own
// namespace, which every program of the session sees and no other session
// does; see tray_session.h.
#include <windows.h>

#include <functional>
#include <string>

#include "tray_session.h"

namespace orvanta_tray {

namespace {

// The session's own name; a session folder other than the user's own (a
// test's) has a mutex of its own, named after it.
std::wstring mutex_name(const std::filesystem::path& session_dir) {
  std::wstring name = L"Local\\OrvantaTray";
  if (session_dir != default_session_dir()) {
    name += L"-" + std::to_wstring(std::hash<std::wstring>{}(session_dir.lexically_normal().native()));
  }
  return name;
}

}  // namespace

std::filesystem::path default_session_dir() {
  std::error_code error;
  std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
  return error ? std::filesystem::path() : temporary;
}

std::optional<SessionLock> try_session_lock(const std::filesystem::path& session_dir, std::string* error) {
  std::error_code made;
  std::filesystem::create_directories(session_dir, made);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, mutex_name(session_dir).c_str());
  const DWORD created = GetLastError();
  if (!mutex) {
    if (error) *error = "CreateMutexW failed with error " + std::to_string(created);
    return std::nullopt;
  }
  platform::OwnedHandle held(mutex);
  if (created == ERROR_ALREADY_EXISTS) {
    if (error) error->clear();
    return std::nullopt;
  }
  return SessionLock(std::move(held));
}

bool ask_tray_to_end(std::int64_t pid) {
  // The icon's hidden window takes WM_CLOSE as a request to end.
  bool asked = false;
  for (HWND window = nullptr; (window = FindWindowExW(nullptr, window, L"OrvantaTrayWindow", L"Orvanta"));) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (static_cast<std::int64_t>(owner) == pid) asked = PostMessageW(window, WM_CLOSE, 0, 0) || asked;
  }
  return asked;
}

}  // namespace orvanta_tray
