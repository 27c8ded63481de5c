// The agent's window on Win32, read and driven through the Win32 API from a
// second thread as another program would: its look at the window's DPI, its
// icon, and each way it stops, an end of the session that does not come
// included.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "health.h"
#include "log.h"
#include "test_support.h"
#include "window.h"
#include "window_gui.h"

using namespace orvanta;
using orvanta_test::LogCapture;

namespace {

struct Children {
  HWND title = nullptr;
  HWND info = nullptr;
  HWND button = nullptr;
};

Children children_of(HWND window) {
  Children children;
  children.title = FindWindowExW(window, nullptr, L"STATIC", nullptr);
  children.info = FindWindowExW(window, children.title, L"STATIC", nullptr);
  children.button = FindWindowExW(window, nullptr, L"BUTTON", nullptr);
  return children;
}

std::wstring text_of(HWND control) {
  wchar_t text[256] = L"";
  GetWindowTextW(control, text, 256);
  return text;
}

LOGFONTW font_of(HWND control) {
  LOGFONTW font{};
  GetObjectW(reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)), sizeof(font), &font);
  return font;
}

RECT rect_in(HWND window, HWND control) {
  RECT rect;
  GetWindowRect(control, &rect);
  MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

// This process's window: other test processes may show theirs at the same time.
HWND agent_window() {
  for (HWND window = nullptr; (window = FindWindowExW(nullptr, window, L"OrvantaMonitoringWindow", nullptr));) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid == GetCurrentProcessId()) return window;
  }
  return nullptr;
}

// Runs `act` on a thread of its own once the window is shown, as a program
// beside the agent would; joined when the window's run is over.
class WhenShown {
 public:
  explicit WhenShown(std::function<void(HWND)> act)
      : thread_([act = std::move(act)] {
          HWND window = nullptr;
          while (!(window = agent_window()) || !IsWindowVisible(window))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          act(window);
        }) {}
  ~WhenShown() { thread_.join(); }

 private:
  std::thread thread_;
};

// Where the not-monitoring texts say the log is.
const std::filesystem::path LOG_PATH = "C:\\Orvanta\\orvanta_agent.log";

TaskEnd quick_task(StopEvent& stop) {
  stop.wait();
  log("Orvanta", "Agent stopped.");
  return std::nullopt;
}

void click(HWND window, HWND button) {
  PostMessageW(window, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(button), BN_CLICKED), reinterpret_cast<LPARAM>(button));
}

}  // namespace

