// The tray's Win32 side in wine's notification area: the icon goes in and
// out, a picked row reaches its own handler with its row, the tick runs, and
// the icon comes back when Explorer announces a new taskbar. With the fake
// agent writing the status file: the icon's image, its tooltip and the
// balloons handed to the shell for each state, once per problem; the greyed
// rows; "Stop Orvanta" returning at once; "Open log" and "Open settings"; and
// the tray's run leaving no lock file once "Exit Orvanta" is picked.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "icon_image.h"
#include "notification_area.h"
#include "orvanta_names.h"
#include "platform.h"
#include "process_control.h"
#include "requests.h"
#include "test_support.h"
#include "test_tray_fake_agent.h"
#include "tray_gui.h"
#include "tray_menu.h"
#include "tray_program.h"
#include "tray_win32.h"

using namespace orvanta_tray;
namespace fs = std::filesystem;
using orvanta_test::wait_until;

namespace {

// Texts of the picked rows in the order of picking, filled by record and record_and_end. It
// outlives a test, so a test that compares it clears it first.
std::vector<std::string> PICKED;

void record(TrayIcon&, const MenuItem& item) { PICKED.push_back(item.text); }
// The 7 comes back from run_event_loop, which tells an end by this row from an end for another
// reason.
void record_and_end(TrayIcon&, const MenuItem& item) {
  PICKED.push_back(item.text);
  end_event_loop(7);
}

void set_up() {
  // Static, so that the count and the array stay valid after this function returns, whatever the
  // GUI keeps of them; the array ends in a null as main's does.
  static int argc = 1;
  static char name[] = "test_windows_tray";
  static char* argv[] = {name, nullptr};
  set_up_gui(argc, argv);
}

// A command id of the tray's menu: 1 + the row's place in it; a row of the
// "Pause" submenu's: 100 * (1 + the place of "Pause") + 1 + its own place.
constexpr WPARAM MENU_START = 1;
constexpr WPARAM MENU_STOP = 2;
// Counted from 0, unlike the ids, because a row that opens a submenu is looked up by position. The
// ids of its rows follow from it: the first is 100 * (1 + 2) + 1 + 0 = 301.
constexpr UINT MENU_PAUSE_PLACE = 2;
constexpr WPARAM MENU_RESUME = 4;
constexpr WPARAM MENU_OPEN_LOG = 8;
constexpr WPARAM MENU_OPEN_SETTINGS = 10;
constexpr WPARAM MENU_EXIT = 11;
constexpr WPARAM MENU_PAUSE_SHORT = 301;
constexpr WPARAM MENU_PAUSE_LONG = 302;
constexpr WPARAM MENU_PAUSE_UNTIL_RESUMED = 303;

using Box = std::pair<std::string, std::string>;
// Taken by both record_box and shown_boxes, so that a box reported on another thread cannot change
// the list while the test reads it.
std::mutex BOXES_LOCK;
std::vector<Box> BOXES;
std::vector<fs::path> OPENED;

void record_box(const std::string& title, const std::string& text) {
  std::lock_guard<std::mutex> lock(BOXES_LOCK);
  BOXES.emplace_back(title, text);
}

// Gives a copy made under the lock; the caller compares it without holding the lock.
std::vector<Box> shown_boxes() {
  std::lock_guard<std::mutex> lock(BOXES_LOCK);
  return BOXES;
}

// Notes the path and opens nothing on the desktop. The callback is left uncalled.
void record_opened(const fs::path& path, std::function<void(const std::string&)>) { OPENED.push_back(path); }

// Handles this thread's messages while waiting for `condition`.
template <typename Condition>
bool pump_until(Condition condition) {
  // The queue is emptied before the condition is looked at, so the condition sees the effect of
  // what was already posted. A condition that is true at once therefore still gives one full round
  // of messages, which pick_on relies on.
  return wait_until([&] {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    return condition();
  });
}

struct Rgba {
  int r, g, b, a;
  // Alpha counts too, so a transparent pixel never equals an opaque one of the same colour.
  bool operator==(const Rgba&) const = default;
};

// A pixel of an icon's colour bitmap, as Windows holds it.
Rgba icon_pixel(HICON icon, int x, int y) {
  ICONINFO info{};
  // An icon that cannot be read gives 0, 0, 0, 0, which equals none of the opaque colours the
  // tests expect, so the comparison fails there.
  if (!GetIconInfo(icon, &info)) return {};
  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof(format.bmiHeader);
  format.bmiHeader.biWidth = ICON_SIZE;
  // A negative height asks for the rows from the top down; with a positive one y would count from
  // the bottom.
  format.bmiHeader.biHeight = -ICON_SIZE;
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 32;
  format.bmiHeader.biCompression = BI_RGB;
  std::vector<std::uint8_t> bgra(ICON_SIZE * ICON_SIZE * 4);
  HDC screen = GetDC(nullptr);
  GetDIBits(screen, info.hbmColor, 0, ICON_SIZE, bgra.data(), &format, DIB_RGB_COLORS);
  ReleaseDC(nullptr, screen);
  // GetIconInfo makes both bitmaps for the caller, who has to delete them; the icon itself stays
  // with the tray.
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  // Four bytes a pixel and no padding between rows: pixel (24, 40) begins at byte (40 * ICON_SIZE
  // + 24) * 4. The bytes are blue, green, red, alpha, so red is read from offset 2 and blue from
  // offset 0.
  const std::size_t at = (static_cast<std::size_t>(y) * ICON_SIZE + x) * 4;
  return {bgra[at + 2], bgra[at + 1], bgra[at + 0], bgra[at + 3]};
}

// The colour of the icon's disc, left of the mark the amber one has.
Rgba disc_colour(const TrayIcon& icon) { return icon_pixel(icon.image, 24, 40); }

// What the tests expect of the disc: green while monitoring, amber for a problem or a silent
// agent, grey when no agent runs, grey-blue during a pause.
const Rgba GREEN{0, 200, 0, 255};
const Rgba AMBER{255, 176, 0, 255};
const Rgba GREY{150, 150, 150, 255};
const Rgba GREY_BLUE{100, 128, 165, 255};

// Finds rows of submenus as well. For an id the menu does not have, GetMenuState gives -1, in
// which the grey bit is set too, so the ids above have to match the menu.
bool greyed(const TrayIcon& icon, WPARAM command) {
  return (GetMenuState(icon.menu, static_cast<UINT>(command), MF_BYCOMMAND) & MF_GRAYED) != 0;
}

// For a row with a submenu the answer also carries the number of the submenu's rows in its high
// byte, so the grey bit is masked out, not compared.
bool pause_greyed(const TrayIcon& icon) {
  return (GetMenuState(icon.menu, MENU_PAUSE_PLACE, MF_BYPOSITION) & MF_GRAYED) != 0;
}

// The clock of the trays that restart agents, set forward by the test.
std::chrono::steady_clock::time_point TEST_NOW = std::chrono::steady_clock::now();
// Stands still between the test's own steps: a wait of 5 s is over when the test adds 5 s, however
// slowly the test runs.
std::chrono::steady_clock::time_point test_clock() { return TEST_NOW; }

// What the shell was given as the tooltip while the menu was open.
std::string TOOLTIP_WITH_MENU_OPEN;
// A SetTimer callback is a plain function that can capture nothing, so the icon and the noted
// tooltip reach it through these variables.
TrayIcon* ICON_WITH_MENU = nullptr;

std::string narrow(const wchar_t* text) { return platform::path_to_utf8(fs::path(std::wstring(text))); }

// Put before the times in the statuses the tests write, so that they are times of today; the
// tooltips then name hour and minute alone, 10:42 for 10:42:07.
std::string local_date() {
  const std::tm now = platform::local_time(std::time(nullptr));
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &now);
  return text;
}

