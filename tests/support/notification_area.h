// For the Windows tests: whether the shell's notification area holds the
// icon of a tray window. The shell takes a change to an icon only when it
// holds it, so a change of nothing at all is the question: the icon's
// tooltip, which the tests also read, stays as the tray set it.
#pragma once

#include <windows.h>
#include <shellapi.h>

namespace orvanta_test {

inline bool icon_in_notification_area(HWND window) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = window;
  data.uID = 1;
  data.uFlags = 0;
  return Shell_NotifyIconW(NIM_MODIFY, &data);
}

}  // namespace orvanta_test
