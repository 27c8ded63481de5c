// For the Windows tests: whether the shell's notification area holds the
// icon of a tray window. The shell takes a change to an icon only when it
// holds it, so a harmless change of its tooltip is the question.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <cwchar>

namespace orvanta_test {

inline bool icon_in_notification_area(HWND window) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = window;
  data.uID = 1;
  data.uFlags = NIF_TIP;
  std::wcscpy(data.szTip, L"Orvanta");
  return Shell_NotifyIconW(NIM_MODIFY, &data);
}

}  // namespace orvanta_test