// The icon's hidden window, this process's own.
HWND icon_window() {
  // Each search goes on after the window found last, so trays of other processes with the same
  // class and title are passed over until this process's window turns up or none is left.
  for (HWND window = nullptr; (window = FindWindowExW(nullptr, window, L"OrvantaTrayWindow", L"Orvanta"));) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid == GetCurrentProcessId()) return window;
  }
  return nullptr;
}

}  // namespace

// Drives the icon's functions directly with a short menu of its own, not the tray's, so the MENU_
// ids above do not apply here.
TEST(WindowsTray, PickedRowsReachTheirHandlersAndTheIconGoesInAndOut) {
  set_up();
  ASSERT_TRUE(wait_for_notification_area(std::chrono::seconds(30)));
  PICKED.clear();
  orvanta_test::TempDir folder;
  Tray tray(folder.path(), Desktop{});
  // The separator takes a place like any row, which makes the id of "Last" 3 and not 2.
  const std::vector<MenuItem> menu = {{"First", record}, {"", nullptr, true}, {"Last", record_and_end}};
  TrayIcon* icon = show_tray_icon(tray, create_icon_image(true), "Orvanta", menu);
  // Compares addresses: the icon has to lead back to this very tray, not to a copy.
  EXPECT_EQ(&tray_of(*icon), &tray);
  const HWND window = icon_window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(orvanta_test::icon_in_notification_area(window));

  // Command ids are 1 + the row's place; the separator's id picks nothing.
  PostMessageW(window, WM_COMMAND, 1, 0);
  PostMessageW(window, WM_COMMAND, 2, 0);
  // Posted, not sent: the commands wait in the queue until run_event_loop takes them in this
  // order, so the row that ends the loop comes last.
  PostMessageW(window, WM_COMMAND, 3, 0);
  EXPECT_EQ(run_event_loop(), 7);
  EXPECT_EQ(PICKED, (std::vector<std::string>{"First", "Last"}));

  set_tray_icon_image(*icon, create_icon_image(false));
  EXPECT_TRUE(orvanta_test::icon_in_notification_area(window));

  // Explorer restarted: its new taskbar has no icons until they are added again.
  NOTIFYICONDATAW gone{};
  gone.cbSize = sizeof(gone);
  gone.hWnd = window;
  // The shell knows an icon by its window and this number, which has to be the one the tray uses.
  // Deleting an icon it does not know fails, so a mismatch stops the test at the next line.
  gone.uID = 1;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &gone));
  // The registered name gives the same message number that Explorer broadcasts. Sent to this
  // window alone, it leaves other programs undisturbed, and it has been handled when the call
  // returns.
  SendMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(orvanta_test::icon_in_notification_area(window));

  hide_tray_icon(*icon);
  EXPECT_FALSE(orvanta_test::icon_in_notification_area(window));
  SendMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_FALSE(orvanta_test::icon_in_notification_area(window)) << "a hidden icon came back";
  // The icon is not used from here on; its hidden window has to be gone as well, not just its
  // picture.
  remove_tray_icon(icon);
  EXPECT_EQ(icon_window(), nullptr);
}

