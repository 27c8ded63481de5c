// The agent's window on Win32: a fixed window with two static labels and a
// push button, laid out as window.h says at 96 DPI and scaled to the DPI of
// the monitor it is on (the program declares itself per-monitor DPI aware in
// its manifest, so Windows does not blur it by stretching).
//
// Other threads reach the GUI thread by posting messages: to the window once
// it exists, before that to the thread's own queue, which init() creates and
// run_window's loop reads.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "icon_drawing.h"
#include "platform.h"
#include "window.h"
#include "window_gui.h"

namespace orvanta::window_gui {

namespace {

constexpr wchar_t WINDOW_CLASS[] = L"OrvantaMonitoringWindow";
constexpr UINT REFRESH_MESSAGE = WM_APP + 1;
constexpr UINT STOP_MESSAGE = WM_APP + 2;
constexpr UINT DESTROY_MESSAGE = WM_APP + 3;
constexpr int STOP_BUTTON_ID = 1;
constexpr int RESUME_BUTTON_ID = 2;
constexpr int BASE_DPI = 96;
// A push button's height at 96 DPI in Windows' own dialogs.
constexpr int BUTTON_HEIGHT = 23;
constexpr DWORD WINDOW_STYLE = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
// The icon every program carries (cmake/windows/program.rc.in).
constexpr int PROGRAM_ICON_ID = 1;

DWORD GUI_THREAD = 0;
std::atomic<HWND> WINDOW{nullptr};

struct Controls {
  HWND title = nullptr;
  HWND info = nullptr;
  HWND button = nullptr;
  HWND resume = nullptr;
  HFONT title_font = nullptr;
  HFONT info_font = nullptr;
  // The title bar's and the taskbar's icons of the state shown, drawn for it.
  HealthState icon_state = HealthState::monitoring;
  HICON small_icon = nullptr;
  HICON big_icon = nullptr;
};
Controls CONTROLS;

orvanta_icon::IconState icon_state(HealthState state) {
  switch (state) {
    case HealthState::attention:
      return orvanta_icon::IconState::attention;
    case HealthState::not_monitoring:
      return orvanta_icon::IconState::not_monitoring;
    case HealthState::paused:
      return orvanta_icon::IconState::paused;
    case HealthState::monitoring:
      break;
  }
  return orvanta_icon::IconState::monitoring;
}

// The state's icon at `size` pixels: a 32-bit colour bitmap with its alpha,
// and a mask that lets the alpha decide.
HICON create_state_icon(HealthState state, int size) {
  const orvanta_icon::RgbaImage image = orvanta_icon::draw_state_icon(size, icon_state(state));
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = size;
  header.bV5Height = -size;  // top row first
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!colour) return nullptr;
  auto* pixels = static_cast<std::uint8_t*>(bits);
  for (std::size_t at = 0; at < image.rgba.size(); at += 4) {
    pixels[at] = image.rgba[at + 2];
    pixels[at + 1] = image.rgba[at + 1];
    pixels[at + 2] = image.rgba[at];
    pixels[at + 3] = image.rgba[at + 3];
  }
  const std::vector<std::uint8_t> clear_mask(static_cast<std::size_t>((size + 15) / 16 * 2) * size, 0);
  HBITMAP mask = CreateBitmap(size, size, 1, 1, clear_mask.data());
  ICONINFO info{TRUE, 0, 0, mask, colour};
  HICON icon = CreateIconIndirect(&info);
  DeleteObject(mask);
  DeleteObject(colour);
  return icon;
}

// The title bar and the taskbar show the state's icon, as the tray does.
void show_state_icon(HWND window) {
  const HealthState state = window_state();
  if (CONTROLS.small_icon && state == CONTROLS.icon_state) return;
  HICON small_icon = create_state_icon(state, GetSystemMetrics(SM_CXSMICON));
  HICON big_icon = create_state_icon(state, GetSystemMetrics(SM_CXICON));
  if (!small_icon || !big_icon) {
    if (small_icon) DestroyIcon(small_icon);
    if (big_icon) DestroyIcon(big_icon);
    return;
  }
  SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small_icon));
  SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big_icon));
  if (CONTROLS.small_icon) DestroyIcon(CONTROLS.small_icon);
  if (CONTROLS.big_icon) DestroyIcon(CONTROLS.big_icon);
  CONTROLS.small_icon = small_icon;
  CONTROLS.big_icon = big_icon;
  CONTROLS.icon_state = state;
}

// UTF-8 text as Windows' UTF-16, the way the platform layer turns paths.
std::wstring widen(const std::string& text) { return platform::utf8_to_path(text).native(); }

HFONT create_font(int point_size, bool bold, UINT dpi) {
  return CreateFontW(-MulDiv(point_size, static_cast<int>(dpi), 72), 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE,
                     FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                     DEFAULT_PITCH | FF_DONTCARE, widen(WINDOW_FONT).c_str());
}

