// The tray's Win32 side in wine's notification area: the icon goes in and
// out, a picked row reaches its own handler with its row, the tick runs, and
// the icon comes back when Explorer announces a new taskbar.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "icon_image.h"
#include "notification_area.h"
#include "tray_gui.h"
#include "tray_menu.h"

using namespace orvanta_tray;

namespace {

std::vector<std::string> PICKED;

void record(TrayIcon&, const MenuItem& item) { PICKED.push_back(item.text); }
void record_and_end(TrayIcon&, const MenuItem& item) {
  PICKED.push_back(item.text);
  end_event_loop(7);
}

void set_up() {
  static int argc = 1;
  static char name[] = "test_windows_tray";
  static char* argv[] = {name, nullptr};
  set_up_gui(argc, argv);
}

// The icon's hidden window, this process's own.
HWND icon_window() {
  for (HWND window = nullptr; (window = FindWindowExW(nullptr, window, L"OrvantaTrayWindow", L"Orvanta"));) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid == GetCurrentProcessId()) return window;
  }
  return nullptr;
}

}  // namespace

TEST(WindowsTray, PickedRowsReachTheirHandlersAndTheIconGoesInAndOut) {
  set_up();
  ASSERT_TRUE(wait_for_notification_area(std::chrono::seconds(30)));
  PICKED.clear();
  const std::vector<MenuItem> menu = {{"First", record}, {"", nullptr, true}, {"Last", record_and_end}};
  TrayIcon* icon = show_tray_icon(create_icon_image(true), "Orvanta", menu);
  const HWND window = icon_window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(orvanta_test::icon_in_notification_area(window));

  // Command ids are 1 + the row's place; the separator's id picks nothing.
  PostMessageW(window, WM_COMMAND, 1, 0);
  PostMessageW(window, WM_COMMAND, 2, 0);
  PostMessageW(window, WM_COMMAND, 3, 0);
  EXPECT_EQ(run_event_loop(), 7);
  EXPECT_EQ(PICKED, (std::vector<std::string>{"First", "Last"}));

  set_tray_icon_image(*icon, create_icon_image(false));
  EXPECT_TRUE(orvanta_test::icon_in_notification_area(window));

  // Explorer restarted: its new taskbar has no icons until they are added again.
  NOTIFYICONDATAW gone{};
  gone.cbSize = sizeof(gone);
  gone.hWnd = window;
  gone.uID = 1;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &gone));
  SendMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(orvanta_test::icon_in_notification_area(window));

  hide_tray_icon(*icon);
  EXPECT_FALSE(orvanta_test::icon_in_notification_area(window));
  SendMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_FALSE(orvanta_test::icon_in_notification_area(window)) << "a hidden icon came back";
  remove_tray_icon(icon);
  EXPECT_EQ(icon_window(), nullptr);
}

TEST(WindowsTray, TickRunsUntilTheLoopEnds) {
  set_up();
  TrayIcon* icon = show_tray_icon(create_icon_image(true), "Orvanta", {{"Only", record}});
  static int ticks = 0;
  ticks = 0;
  start_tick(*icon, std::chrono::milliseconds(10), [](TrayIcon&) {
    if (++ticks == 3) end_event_loop(0);
  });
  EXPECT_EQ(run_event_loop(), 0);
  EXPECT_EQ(ticks, 3);
  remove_tray_icon(icon);
}