TEST(WindowsTray, TickRunsUntilTheLoopEnds) {
  set_up();
  orvanta_test::TempDir folder;
  Tray tray(folder.path(), Desktop{});
  TrayIcon* icon = show_tray_icon(tray, create_icon_image(true), "Orvanta", {{"Only", record}});
  static int ticks = 0;
  // The initialiser of a static runs once per process, so a repeated run of this test needs the
  // count set back here.
  ticks = 0;
  start_tick(*icon, std::chrono::milliseconds(10), [](TrayIcon&) {
    if (++ticks == 3) end_event_loop(0);
  });
  EXPECT_EQ(run_event_loop(), 0);
  // A tick that still ran after the third had ended the loop would make this 4.
  EXPECT_EQ(ticks, 3);
  remove_tray_icon(icon);
}

// The tray's own icon and menu with the fake agent in a folder of their own.
class WindowsTrayAgent : public testing::Test {
 protected:
  void SetUp() override {
    set_up();
    ASSERT_TRUE(wait_for_notification_area(std::chrono::seconds(30)));
    // Both lists are shared by the whole process and would still hold what an earlier test left.
    BOXES.clear();
    OPENED.clear();
    tray_test::install_fake_agent(temp_.path(), AGENT_NAME);
    // The test's own session, never the one the other tests' trays share.
    tray_.session_dir = session_.path();
  }

  void TearDown() override {
    // Null in tests that let the tray make its own icon or keep one in a local variable.
    if (icon_) close_tray_icon(icon_);
    // The agent works in temp_, so it is stopped here, before the members and with them the folder
    // are destroyed.
    tray_.agent.stop_agent();
  }

  // Picks a row as the shell does: its command posted to the icon's window.
  void pick(WPARAM command) { pick_on(icon_, command); }
  void pick_on(TrayIcon* icon, WPARAM command) {
    // The command is in this thread's queue before the pump starts, so the row's handler has run
    // when this returns.
    PostMessageW(icon->window, WM_COMMAND, command, 0);
    pump_until([] { return true; });
  }