// The size `text` takes in `font`, line breaks included.
SIZE text_size(HWND window, HFONT font, const std::wstring& text) {
  HDC dc = GetDC(window);
  HGDIOBJ old = SelectObject(dc, font);
  RECT box{0, 0, 0, 0};
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &box, DT_CALCRECT | DT_NOPREFIX);
  SelectObject(dc, old);
  ReleaseDC(window, dc);
  return {box.right - box.left, box.bottom - box.top};
}

std::wstring window_text(HWND control) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(control)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(control, text.data(), static_cast<int>(text.size()))));
  return text;
}

void apply_texts() {
  const WindowTexts texts = window_texts();
  SetWindowTextW(CONTROLS.title, widen(texts.title).c_str());
  SetWindowTextW(CONTROLS.info, widen(texts.info).c_str());
  SetWindowTextW(CONTROLS.resume, widen(window_second_button_text()).c_str());
  ShowWindow(CONTROLS.resume, window_resume_shown() ? SW_SHOWNA : SW_HIDE);
}

// Fonts, control places and the window's size for `dpi`: the frame's margin
// around the stack of title, info and button, each centred, the stack at the
// top as the layout's stretch below the button keeps it.
void lay_out(HWND window, UINT dpi) {
  const auto scaled = [dpi](int pixels) { return MulDiv(pixels, static_cast<int>(dpi), BASE_DPI); };
  HFONT title_font = create_font(TITLE_POINT_SIZE, true, dpi);
  HFONT info_font = create_font(INFO_POINT_SIZE, false, dpi);
  SendMessageW(CONTROLS.title, WM_SETFONT, reinterpret_cast<WPARAM>(title_font), FALSE);
  SendMessageW(CONTROLS.info, WM_SETFONT, reinterpret_cast<WPARAM>(info_font), FALSE);
  SendMessageW(CONTROLS.button, WM_SETFONT, reinterpret_cast<WPARAM>(info_font), FALSE);
  SendMessageW(CONTROLS.resume, WM_SETFONT, reinterpret_cast<WPARAM>(info_font), FALSE);
  if (CONTROLS.title_font) DeleteObject(CONTROLS.title_font);
  if (CONTROLS.info_font) DeleteObject(CONTROLS.info_font);
  CONTROLS.title_font = title_font;
  CONTROLS.info_font = info_font;

  const int width = scaled(WINDOW_WIDTH);
  const int height = scaled(WINDOW_HEIGHT);
  const int margin = scaled(FRAME_MARGIN);
  const int inner = width - 2 * margin;
  int top = margin;
  const SIZE title = text_size(window, title_font, window_text(CONTROLS.title));
  MoveWindow(CONTROLS.title, margin, top, inner, title.cy, FALSE);
  top += title.cy + scaled(TITLE_SPACE_BELOW);
  const SIZE info = text_size(window, info_font, window_text(CONTROLS.info));
  MoveWindow(CONTROLS.info, margin, top, inner, info.cy, FALSE);
  top += info.cy + scaled(INFO_SPACE_BELOW);
  // Measured in the buttons' own font; Resume, when shown, left of the stop
  // button, the two centred as a pair.
  const SIZE button = text_size(window, info_font, std::wstring(STOP_BUTTON_CHARACTERS, L'0'));
  const bool resume_shown = (GetWindowLongW(CONTROLS.resume, GWL_STYLE) & WS_VISIBLE) != 0;
  const int resume_width =
      resume_shown ? static_cast<int>(text_size(window, info_font, std::wstring(RESUME_BUTTON_CHARACTERS, L'0')).cx)
                   : 0;
  const int spacing = resume_shown ? scaled(BUTTON_SPACING) : 0;
  const int button_width = std::min(inner - resume_width - spacing, static_cast<int>(button.cx));
  const int left = margin + (inner - resume_width - spacing - button_width) / 2;
  MoveWindow(CONTROLS.resume, left, top, resume_width, scaled(BUTTON_HEIGHT), FALSE);
  MoveWindow(CONTROLS.button, left + resume_width + spacing, top, button_width, scaled(BUTTON_HEIGHT), FALSE);

  RECT frame{0, 0, width, height};
  AdjustWindowRectExForDpi(&frame, WINDOW_STYLE, FALSE, 0, dpi);
  SetWindowPos(window, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  InvalidateRect(window, nullptr, TRUE);
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COMMAND:
      if (LOWORD(wparam) == STOP_BUTTON_ID && HIWORD(wparam) == BN_CLICKED) on_stop();
      if (LOWORD(wparam) == RESUME_BUTTON_ID && HIWORD(wparam) == BN_CLICKED) on_resume();
      return 0;
    case WM_CLOSE:
      on_stop();
      return 0;
    // Windows asks whether the session may end: yes, but nothing changes
    // yet, since another program may still refuse and the user cancel.
    case WM_QUERYENDSESSION:
      return TRUE;
    // The session really ends, and Windows may end the process as soon as
    // this returns: the agent stops here and waits, boundedly, for the
    // monitoring task to finish the clip it records.
    case WM_ENDSESSION:
      if (wparam) on_session_end();
      return 0;
    case REFRESH_MESSAGE:
      apply_texts();
      show_state_icon(window);
      lay_out(window, GetDpiForWindow(window));
      return 0;
    case STOP_MESSAGE:
      on_stop();
      return 0;
    case DESTROY_MESSAGE:
      DestroyWindow(window);
      return 0;
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window, nullptr, suggested->left, suggested->top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      lay_out(window, HIWORD(wparam));
      return 0;
    }
    case WM_CTLCOLORSTATIC:
      // The labels on the window's own background.
      SetBkMode(reinterpret_cast<HDC>(wparam), TRANSPARENT);
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    case WM_DESTROY:
      WINDOW = nullptr;
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

HWND build_window() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  window_class.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
  window_class.lpszClassName = WINDOW_CLASS;
  // The program's own icon in the title bar, on the taskbar and in Alt+Tab;
  // none (Windows' default) where the program has no icon resource.
  window_class.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(PROGRAM_ICON_ID), IMAGE_ICON,
                                                     GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON),
                                                     LR_DEFAULTCOLOR | LR_SHARED));
  window_class.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(PROGRAM_ICON_ID), IMAGE_ICON,
                                                       GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                                                       LR_DEFAULTCOLOR | LR_SHARED));
  RegisterClassExW(&window_class);

  HWND window = CreateWindowExW(0, WINDOW_CLASS, widen(WINDOW_TITLE).c_str(), WINDOW_STYLE, CW_USEDEFAULT,
                                CW_USEDEFAULT, WINDOW_WIDTH, WINDOW_HEIGHT, nullptr, nullptr, instance, nullptr);
  if (!window) return nullptr;
  const DWORD label_style = WS_CHILD | WS_VISIBLE | SS_CENTER | SS_NOPREFIX;
  CONTROLS.title = CreateWindowExW(0, L"STATIC", L"", label_style, 0, 0, 0, 0, window, nullptr, instance, nullptr);
  CONTROLS.info = CreateWindowExW(0, L"STATIC", L"", label_style, 0, 0, 0, 0, window, nullptr, instance, nullptr);
  CONTROLS.button = CreateWindowExW(0, L"BUTTON", widen(STOP_BUTTON_TEXT).c_str(),
                                    WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 0, 0, 0, window,
                                    reinterpret_cast<HMENU>(static_cast<INT_PTR>(STOP_BUTTON_ID)), instance, nullptr);
  // Made after the stop button, which stays the window's first button.
  CONTROLS.resume =
      CreateWindowExW(0, L"BUTTON", widen(RESUME_BUTTON_TEXT).c_str(), WS_CHILD | WS_TABSTOP, 0, 0, 0, 0, window,
                      reinterpret_cast<HMENU>(static_cast<INT_PTR>(RESUME_BUTTON_ID)), instance, nullptr);
  apply_texts();
  show_state_icon(window);
  lay_out(window, GetDpiForWindow(window));
  return window;
}