TEST(WindowsWindow, ShowsTitleTextsAndAFixedSizeAtItsDpi) {
  window_gui::init();
  LogCapture log;
  Health health;
  WhenShown shown([](HWND window) {
    const int dpi = static_cast<int>(GetDpiForWindow(window));
    const auto scaled = [dpi](int pixels) { return MulDiv(pixels, dpi, 96); };
    RECT client;
    GetClientRect(window, &client);
    EXPECT_EQ(client.right, scaled(280));
    EXPECT_EQ(client.bottom, scaled(120));
    const LONG style = GetWindowLongW(window, GWL_STYLE);
    EXPECT_FALSE(style & WS_THICKFRAME) << "resizable";
    EXPECT_FALSE(style & WS_MAXIMIZEBOX);
    // The program's icon (this test program carries the programs' resources)
    // in the title bar, on the taskbar and in Alt+Tab, at the sizes shown there.
    for (const auto& [which, size] : {std::pair{GCLP_HICON, SM_CXICON}, std::pair{GCLP_HICONSM, SM_CXSMICON}}) {
      ICONINFO info{};
      ASSERT_TRUE(GetIconInfo(reinterpret_cast<HICON>(GetClassLongPtrW(window, which)), &info));
      BITMAP colour{};
      GetObjectW(info.hbmColor, sizeof colour, &colour);
      EXPECT_EQ(colour.bmWidth, GetSystemMetrics(size));
      DeleteObject(info.hbmColor);
      DeleteObject(info.hbmMask);
    }

    const Children children = children_of(window);
    ASSERT_TRUE(children.title && children.info && children.button);
    EXPECT_EQ(text_of(children.title), L"Orvanta is running");
    EXPECT_EQ(text_of(children.info), L"Close this window or click the button\nbelow to stop monitoring.");
    EXPECT_EQ(text_of(children.button), L"Stop Orvanta");
    const LOGFONTW title_font = font_of(children.title);
    const LOGFONTW info_font = font_of(children.info);
    EXPECT_STREQ(title_font.lfFaceName, L"Segoe UI");
    EXPECT_EQ(title_font.lfHeight, -MulDiv(11, dpi, 72));
    EXPECT_EQ(title_font.lfWeight, FW_BOLD);
    EXPECT_STREQ(info_font.lfFaceName, L"Segoe UI");
    EXPECT_EQ(info_font.lfHeight, -MulDiv(9, dpi, 72));
    EXPECT_EQ(info_font.lfWeight, FW_NORMAL);

    // Twenty characters of the button's own font wide, centred; the three
    // stacked top to bottom inside the margin with the gaps between them.
    HDC dc = GetDC(children.button);
    SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(children.button, WM_GETFONT, 0, 0)));
    SIZE twenty;
    GetTextExtentPoint32W(dc, L"00000000000000000000", 20, &twenty);
    ReleaseDC(children.button, dc);
    const RECT title = rect_in(window, children.title);
    const RECT info = rect_in(window, children.info);
    const RECT button = rect_in(window, children.button);
    EXPECT_EQ(button.right - button.left, twenty.cx);
    EXPECT_LE(std::abs((button.left + button.right) - client.right), 1);
    EXPECT_EQ(title.top, scaled(10));
    EXPECT_EQ(info.top, title.bottom + scaled(4));
    EXPECT_EQ(button.top, info.bottom + scaled(10));
    EXPECT_LE(button.bottom, client.bottom - scaled(10));
    click(window, children.button);
  });
  EXPECT_TRUE(run_gui_with_agent(health, LOG_PATH, quick_task));
}

TEST(WindowsWindow, ButtonCloseAndSessionEndEachStopOnce) {
  window_gui::init();
  struct Way {
    const char* what;
    std::function<void(HWND)> stop;
    const char* said;
  };
  const Way ways[] = {
      {"button", [](HWND window) { click(window, children_of(window).button); }, "[Orvanta] Stop requested from GUI."},
      {"close box", [](HWND window) { PostMessageW(window, WM_CLOSE, 0, 0); }, "[Orvanta] Stop requested from GUI."},
      {"the session's end",
       [](HWND window) {
         EXPECT_TRUE(SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF));
         SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
       },
       "[Orvanta] Stop requested by the system."},
      {"another thread", [](HWND) { window_gui::post_stop(); }, "[Orvanta] Stop requested from GUI."},
      {"the system", [](HWND) { stop_by_system(); }, "[Orvanta] Stop requested by the system."},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    LogCapture log;
    Health health;
    {
      WhenShown shown(way.stop);
      EXPECT_TRUE(run_gui_with_agent(health, LOG_PATH, quick_task));
    }
    EXPECT_EQ(agent_window(), nullptr);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{way.said, "[Orvanta] Agent stopped."}));
  }
}

TEST(WindowsWindow, EndOfSessionThatIsCancelledChangesNothing) {
  window_gui::init();
  LogCapture log;
  Health health;
  {
    WhenShown shown([&log](HWND window) {
      // Windows asks, another program refuses, and Windows says it goes on.
      EXPECT_TRUE(SendMessageW(window, WM_QUERYENDSESSION, 0, 0));
      SendMessageW(window, WM_ENDSESSION, FALSE, 0);
      EXPECT_TRUE(IsWindowVisible(window));
      EXPECT_TRUE(log.lines().empty()) << "stopped by an end of session that did not come";
      PostMessageW(window, WM_CLOSE, 0, 0);
    });
    EXPECT_TRUE(run_gui_with_agent(health, LOG_PATH, quick_task));
  }
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[Orvanta] Stop requested from GUI.", "[Orvanta] Agent stopped."}));
}