  // The id of the agent process the tray holds (running, or ended by
  // itself); 0 for none.
  long long held_agent_id() {
    // One reading for both uses, so that the kind and the id belong to the same moment.
    const AgentRun run = tray_.agent.agent_run();
    return run.kind == AgentRun::Kind::running || run.kind == AgentRun::Kind::ended ? run.pid : 0;
  }

  // Declared before tray_, which is built from its path and is destroyed before it.
  orvanta_test::TempDir temp_;
  orvanta_test::TempDir session_;
  // An agent that ends is told of in a balloon, however soon after its start.
  Tray tray_{temp_.path(), Desktop{record_box, nullptr, record_opened, nullptr}, std::chrono::milliseconds(0)};
  TrayIcon* icon_ = nullptr;
};

// Takes one tray through a chain of states, each step starting from what the one before left
// behind.
TEST_F(WindowsTrayAgent, IconTooltipAndBalloonsFollowTheStatusTheAgentWritesOncePerProblem) {
  icon_ = build_tray_icon(tray_);
  EXPECT_EQ(narrow(icon_->data.szTip), "Orvanta is not running");
  EXPECT_EQ(disc_colour(*icon_), GREY);
  EXPECT_FALSE(greyed(*icon_, MENU_START));
  EXPECT_TRUE(greyed(*icon_, MENU_STOP));

  pick(MENU_START);
  const long long id = held_agent_id();
  ASSERT_NE(id, 0);
  ASSERT_TRUE(tray_test::wait_for_report(temp_.path(), id).has_value());
  EXPECT_TRUE(greyed(*icon_, MENU_START));
  EXPECT_FALSE(greyed(*icon_, MENU_STOP));

  // 60 s old is past the 30 s that the expected balloon names, so the agent counts as hanging
  // although its status says monitoring.
  const std::string stale = std::to_string(static_cast<long long>(std::time(nullptr)) - 60);
  // Members of a JSON object without its braces, so that a step can append another, as the first
  // one does with updated_unix.
  const std::string monitoring =
      R"("state": "monitoring", "camera": "camera 0", "last_clip_sent": ")" + local_date() + R"( 10:42:07")";
  const std::string refused =
      R"("state": "attention", "problem": "upload_refused", "status": 401, "clips_waiting": 3, )"
      R"("message": "The service refused the last clip: 401 invalid key")";
  // The tooltip is expected to go on after its colon with a small "cannot", while the balloon
  // keeps the capital and gains a full stop.
  const std::string no_camera =
      R"("state": "not_monitoring", "problem": "no_camera", "message": "Cannot open camera index 0, trying again")";
  struct Step {
    const char* name;
    std::string status;  // empty: the agent ends by itself
    Rgba colour;
    std::string tooltip;
    std::string balloon_title;  // empty for none
    std::string balloon_text;
  };
  // The order matters. The refusal comes twice in a row to show that a lasting problem is told of
  // once, and the last balloon repeats the message of the status written just before the agent
  // ended.
  const Step steps[] = {
      {"first seen a minute old", monitoring + R"(, "updated_unix": )" + stale, AMBER, "Orvanta is not responding",
       "Orvanta is not responding", "The agent has not renewed its status for 30 s; it may hang."},
      {"renewed", monitoring, GREEN, "Orvanta: watching camera 0, last clip sent 10:42", "", ""},
      {"clips refused", refused, AMBER, "Orvanta: clips are not sent (401), 3 waiting", "Orvanta needs attention",
       "The service refused the last clip: 401 invalid key. 3 clips wait to be sent."},
      {"still refused", refused, AMBER, "Orvanta: clips are not sent (401), 3 waiting", "", ""},
      {"camera gone", no_camera, AMBER, "Orvanta is not monitoring: cannot open camera index 0, trying again",
       "Orvanta is not monitoring", "Cannot open camera index 0, trying again."},
      {"agent ended by itself", "", GREY, "Orvanta is not running", "Orvanta stopped",
       "Cannot open camera index 0, trying again."},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.status.empty()) {
      // Asked of the agent directly, not through the tray, so that the tray has to find the end
      // out. The wait makes sure that the ticks below already see it.
      tray_test::ask_to_end(temp_.path(), id);
      ASSERT_TRUE(wait_until([this] { return tray_.agent.agent_run().kind == AgentRun::Kind::ended; }));
    } else {
      ASSERT_TRUE(tray_test::write_agent_status(temp_.path(), step.status));
    }
    const int balloons_before = icon_->balloons;

    on_tick(*icon_);
    // The second tick sees nothing new: over both, the count of balloons may rise by one at most.
    on_tick(*icon_);

    EXPECT_EQ(narrow(icon_->data.szTip), step.tooltip);
    EXPECT_EQ(disc_colour(*icon_), step.colour);
    EXPECT_TRUE(orvanta_test::icon_in_notification_area(icon_->window));
    if (step.balloon_title.empty()) {
      EXPECT_EQ(icon_->balloons, balloons_before);
    } else {
      EXPECT_EQ(icon_->balloons, balloons_before + 1) << "told not once";
      EXPECT_EQ(narrow(icon_->balloon.szInfoTitle), step.balloon_title);
      EXPECT_EQ(narrow(icon_->balloon.szInfo), step.balloon_text);
      // With this flag alone the shell takes just the balloon from the structure and leaves image
      // and tooltip as they are.
      EXPECT_EQ(icon_->balloon.uFlags, static_cast<UINT>(NIF_INFO));
      EXPECT_TRUE(icon_->balloon_taken) << "the shell refused the balloon";
    }
  }
  EXPECT_FALSE(greyed(*icon_, MENU_START));
  EXPECT_TRUE(greyed(*icon_, MENU_STOP));
  EXPECT_TRUE(shown_boxes().empty());
}

