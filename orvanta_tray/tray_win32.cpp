// The tray icon on Win32: Shell_NotifyIconW with a hidden window of its own
// that takes the icon's mouse messages, the menu's commands and the tick's
// timer; its tooltip and balloons go to the shell the same way. The icon is
// made from the RGBA image as a 32-bit DIB with alpha.
//
// The window is a hidden top-level window rather than a message-only one:
// only top-level windows hear Explorer's "TaskbarCreated" broadcast, on which
// the icon is added again after Explorer has restarted. A menu row's command
// id is 1 + its place in the menu, and a submenu's row's 100 * (1 + its
// row's place) + 1 + its own place, so the rows can also be picked by posting
// WM_COMMAND to the window (class "OrvantaTrayWindow", title "Orvanta").
//
// While the menu is open, the icon has no tooltip: wine draws it over the
// menu. The tooltip comes back once the menu has closed.
#include <atomic>
#include <cwchar>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "settings_window_win32.h"
#include "tray_gui.h"
#include "tray_menu.h"
#include "tray_win32.h"

namespace orvanta_tray {

namespace {

constexpr wchar_t WINDOW_CLASS[] = L"OrvantaTrayWindow";
constexpr UINT ICON_MESSAGE = WM_APP + 1;
constexpr UINT_PTR TICK_TIMER = 1;
constexpr UINT ICON_ID = 1;
// A submenu's rows have command ids of their own above its row's: 100 per row.
constexpr std::size_t SUBMENU_COMMANDS = 100;

// A message-only window of the GUI thread takes the calls other threads hand
// over: a message posted to a window is handled also inside a box's own loop,
// where a message posted to the thread alone would be lost.
constexpr wchar_t CALL_WINDOW_CLASS[] = L"OrvantaTrayCalls";
constexpr UINT CALL_MESSAGE = WM_APP + 2;
std::atomic<HWND> CALL_WINDOW{nullptr};

UINT TASKBAR_CREATED = 0;

// How long a balloon asks to stay up (Windows 10 and 11 decide for themselves).
constexpr UINT BALLOON_SHOWN_FOR_MS = 15000;

// UTF-8 text as Windows' UTF-16, the way the platform layer turns paths.
std::wstring widen(const std::string& text) { return platform::utf8_to_path(text).native(); }

// An icon from straight RGBA rows: a top-down 32-bit BGRA colour bitmap,
// whose alpha Windows uses as the icon's transparency, and an empty mask.
HICON create_icon(const IconImage& image) {
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof(header);
  header.bV5Width = image.width;
  header.bV5Height = -image.height;
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP colour =
      CreateDIBSection(screen, reinterpret_cast<const BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!colour) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    out[i + 0] = image.rgba[i + 2];
    out[i + 1] = image.rgba[i + 1];
    out[i + 2] = image.rgba[i + 0];
    out[i + 3] = image.rgba[i + 3];
  }
  HBITMAP mask = CreateBitmap(image.width, image.height, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = colour;
  HICON icon = CreateIconIndirect(&info);
  DeleteObject(mask);
  DeleteObject(colour);
  return icon;
}

std::string last_error_text() {
  const DWORD code = GetLastError();
  wchar_t* buffer = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring wide = length ? std::wstring(buffer, length) : std::wstring();
  if (buffer) LocalFree(buffer);
  while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L'.')) wide.pop_back();
  std::string text(static_cast<std::size_t>(WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                                                nullptr, 0, nullptr, nullptr)),
                   '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(),
                      static_cast<int>(text.size()), nullptr, nullptr);
  return "error " + std::to_string(code) + (text.empty() ? "" : ": " + text);
}

// Puts the icon into the notification area; a refusal is shown in the
// "Orvanta tray error" box. The icon is tried again when Explorer restarts.
void add_icon(TrayIcon& icon) {
  if (Shell_NotifyIconW(NIM_ADD, &icon.data)) {
    icon.shown = true;
    return;
  }
  const std::string error = last_error_text();
  if (const ErrorBox error_box = icon.tray->desktop.error_box) {
    error_box("Orvanta tray error",
              "Orvanta could not put its icon in the notification area (" + error +
                  ").\n\nIt tries again when the taskbar restarts; \"Exit Orvanta\" is then in the icon's menu.");
  }
}

// Hands the icon's tooltip to the shell: its own, or none while the menu is open.
void update_tooltip(TrayIcon& icon) {
  const std::wstring& shown = icon.menu_open ? std::wstring() : icon.tooltip;
  wcsncpy(icon.data.szTip, shown.c_str(), std::size(icon.data.szTip) - 1);
  icon.data.szTip[std::size(icon.data.szTip) - 1] = L'\0';
  if (icon.shown) Shell_NotifyIconW(NIM_MODIFY, &icon.data);
}

