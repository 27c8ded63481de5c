// The fake agent's OS side on Windows: WM_CLOSE to its window is the request
// to stop, as for the agent. The window is shown (off screen, never active),
// since the tray asks only windows a user could close.
#include <windows.h>

#include <atomic>
#include <thread>

#include "fake_agent.h"

namespace {

std::atomic<bool> STOP_REQUESTED{false};
std::atomic<bool> HONOUR_STOP_REQUESTS{true};

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_CLOSE) {
    if (HONOUR_STOP_REQUESTS) STOP_REQUESTED = true;
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void serve_window(HANDLE ready) {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"OrvantaFakeAgent";
  RegisterClassW(&window_class);
  HWND window = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, L"OrvantaFakeAgent", L"Fake agent", WS_POPUP, -200,
                                -200, 10, 10, nullptr, nullptr, window_class.hInstance, nullptr);
  ShowWindow(window, SW_SHOWNOACTIVATE);
  SetEvent(ready);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
}

}  // namespace

long long current_process_id() { return static_cast<long long>(GetCurrentProcessId()); }

void listen_for_stop_requests(bool honour) {
  HONOUR_STOP_REQUESTS = honour;
  // Up before the start is reported, so a test that saw the report can ask.
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread(serve_window, ready).detach();
  WaitForSingleObject(ready, INFINITE);
  CloseHandle(ready);
}

bool stop_requested() { return STOP_REQUESTED; }