TEST_F(WindowsTrayAgent, StopReturnsAtOnceAndTheOpenItemsOpenBesideTheAgent) {
  icon_ = build_tray_icon(tray_);
  pick(MENU_START);
  const long long id = held_agent_id();
  ASSERT_NE(id, 0);
  ASSERT_TRUE(tray_test::wait_for_report(temp_.path(), id).has_value());
  orvanta_test::write_file(temp_.path() / "orvanta_agent.log", "");
  orvanta_test::write_file(temp_.path() / "config.json", "{}");

  {
    // Keeps the agent from finishing its stop until the block ends, so everything inside is seen
    // in the middle of stopping.
    tray_test::HeldStop held(temp_.path());
    pick(MENU_STOP);
    // Reached while the agent is still held: a stop that waited for the agent's end would not have
    // returned from the pick yet.
    EXPECT_FALSE(tray_test::stopped_on_request(temp_.path(), id));
    EXPECT_EQ(narrow(icon_->data.szTip), "Orvanta is stopping");
    EXPECT_TRUE(greyed(*icon_, MENU_START));
    EXPECT_TRUE(greyed(*icon_, MENU_STOP));
    // The menu is served while the agent finishes.
    pick(MENU_OPEN_LOG);
    pick(MENU_OPEN_SETTINGS);
    EXPECT_EQ(OPENED, (std::vector<fs::path>{temp_.path() / "orvanta_agent.log", temp_.path() / "config.json"}));
  }
  // Messages are handled during this wait because the test calls no on_tick here; the tray's
  // window is served by this thread.
  EXPECT_TRUE(pump_until([&] { return narrow(icon_->data.szTip) == "Orvanta is not running"; }));
  EXPECT_TRUE(tray_test::stopped_on_request(temp_.path(), id));
  EXPECT_EQ(icon_->balloons, 0) << "the tray's own stop is no news";
  EXPECT_TRUE(shown_boxes().empty());
}

TEST_F(WindowsTrayAgent, ExitEndsTheRunStopsTheAgentAndLeavesNoLockFile) {
  // The tray's run makes its own icon: once it has started the agent, its
  // window is found and "Exit Orvanta" posted to it.
  std::thread exit_picker([this] {
    HWND window = nullptr;
    // The window is looked for only after an agent has reported, so "Exit Orvanta" cannot come
    // before the start that the test counts below.
    if (wait_until([&] { return !tray_test::reported_ids(temp_.path()).empty() && (window = icon_window()); },
                   std::chrono::seconds(60)))
      PostMessageW(window, WM_COMMAND, MENU_EXIT, 0);
  });
  // Holds this thread until the tray exits, which is why the row is picked from another one.
  const int status = run_tray(tray_, std::chrono::seconds(30));
  // Joined before the first ASSERT: one that failed would return from the test, and destroying a
  // thread not yet joined ends the whole process.
  exit_picker.join();

  EXPECT_EQ(status, 0);
  const std::vector<long long> ids = tray_test::reported_ids(temp_.path());
  ASSERT_EQ(ids.size(), 1u) << "the tray did not start the agent once";
  EXPECT_TRUE(tray_test::stopped_on_request(temp_.path(), ids[0]));
  EXPECT_FALSE(fs::exists(temp_.path() / orvanta::names::TRAY_LOCK_FILE)) << "the tray's lock file was left behind";
}