void show_menu(TrayIcon& icon) {
  POINT pointer;
  GetCursorPos(&pointer);
  icon.menu_open = true;
  update_tooltip(icon);
  // The menu closes on a click elsewhere only when its window is in front.
  SetForegroundWindow(icon.window);
  TrackPopupMenu(icon.menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, pointer.x, pointer.y, 0, icon.window, nullptr);
  PostMessageW(icon.window, WM_NULL, 0, 0);
  icon.menu_open = false;
  update_tooltip(icon);
}

// The row a command id stands for, in the menu or in a row's submenu; none
// for an id of no row.
const MenuItem* row_of_command(const TrayIcon& icon, std::size_t command) {
  if (command >= 1 && command <= icon.rows.size()) return &icon.rows[command - 1];
  const std::size_t row = command / SUBMENU_COMMANDS;
  const std::size_t entry = command % SUBMENU_COMMANDS;
  if (row < 1 || row > icon.rows.size() || entry < 1) return nullptr;
  const std::vector<MenuItem>& submenu = icon.rows[row - 1].submenu;
  return entry <= submenu.size() ? &submenu[entry - 1] : nullptr;
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* icon = reinterpret_cast<TrayIcon*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!icon) return DefWindowProcW(window, message, wparam, lparam);
  if (message == TASKBAR_CREATED && TASKBAR_CREATED != 0) {
    if (!icon->hidden) add_icon(*icon);
    return 0;
  }
  switch (message) {
    case ICON_MESSAGE:
      if (lparam == WM_RBUTTONUP || lparam == WM_LBUTTONUP) show_menu(*icon);
      return 0;
    case WM_COMMAND: {
      const MenuItem* item = HIWORD(wparam) == 0 ? row_of_command(*icon, LOWORD(wparam)) : nullptr;
      if (item && item->handler) item->handler(*icon, *item);
      return 0;
    }
    case WM_TIMER:
      if (wparam == TICK_TIMER && icon->tick) icon->tick(*icon);
      return 0;
    // Asked to close (as platform::request_stop and the installer ask a
    // program): the tray ends as "Exit Orvanta" does, at the next tick,
    // rather than losing its window and with it the icon's messages.
    case WM_CLOSE:
      request_exit(*icon->tray);
      return 0;
    // Windows asks whether the session may end: yes, but nothing changes
    // yet, since another program may still refuse and the user cancel.
    case WM_QUERYENDSESSION:
      return TRUE;
    // The session really ends, and Windows may end the process as soon as
    // this returns: the tray ends as "Exit Orvanta" does, here and now.
    case WM_ENDSESSION:
      if (wparam) end_tray_now(*icon);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

LRESULT CALLBACK call_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == CALL_MESSAGE) {
    const std::unique_ptr<std::function<void()>> call(reinterpret_cast<std::function<void()>*>(wparam));
    (*call)();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// Copies `text` into a fixed field of NOTIFYICONDATAW, cut to fit.
template <std::size_t size>
void copy_into(wchar_t (&field)[size], const std::string& text) {
  const std::wstring wide = widen(text);
  wcsncpy(field, wide.c_str(), size - 1);
  field[size - 1] = L'\0';
}

}  // namespace