TEST(WindowsWindow, SaysWhatTheHealthSaysAndStaysUntilClosed) {
  window_gui::init();
  LogCapture log;
  Health health;
  auto told = std::make_shared<std::promise<void>>();
  std::shared_future<void> camera_missing = told->get_future().share();
  WhenShown shown([camera_missing](HWND window) {
    camera_missing.wait();
    // The new texts reach the window through its queue: wait until shown.
    const Children children = children_of(window);
    while (text_of(children.title) != L"Orvanta is not monitoring")
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(IsWindowVisible(window));
    EXPECT_EQ(text_of(children.info), L"Cannot open camera 9, trying again.\nLog: C:\\Orvanta\\orvanta_agent.log");
    EXPECT_EQ(text_of(children.button), L"Stop Orvanta");
    // Laid out again for the new texts: still stacked inside the window.
    RECT client;
    GetClientRect(window, &client);
    EXPECT_LT(rect_in(window, children.info).bottom, rect_in(window, children.button).top);
    EXPECT_LE(rect_in(window, children.button).bottom, client.bottom);
    PostMessageW(window, WM_CLOSE, 0, 0);
  });
  EXPECT_TRUE(run_gui_with_agent(health, LOG_PATH, [told, &health](StopEvent& stop) -> TaskEnd {
    orvanta::log("Orvanta", "ERROR: Cannot open camera index 9");
    health.set_camera_index(9);
    health.camera_not_opened();
    told->set_value();
    stop.wait();
    return std::nullopt;
  }));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[Orvanta] ERROR: Cannot open camera index 9",
                                                   "[Orvanta] Stop requested from GUI."}));
}

// A user's pause: the window says so, and its Resume button, left of the
// stop button, ends the pause; the title bar's icon is the state's.
TEST(WindowsWindow, PauseSaysSoAndItsResumeButtonEndsIt) {
  window_gui::init();
  LogCapture log;
  Health health;
  std::atomic<int> resumed{0};
  set_resume_handler([&] {
    ++resumed;
    health.pause_ended();
  });
  health.paused(PauseReason::user, std::nullopt);
  {
    WhenShown shown([&](HWND window) {
      const Children children = children_of(window);
      HWND resume = FindWindowExW(window, children.button, L"BUTTON", nullptr);
      ASSERT_TRUE(resume);
      EXPECT_TRUE(orvanta_test::wait_until([&] { return IsWindowVisible(resume) != FALSE; }));
      EXPECT_EQ(text_of(children.title), L"Orvanta is paused");
      EXPECT_EQ(text_of(children.info), L"It stays paused until you click Resume,\nalso after a restart.");
      EXPECT_EQ(text_of(resume), L"Resume");
      const RECT resume_rect = rect_in(window, resume);
      const RECT stop_rect = rect_in(window, children.button);
      EXPECT_LT(resume_rect.right, stop_rect.left);
      EXPECT_EQ(resume_rect.top, stop_rect.top);
      const auto paused_icon = SendMessageW(window, WM_GETICON, ICON_SMALL, 0);
      EXPECT_NE(paused_icon, 0);

      click(window, resume);
      EXPECT_TRUE(orvanta_test::wait_until([&] { return text_of(children.title) == L"Orvanta is running"; }));
      EXPECT_TRUE(orvanta_test::wait_until([&] { return !IsWindowVisible(resume); }));
      EXPECT_NE(SendMessageW(window, WM_GETICON, ICON_SMALL, 0), paused_icon) << "the icon follows the state";
      click(window, children.button);
    });
    EXPECT_TRUE(run_gui_with_agent(health, LOG_PATH, quick_task));
  }
  set_resume_handler({});
  EXPECT_EQ(resumed.load(), 1);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[Orvanta] Resume requested from GUI.",
                                                   "[Orvanta] Stop requested from GUI.", "[Orvanta] Agent stopped."}));
}