TEST_F(WindowsTrayAgent, PauseRowsAskTheAgentAndThePauseShowsInTheIconAndTooltip) {
  icon_ = build_tray_icon(tray_);
  EXPECT_TRUE(pause_greyed(*icon_)) << "no agent runs";
  pick(MENU_START);
  const long long id = held_agent_id();
  ASSERT_NE(id, 0);
  ASSERT_TRUE(tray_test::wait_for_report(temp_.path(), id).has_value());
  EXPECT_FALSE(pause_greyed(*icon_));
  EXPECT_TRUE(greyed(*icon_, MENU_RESUME));

  // The command and the seconds its pause lasts; 0 stands for a pause without an end, whose
  // request carries 0 as its time.
  const std::pair<WPARAM, long long> pauses[] = {
      {MENU_PAUSE_SHORT, 15 * 60}, {MENU_PAUSE_LONG, 60 * 60}, {MENU_PAUSE_UNTIL_RESUMED, 0}};
  for (const auto& [command, lasts] : pauses) {
    SCOPED_TRACE(command);
    // The tray reads the clock somewhere between the two readings. With 1000 before and 1001
    // after, the short pause of 900 s has to end between 1900 and 1901.
    const long long before = static_cast<long long>(std::time(nullptr));
    pick(command);
    const long long after = static_cast<long long>(std::time(nullptr));
    // Taking the requests also clears them away, so each round finds just its own one.
    const orvanta::TakenRequests taken = orvanta::take_requests(temp_.path());
    ASSERT_EQ(taken.requests.size(), 1u);
    EXPECT_EQ(taken.requests[0].kind, orvanta::RequestKind::pause);
    if (lasts == 0) {
      EXPECT_EQ(taken.requests[0].until, 0);
    } else {
      EXPECT_GE(taken.requests[0].until, before + lasts);
      EXPECT_LE(taken.requests[0].until, after + lasts);
    }
  }

  ASSERT_TRUE(
      tray_test::write_agent_status(temp_.path(), R"("state": "paused", "until": ")" + local_date() + R"( 14:30:00")"));
  on_tick(*icon_);
  EXPECT_EQ(narrow(icon_->data.szTip), "Orvanta: paused until 14:30");
  EXPECT_EQ(icon_pixel(icon_->image, 32, 32), GREY_BLUE) << "the disc, between the pause sign's bars";
  EXPECT_EQ(icon_pixel(icon_->image, 26, 32), (Rgba{255, 255, 255, 255})) << "the pause sign's left bar";
  // The reverse of the running state above: during a pause only "Resume" can be picked, and a
  // second pause cannot be asked for.
  EXPECT_TRUE(pause_greyed(*icon_));
  EXPECT_FALSE(greyed(*icon_, MENU_RESUME));
  pick(MENU_RESUME);
  const orvanta::TakenRequests taken = orvanta::take_requests(temp_.path());
  ASSERT_EQ(taken.requests.size(), 1u);
  EXPECT_EQ(taken.requests[0].kind, orvanta::RequestKind::resume);

  // The pause is no news; its end is.
  EXPECT_EQ(icon_->balloons, 0);
  ASSERT_TRUE(tray_test::write_agent_status(temp_.path(), R"("state": "monitoring", "camera": "camera 0")"));
  on_tick(*icon_);
  EXPECT_EQ(icon_->balloons, 1);
  EXPECT_EQ(narrow(icon_->balloon.szInfoTitle), "Orvanta is monitoring again");
  EXPECT_TRUE(shown_boxes().empty());
}