void set_up_gui(int&, char**) {
  TASKBAR_CREATED = RegisterWindowMessageW(L"TaskbarCreated");
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = WINDOW_CLASS;
  RegisterClassExW(&window_class);
  if (CALL_WINDOW) return;
  WNDCLASSEXW call_class{};
  call_class.cbSize = sizeof(call_class);
  call_class.lpfnWndProc = call_window_procedure;
  call_class.hInstance = GetModuleHandleW(nullptr);
  call_class.lpszClassName = CALL_WINDOW_CLASS;
  RegisterClassExW(&call_class);
  CALL_WINDOW = CreateWindowExW(0, CALL_WINDOW_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
}

bool wait_for_notification_area(std::chrono::milliseconds wait, const std::function<bool()>& give_up) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (FindWindowW(L"Shell_TrayWnd", nullptr)) return true;
    if (std::chrono::steady_clock::now() >= deadline || (give_up && give_up())) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string missing_notification_area_text() {
  return "Orvanta could not find the taskbar's notification area, so it has nowhere to show its icon.\n\n"
         "Windows shows it while Explorer runs: sign out and back in, or start explorer.exe from "
         "Task Manager (File > Run new task).\n\nThen start Orvanta again.";
}

TrayIcon* show_tray_icon(Tray& tray, const IconImage& image, const std::string& tooltip,
                         const std::vector<MenuItem>& menu) {
  auto* icon = new TrayIcon;
  icon->tray = &tray;
  icon->rows = menu;
  const std::wstring name = widen(tooltip);
  icon->window = CreateWindowExW(0, WINDOW_CLASS, name.c_str(), WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
  SetWindowLongPtrW(icon->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(icon));

  icon->menu = CreatePopupMenu();
  for (std::size_t row = 0; row < menu.size(); ++row) {
    if (menu[row].separator) {
      AppendMenuW(icon->menu, MF_SEPARATOR, 0, nullptr);
    } else if (!menu[row].submenu.empty()) {
      // Destroyed with the menu that holds it.
      HMENU submenu = CreatePopupMenu();
      for (std::size_t entry = 0; entry < menu[row].submenu.size(); ++entry) {
        AppendMenuW(submenu, MF_STRING, (row + 1) * SUBMENU_COMMANDS + entry + 1,
                    widen(menu[row].submenu[entry].text).c_str());
      }
      AppendMenuW(icon->menu, MF_POPUP, reinterpret_cast<UINT_PTR>(submenu), widen(menu[row].text).c_str());
    } else {
      AppendMenuW(icon->menu, MF_STRING, row + 1, widen(menu[row].text).c_str());
    }
  }

  icon->image = create_icon(image);
  icon->data.cbSize = sizeof(icon->data);
  icon->data.hWnd = icon->window;
  icon->data.uID = ICON_ID;
  icon->data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  icon->data.uCallbackMessage = ICON_MESSAGE;
  icon->data.hIcon = icon->image;
  icon->tooltip = widen(tooltip);
  copy_into(icon->data.szTip, tooltip);
  add_icon(*icon);
  return icon;
}

Tray& tray_of(TrayIcon& icon) { return *icon.tray; }

void set_tray_tooltip(TrayIcon& icon, const std::string& tooltip) {
  icon.tooltip = widen(tooltip);
  update_tooltip(icon);
}

// By place, which a row with a submenu has too, where it has no command id.
void set_tray_menu_row_enabled(TrayIcon& icon, std::size_t row, bool enabled) {
  EnableMenuItem(icon.menu, static_cast<UINT>(row), MF_BYPOSITION | (enabled ? MF_ENABLED : MF_GRAYED));
}

void set_tray_menu_row_text(TrayIcon& icon, std::size_t row, const std::string& text) {
  // Only the string changes: the row keeps its state.
  std::wstring wide = widen(text);
  MENUITEMINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = MIIM_STRING;
  info.dwTypeData = wide.data();
  SetMenuItemInfoW(icon.menu, static_cast<UINT>(row + 1), FALSE, &info);
}

void show_tray_notification(TrayIcon& icon, const std::string& title, const std::string& text) {
  // A copy, so that the icon's own data never carries NIF_INFO: every later
  // change, and the icon added again after a taskbar restart, would show
  // the balloon again.
  NOTIFYICONDATAW balloon = icon.data;
  balloon.uFlags = NIF_INFO;
  copy_into(balloon.szInfoTitle, title);
  copy_into(balloon.szInfo, text);
  balloon.dwInfoFlags = NIIF_WARNING;
  balloon.uTimeout = BALLOON_SHOWN_FOR_MS;
  icon.balloon = balloon;
  ++icon.balloons;
  icon.balloon_taken = icon.shown && Shell_NotifyIconW(NIM_MODIFY, &balloon);
}

void set_tray_icon_image(TrayIcon& icon, const IconImage& image) {
  HICON previous = icon.image;
  icon.image = create_icon(image);
  icon.data.hIcon = icon.image;
  if (icon.shown) Shell_NotifyIconW(NIM_MODIFY, &icon.data);
  if (previous) DestroyIcon(previous);
}

void show_settings_window(TrayIcon&, const std::filesystem::path& agent_folder,
                          const std::filesystem::path& check_program, std::function<void(bool restart_needed)> saved) {
  open_settings_window(agent_folder, check_program, std::move(saved));
}

void hide_tray_icon(TrayIcon& icon) {
  if (icon.shown) Shell_NotifyIconW(NIM_DELETE, &icon.data);
  icon.shown = false;
  icon.hidden = true;
}

void remove_tray_icon(TrayIcon* icon) {
  if (!icon) return;
  hide_tray_icon(*icon);
  // The settings window is the icon's: it goes with it, unsaved.
  if (const HWND settings = settings_window()) DestroyWindow(settings);
  KillTimer(icon->window, TICK_TIMER);
  DestroyWindow(icon->window);
  DestroyMenu(icon->menu);
  if (icon->image) DestroyIcon(icon->image);
  delete icon;
}

void start_tick(TrayIcon& icon, std::chrono::milliseconds interval, void (*tick)(TrayIcon& icon)) {
  icon.tick = tick;
  SetTimer(icon.window, TICK_TIMER, static_cast<UINT>(interval.count()), nullptr);
}

// The call goes as a copy on the heap, which the GUI thread frees once it has
// made it; one that cannot be posted is freed here.
void call_on_gui_thread(std::function<void()> call) {
  const HWND window = CALL_WINDOW;
  if (!window) return;
  auto posted = std::make_unique<std::function<void()>>(std::move(call));
  if (PostMessageW(window, CALL_MESSAGE, reinterpret_cast<WPARAM>(posted.get()), 0)) posted.release();
}

int run_event_loop() {
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (settings_window_takes_message(message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return static_cast<int>(message.wParam);
}

void end_event_loop(int status) { PostQuitMessage(status); }

}  // namespace orvanta_tray