// Posts `message` to the window, or to the GUI thread while there is none.
void post_to_gui(UINT message) {
  if (HWND window = WINDOW.load(); window && PostMessageW(window, message, 0, 0)) return;
  if (GUI_THREAD) PostThreadMessageW(GUI_THREAD, message, 0, 0);
}

}  // namespace

void init() {
  GUI_THREAD = GetCurrentThreadId();
  // Gives this thread its message queue now, so that requests posted before
  // the window exists wait in it.
  MSG message;
  PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
}

void run_window() {
  HWND window = build_window();
  if (!window) return;
  WINDOW = window;
  ShowWindow(window, SW_SHOWNORMAL);
  UpdateWindow(window);

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (!message.hwnd) {
      // Posted to the thread before the window existed.
      if (message.message == REFRESH_MESSAGE && WINDOW.load()) {
        apply_texts();
        show_state_icon(window);
        lay_out(window, GetDpiForWindow(window));
      }
      if (message.message == STOP_MESSAGE) on_stop();
      continue;
    }
    if (IsDialogMessageW(window, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  if (CONTROLS.title_font) DeleteObject(CONTROLS.title_font);
  if (CONTROLS.info_font) DeleteObject(CONTROLS.info_font);
  if (CONTROLS.small_icon) DestroyIcon(CONTROLS.small_icon);
  if (CONTROLS.big_icon) DestroyIcon(CONTROLS.big_icon);
  CONTROLS = {};
}

void refresh_texts() { post_to_gui(REFRESH_MESSAGE); }

void post_stop() { post_to_gui(STOP_MESSAGE); }

void destroy_window() {
  if (HWND window = WINDOW.load()) DestroyWindow(window);
}

void post_destroy() { post_to_gui(DESTROY_MESSAGE); }

}  // namespace orvanta::window_gui