TEST_F(WindowsTrayAgent, TooltipIsTakenAwayWhileTheMenuIsOpen) {
  icon_ = build_tray_icon(tray_);
  ASSERT_EQ(narrow(icon_->data.szTip), "Orvanta is not running");
  // Differs from the empty text expected below, so a menu that never opened fails the test.
  TOOLTIP_WITH_MENU_OPEN = "(the menu did not open)";
  ICON_WITH_MENU = icon_;
  // The menu's own loop runs the timer: it notes the tooltip, then closes the menu.
  const UINT_PTR timer = SetTimer(nullptr, 0, 50, [](HWND, UINT, UINT_PTR, DWORD) {
    // Noted before the tick, so it is the tooltip as the opening of the menu left it.
    TOOLTIP_WITH_MENU_OPEN = narrow(ICON_WITH_MENU->data.szTip);
    on_tick(*ICON_WITH_MENU);
    // Ends the menu's loop; without it the SendMessageW below would not return.
    EndMenu();
  });
  // The message by which the shell reports the mouse on the icon, here a released right button. It
  // is handled inside this call, which lasts as long as the menu is open.
  SendMessageW(icon_->window, WM_APP + 1, 0, WM_RBUTTONUP);
  // The timer belongs to the thread, not to a window, and would go on firing in later tests that
  // handle messages.
  KillTimer(nullptr, timer);
  EXPECT_EQ(TOOLTIP_WITH_MENU_OPEN, "") << "the tooltip is drawn over the menu";
  EXPECT_EQ(narrow(icon_->data.szTip), "Orvanta is not running") << "the tooltip did not come back";
}

TEST_F(WindowsTrayAgent, KilledAgentIsStartedAgainAfterItsWaitAndToldOfOnce) {
  // A tray of its own, since the fixture's is not given the test's clock.
  Tray tray(temp_.path(), Desktop{record_box, nullptr, record_opened, nullptr}, std::chrono::milliseconds(0),
            test_clock);
  TrayIcon* icon = build_tray_icon(tray);
  pick_on(icon, MENU_START);
  long long id = tray.agent.agent_run().pid;
  ASSERT_TRUE(tray_test::wait_for_report(temp_.path(), id).has_value());
  for (const int wait : {5, 10}) {
    SCOPED_TRACE(wait);
    // By the test's clock the agent has now run for a minute. That does not set the wait back: the
    // second kill is still followed by 10 s, not 5.
    TEST_NOW += std::chrono::minutes(1);
    const int balloons_before = icon->balloons;
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(id));
    ASSERT_NE(process, nullptr);
    // Ends the process from outside, without any request to it, so it has no chance to write a
    // last status.
    TerminateProcess(process, 1);
    CloseHandle(process);
    // Ticks until the end is noticed. The clock stands still meanwhile, so however many ticks this
    // takes, none of them can start the agent again.
    ASSERT_TRUE(wait_until([&] {
      on_tick(*icon);
      return tray.agent.agent_run().kind == AgentRun::Kind::ended;
    }));
    EXPECT_EQ(narrow(icon->data.szTip), "Orvanta ended by itself; starting it again in " + std::to_string(wait) + " s");
    EXPECT_EQ(icon->balloons, balloons_before + (wait == 5 ? 1 : 0)) << "told of the first time only";
    if (wait == 5) {
      EXPECT_EQ(narrow(icon->balloon.szInfo), "The Orvanta agent ended by itself. Orvanta starts it again in 5 s.");
    }
    // One second short of the wait: for 5 s the clock goes 4 s on and the ended agent's id is
    // still held; one more second and the next tick starts a new one.
    TEST_NOW += std::chrono::seconds(wait - 1);
    on_tick(*icon);
    EXPECT_EQ(tray.agent.agent_run().pid, id) << "started again before its wait";
    TEST_NOW += std::chrono::seconds(1);
    on_tick(*icon);
    const AgentRun run = tray.agent.agent_run();
    ASSERT_EQ(run.kind, AgentRun::Kind::running);
    ASSERT_NE(run.pid, id);
    // The next round has to kill the new process, not the one already gone.
    id = run.pid;
    ASSERT_TRUE(tray_test::wait_for_report(temp_.path(), id).has_value());
  }
  // Two rounds, two restarts; the newest agent has reported but has no monitoring status yet.
  EXPECT_EQ(narrow(icon->data.szTip), "Orvanta is starting (started again 2 times)");
  // TearDown knows only the fixture's icon and tray, so this icon is closed and this agent stopped
  // here, before the folder goes.
  close_tray_icon(icon);
  tray.agent.stop_agent();
  EXPECT_TRUE(shown_boxes().empty());
}
