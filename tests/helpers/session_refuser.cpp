// A program that refuses the end of the session, as one with unsaved work
// does: its window answers WM_QUERYENDSESSION with no. It runs until it is
// ended.
#include <windows.h>

namespace {

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_QUERYENDSESSION) return FALSE;
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

int main() {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"OrvantaTestSessionRefuser";
  RegisterClassW(&window_class);
  CreateWindowExW(0, window_class.lpszClassName, L"Unsaved work", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                  window_class.hInstance, nullptr);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}
