// The tray's Qt side with its handlers: the icon, its menu and tick, the
// error box and the start without a notification area, with real Qt objects
// on the offscreen platform and the fake agent standing in for the agent.
#include <gtest/gtest.h>

#include <signal.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent_status.h"
#include "desktop.h"
#include "icon_image.h"
#include "orvanta_names.h"
#include "process_control.h"
#include "requests.h"
#include "test_support.h"
#include "test_tray_fake_agent.h"
#include "tray_gui.h"
#include "tray_menu.h"
#include "tray_program.h"
#include "tray_qt.h"
#include "tray_session.h"

namespace {

namespace fs = std::filesystem;
using namespace orvanta_tray;
using orvanta_test::wait_until;
using tray_test::install_fake_agent;
using tray_test::wait_for_report;

using Box = std::pair<std::string, std::string>;

// The start-up thread may show its box while the GUI thread shows another.
std::mutex BOXES_LOCK;
// The error boxes as title and text, in the order they were shown. Tests read them through
// shown_boxes(), which takes the lock.
std::vector<Box> BOXES;
// The paths handed to the opener, in order. A path whose opening fails is listed too, since
// record_opened() adds it before it looks at OPEN_FAILURE.
std::vector<fs::path> OPENED;
// What the stand-in opener says when it cannot open a path; empty while it can.
std::string OPEN_FAILURE;

void record_box(const std::string& title, const std::string& text) {
  std::lock_guard<std::mutex> lock(BOXES_LOCK);
  BOXES.emplace_back(title, text);
}

// Kept apart from BOXES, so that a test can tell a notice from an error by the list it lands in.
std::vector<Box> INFORMATION_BOXES;

void record_information_box(const std::string& title, const std::string& text) {
  std::lock_guard<std::mutex> lock(BOXES_LOCK);
  INFORMATION_BOXES.emplace_back(title, text);
}

// Hands out a copy made under the lock, so a test can compare and index the boxes while another
// thread may still add one.
std::vector<Box> shown_boxes() {
  std::lock_guard<std::mutex> lock(BOXES_LOCK);
  return BOXES;
}

std::vector<Box> shown_information_boxes() {
  std::lock_guard<std::mutex> lock(BOXES_LOCK);
  return INFORMATION_BOXES;
}

void clear_boxes() {
  std::lock_guard<std::mutex> lock(BOXES_LOCK);
  BOXES.clear();
  INFORMATION_BOXES.clear();
}

// Calls `failed` before it returns, so a test that triggers a menu row can check the resulting box
// on its next line without serving events.
void record_opened(const fs::path& path, std::function<void(const std::string&)> failed) {
  OPENED.push_back(path);
  if (!OPEN_FAILURE.empty()) failed(OPEN_FAILURE);
}

// The desktop the tests' trays show their boxes on and open paths with.
const Desktop RECORDING_DESKTOP{record_box, record_information_box, record_opened, nullptr};

// Signal 0 delivers nothing and only checks the id. A process that may not be signalled (EPERM)
// still counts as existing, and so does one that has ended but has not been waited for. False
// therefore also means that a child was reaped.
bool process_exists(long long id) { return kill(static_cast<pid_t>(id), 0) == 0 || errno != ESRCH; }

// QImage built on a foreign buffer does not copy it, and the callers pass temporaries whose pixels
// go at the end of the statement. The copy() gives the result pixels of its own. A row takes four
// bytes a pixel, so an image 32 pixels wide has rows of 128 bytes.
QImage as_qimage(const IconImage& image) {
  return QImage(image.rgba.data(), image.width, image.height, image.width * 4, QImage::Format_RGBA8888).copy();
}

// Runs the event loop until something ends it, or fails the test after 30 s
// instead of hanging it; the loop's status.
int run_loop_guarded() {
  // Lives on the stack, so a loop that ends in time destroys the timer and no late timeout can end
  // a later test's loop.
  QTimer guard;
  guard.setSingleShot(true);
  // Status 2 sets a timeout apart from the 0 that the tests expect of an ordinary exit.
  QObject::connect(&guard, &QTimer::timeout, [] { end_event_loop(2); });
  guard.start(30000);
  return run_event_loop();
}

// Waits for `condition` while the GUI thread takes what other threads hand it.
template <typename Condition>
bool wait_serving_events(Condition condition) {
  // Events are served before each look at the condition, so a call queued by another thread has
  // run by the time its effect is checked. A plain wait_until() on the GUI thread would leave such
  // calls in the queue.
  return wait_until([&] {
    QCoreApplication::processEvents();
    return condition();
  });
}

// The clock of the trays that restart agents: set forward by the test, so
// that no test waits out a restart's wait.
std::chrono::steady_clock::time_point TEST_NOW = std::chrono::steady_clock::now();
// Reads TEST_NOW at each call, so moving that variable moves the time for a tray that is already
// built. TEST_NOW is not set back between tests or cases; they add to wherever it stands.
std::chrono::steady_clock::time_point test_clock() { return TEST_NOW; }

// Gives each test one tray on its own temporary folder and session folder, with the recording
// desktop in place of real boxes and programs. Tests drive it through the menu rows or on_tick()
// and then look at the icon, the tooltip, the rows and the recorded boxes. A test that needs
// another folder, clock or desktop calls use_tray() again.
class TrayQt : public testing::Test {
 protected:
  void SetUp() override { use_tray(temp_.path()); }

  // Takes the icon down before the agent is stopped. One test closes its icon itself and sets
  // icon_ to null, so close_tray_icon() is also called with null here.
  void TearDown() override {
    close_tray_icon(icon_);
    tray_->agent.stop_agent();
  }

  // A fresh tray with `folder` as its own, nothing found or started, and its
  // icon shown; nothing shown or opened yet.
  void use_tray(const fs::path& folder, const Desktop& desktop = RECORDING_DESKTOP,
                std::chrono::milliseconds ended_at_start_within = ENDED_AT_START_WITHIN,
                SteadyClock clock = std::chrono::steady_clock::now) {
    // A repeated call within one test: the old icon was built on the old tray, so it is closed
    // before emplace() below destroys that tray, and the old agent is stopped so that it does not
    // run on into the next case.
    if (tray_) {
      close_tray_icon(icon_);
      tray_->agent.stop_agent();
    }
    // Destroys the previous Tray, if there is one, and builds the new one in the same place.
    // References into the old tray must not be kept across this call.
    tray_.emplace(folder, desktop, ended_at_start_within, clock);
    // The test's own session, never the user's.
    tray_->session_dir = session_.path();
    // Cleared after the old tray has been stopped, so that nothing it reported on its way out
    // counts for the new one. Settings such as OPEN_FAILURE must therefore be made after
    // use_tray().
    clear_boxes();
    OPENED.clear();
    OPEN_FAILURE.clear();
    icon_ = build_tray_icon(*tray_);
  }

  // The id of the agent process the tray holds (running, or ended by
  // itself), or nothing.
  std::optional<long long> held_agent_id() {
    // Works on one snapshot of the run, so that the kind and the id belong together. An agent that
    // is still finishing its stop is neither running nor ended and gives nothing.
    const AgentRun run = tray_->agent.agent_run();
    if (run.kind == AgentRun::Kind::running || run.kind == AgentRun::Kind::ended) return run.pid;
    return std::nullopt;
  }

  // Finds a row by its exact text as shown now. A row whose text carries a count has to be asked
  // for with it, as in "Send waiting clips (3)".
  QAction* item(const char* text) {
    for (QAction* action : icon_->menu.actions())
      if (action->text() == QString::fromUtf8(text)) return action;
    // A function that returns a value cannot use the fatal assertions, so this records the failure
    // and returns null. Tests that expect a row to be possibly missing assert on the pointer
    // before they use it.
    ADD_FAILURE() << "no menu item " << text;
    return nullptr;
  }

  // The rows that can be picked now.
  QStringList enabled_rows() {
    // Keeps the menu's order, so comparing with a list checks the order of the rows as well as
    // which of them are enabled.
    QStringList rows;
    for (QAction* action : icon_->menu.actions())
      if (!action->isSeparator() && action->isEnabled()) rows << action->text();
    return rows;
  }

  // Converted to the format as_qimage() uses, because images in different pixel formats may
  // compare unequal even where they look the same.
  QImage shown_image() const {
    return icon_->icon.icon().pixmap(ICON_SIZE, ICON_SIZE).toImage().convertToFormat(QImage::Format_RGBA8888);
  }

  std::string tooltip() const { return icon_->icon.toolTip().toStdString(); }

  // Starts the fake agent through the menu and waits until it has reported; its id.
  long long start_agent() {
    // Installed once per folder: tests that start the agent several times, or that installed it
    // themselves, keep the one that is there.
    if (!fs::exists(temp_.path() / AGENT_NAME)) install_fake_agent(temp_.path(), AGENT_NAME);
    item("Start Orvanta")->trigger();
    const auto id = held_agent_id();
    EXPECT_TRUE(id.has_value());
    // The expectation above does not end the function, so this return keeps the empty id from
    // being read. The caller gets 0.
    if (!id) return 0;
    // The fake agent reports after it has begun to listen for stop requests. Once this wait is
    // over, a test can ask it to stop without the request being missed.
    EXPECT_TRUE(wait_for_report(temp_.path(), *id).has_value()) << "the agent did not report";
    return *id;
  }

  // Members are destroyed in reverse order, so the tray goes before the two folders it works in
  // are removed.
  orvanta_test::TempDir temp_;
  orvanta_test::TempDir session_;
  std::optional<Tray> tray_;
  TrayIcon* icon_ = nullptr;
};

// The rows enabled while no agent runs. "Pause", "Resume" and "Send waiting clips" are greyed as
// well as "Stop Orvanta", since they need an agent to take the request.
const QStringList ALL_BUT_STOP = {"Start Orvanta", "Open clips folder", "Open log",
                                  "Settings...",   "Open settings",     "Exit Orvanta"};
// The rows enabled while the agent runs, is not paused and has no clips waiting. That is why
// "Resume" and "Send waiting clips" are missing too.
const QStringList ALL_BUT_START = {"Stop Orvanta", "Pause",         "Open clips folder", "Open log",
                                   "Settings...",  "Open settings", "Exit Orvanta"};
// The rows enabled while the agent is finishing its stop: it can be neither started nor stopped
// nor paused, but the folder, log and settings stay within reach.
const QStringList NEITHER = {"Open clips folder", "Open log", "Settings...", "Open settings", "Exit Orvanta"};

TEST_F(TrayQt, IsNamedOrvantaGreyWithNoAgentAndHasTheMenuInOrder) {
  EXPECT_EQ(icon_->icon.objectName(), "Orvanta");
  EXPECT_EQ(tooltip(), "Orvanta is not running");
  EXPECT_EQ(shown_image(), as_qimage(create_icon_image(false)));

  EXPECT_EQ(icon_->icon.contextMenu(), &icon_->menu);
  // Without a default action no row is marked as the one a double click would pick.
  EXPECT_EQ(icon_->menu.defaultAction(), nullptr);
  QStringList rows;
  for (QAction* action : icon_->menu.actions()) {
    // Separators have no text of their own, so they get a mark that shows their place in the
    // order.
    rows << (action->isSeparator() ? "---" : action->text());
    EXPECT_FALSE(action->isCheckable()) << action->text().toStdString();
  }
  EXPECT_EQ(rows, QStringList({"Start Orvanta", "Stop Orvanta", "Pause", "Resume", "Send waiting clips", "---",
                               "Open clips folder", "Open log", "Settings...", "Open settings", "Exit Orvanta"}));
  QMenu* pause = item("Pause")->menu();
  ASSERT_NE(pause, nullptr) << "\"Pause\" opens a submenu";
  QStringList pauses;
  for (QAction* action : pause->actions()) pauses << action->text();
  EXPECT_EQ(pauses, QStringList({"for 15 minutes", "for 1 hour", "until I resume"}));
  EXPECT_EQ(enabled_rows(), ALL_BUT_STOP) << "\"Stop Orvanta\" is greyed while no agent runs";
}

TEST_F(TrayQt, StartAndStopFollowTheAgentAndAStopNeverHoldsUpTheMenu) {
  const long long first = start_agent();
  EXPECT_EQ(enabled_rows(), ALL_BUT_START);
  EXPECT_EQ(tooltip(), "Orvanta is starting") << "no status written yet";
  EXPECT_EQ(shown_image(), as_qimage(create_attention_icon_image()));
  item("Start Orvanta")->trigger();
  EXPECT_EQ(held_agent_id(), first) << "a second start while it runs does nothing";

  // An agent that takes its time to finish its clip: the menu goes on.
  tray_test::HeldStop held(temp_.path());
  item("Stop Orvanta")->trigger();
  // HeldStop keeps the agent from finishing, so these checks see the time between the request and
  // the end, however fast the machine is.
  EXPECT_TRUE(process_exists(first));
  EXPECT_FALSE(tray_test::stopped_on_request(temp_.path(), first));
  EXPECT_EQ(tooltip(), "Orvanta is stopping");
  EXPECT_EQ(enabled_rows(), NEITHER);
  item("Open clips folder")->trigger();
  // There is no clips folder here, so the row falls back to the tray's own folder. That the path
  // is recorded while the agent is still held shows that trigger() of the stop returned without
  // waiting for the end.
  EXPECT_EQ(OPENED, std::vector<fs::path>{temp_.path()}) << "the menu waited for the stop";

  held.release();
  // The test does not call on_tick() here; the end of the stop has to reach the icon while events
  // are served.
  EXPECT_TRUE(wait_serving_events([&] { return tooltip() == "Orvanta is not running"; }));
  EXPECT_TRUE(tray_test::stopped_on_request(temp_.path(), first)) << "it was not let finish";
  EXPECT_FALSE(held_agent_id().has_value());
  EXPECT_EQ(shown_image(), as_qimage(create_icon_image(false)));
  EXPECT_EQ(enabled_rows(), ALL_BUT_STOP);
  // A tick after the end is where an agent that ended by itself would be noticed, so a stop that
  // was asked for must leave no box here.
  on_tick(*icon_);
  EXPECT_TRUE(shown_boxes().empty()) << "the tray's own stop is no news";
}

TEST_F(TrayQt, StartPickedWhileTheAgentFinishesItsStopStartsItOnceItHasGone) {
  const long long first = start_agent();
  tray_test::HeldStop held(temp_.path());
  item("Stop Orvanta")->trigger();

  // Greyed in the menu, but a command may come all the same.
  on_start(*icon_, tray_menu()[0]);
  // Each fake agent leaves a report under its own id. One id means that the start was only
  // remembered and no second process came up.
  EXPECT_EQ(tray_test::reported_ids(temp_.path()), std::vector<long long>{first}) << "a second agent beside the first";

  held.release();
  std::optional<long long> second;
  // The assignment inside the condition keeps the very id that ended the wait, so the comparison
  // below does not depend on a second look at the tray.
  EXPECT_TRUE(wait_serving_events([&] { return (second = held_agent_id()).has_value(); }));
  EXPECT_NE(second, first);
  EXPECT_TRUE(tray_test::stopped_on_request(temp_.path(), first));
}

TEST_F(TrayQt, StatusFileCaughtHalfWrittenKeepsTheLastOneShown) {
  start_agent();
  ASSERT_TRUE(tray_test::write_agent_status(temp_.path(), R"("state": "monitoring", "camera": "camera 0")"));
  on_tick(*icon_);
  ASSERT_EQ(tooltip(), "Orvanta: watching camera 0");

  // Cut off inside the value of "state", so it is not valid JSON. The tray must go on showing what
  // it read at the tick before, text and icon alike, and not fall back to "starting".
  orvanta_test::write_file(temp_.path() / "orvanta_status.json", "{\"state\": \"moni");
  on_tick(*icon_);

  EXPECT_EQ(tooltip(), "Orvanta: watching camera 0");
  EXPECT_EQ(shown_image(), as_qimage(create_icon_image(true)));
}

TEST_F(TrayQt, WaitingClipsShowInTheTooltipAndTheMenuAsksTheAgentToSendThem) {
  start_agent();
  // Only the members are given; the rest of the status is the helper's work. With
  // resend_failed_clips false the three clips stay where they are until the user acts, hence "were
  // not sent". With it true, further down, the one clip "waits to be sent".
  ASSERT_TRUE(tray_test::write_agent_status(
      temp_.path(),
      R"("state": "monitoring", "camera": "camera 0", "clips_waiting": 3, "resend_failed_clips": false)"));
  on_tick(*icon_);
  // The bytes C2 B7 are the middle dot in UTF-8. The space after them ends the hex escape, so the
  // digit 3 is not taken into it.
  EXPECT_EQ(tooltip(), "Orvanta: watching camera 0 \xC2\xB7 3 clips were not sent");
  EXPECT_EQ(shown_image(), as_qimage(create_icon_image(true))) << "the service takes new clips: all is well";
  // Asserted first, since the lines below would use a null pointer if the row's text lacked the
  // count.
  ASSERT_NE(item("Send waiting clips (3)"), nullptr);
  EXPECT_TRUE(enabled_rows().contains("Send waiting clips (3)"));
  item("Send waiting clips (3)")->trigger();
  // Reads the request the row left in the agent's folder and takes it away, as the agent itself
  // would. The fake agent leaves it there for the test.
  const orvanta::TakenRequests taken = orvanta::take_requests(temp_.path());
  ASSERT_EQ(taken.requests.size(), 1u);
  EXPECT_EQ(taken.requests[0].kind, orvanta::RequestKind::send_waiting);

  ASSERT_TRUE(tray_test::write_agent_status(
      temp_.path(), R"("state": "monitoring", "camera": "camera 0", "clips_waiting": 1, "resend_failed_clips": true)"));
  on_tick(*icon_);
  EXPECT_EQ(tooltip(), "Orvanta: watching camera 0 \xC2\xB7 1 clip waits to be sent");
  // A status without the clips_waiting member counts as none waiting, so the row loses its count
  // and is greyed.
  ASSERT_TRUE(tray_test::write_agent_status(temp_.path(), R"("state": "monitoring", "camera": "camera 0")"));
  on_tick(*icon_);
  EXPECT_FALSE(enabled_rows().contains("Send waiting clips")) << "greyed while none waits";
}

// Runs the fake agent with a chosen status and exit code and compares the boxes. Without a status
// the box can give only the exit code, such as 3. With one it gives the agent's message and adds
// the full stop the message lacks. Exit code 0 and the two AGENT_END codes in the table bring no
// box, because the user or another agent already accounts for the end.
TEST_F(TrayQt, AgentThatEndsRightAfterItsStartSaysWhyInABoxOnce) {
  struct Case {
    const char* name;
    const char* status;  // members the agent writes before it ends, or none
    int exit_code;
    bool right_after_start;
    std::string box;  // the box's text, with {log} for the log's path; empty for none
  };
  const Case cases[] = {
      {"no status", nullptr, 3, true,
       "Orvanta stopped right after it started. It ended with exit code 3.\n\nIts log may say why: {log}"},
      {"a status that says why",
       R"("state": "not_monitoring", "problem": "folder_not_writable", "message": "Cannot create the clips folder")", 1,
       true, "Orvanta stopped right after it started:\n\nCannot create the clips folder.\n\nIts log: {log}"},
      {"closed through its own window at once", nullptr, 0, true, ""},
      {"another agent watches from its folder", nullptr, orvanta::AGENT_END_ANOTHER_AGENT, true, ""},
      {"a setting cannot work", nullptr, orvanta::AGENT_END_SETTING, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A window of a full minute keeps the end "right after the start" even on a slow machine.
    use_tray(temp_.path(), RECORDING_DESKTOP,
             c.right_after_start ? std::chrono::milliseconds(std::chrono::minutes(1)) : std::chrono::milliseconds(0));
    const long long id = start_agent();
    if (c.status) {
      // Written before the agent is told to end, so the reason is there when the tray notices that
      // the process has gone.
      ASSERT_TRUE(tray_test::write_agent_status(temp_.path(), c.status));
    }
    tray_test::ask_to_end(temp_.path(), id, c.exit_code);

    // Ticks at each try, since the tick is what makes the tray look at its agent.
    ASSERT_TRUE(wait_until([&] {
      on_tick(*icon_);
      return tooltip() == "Orvanta is not running";
    }));
    EXPECT_FALSE(process_exists(id)) << "the ended agent was not reaped";
    EXPECT_EQ(shown_image(), as_qimage(create_icon_image(false)));
    EXPECT_EQ(enabled_rows(), ALL_BUT_STOP);
    // One tick more after the end was noticed. If the end were reported again, the comparison
    // below would find two boxes.
    on_tick(*icon_);

    std::vector<Box> expected;
    if (!c.box.empty()) {
      std::string text = c.box;
      // The 5 is the length of "{log}". Every box text that is not empty must contain the mark,
      // because replace() throws when find() has found nothing.
      text.replace(text.find("{log}"), 5, platform::path_to_utf8(temp_.path() / "orvanta_agent.log"));
      expected.emplace_back("Orvanta tray", text);
    }
    EXPECT_EQ(shown_boxes(), expected);
  }
}

TEST_F(TrayQt, AgentThatEndsByItselfIsStartedAgainAfterAWaitThatGrows) {
  // With a window of zero an end does not count as right after the start, so it leads to a restart
  // and not to a box. The tray's time comes from test_clock(), so the waits of minutes pass at
  // once.
  use_tray(temp_.path(), RECORDING_DESKTOP, std::chrono::milliseconds(0), test_clock);
  using std::chrono::seconds;
  // Kills the agent after it ran for `ran`, and waits until the tray has seen it gone.
  auto kill_after = [&](long long id, std::chrono::steady_clock::duration ran) {
    // The clock goes forward before the kill, so when a tick notices the end, the agent has run
    // for `ran` by the tray's time. SIGKILL leaves the agent no chance to give one of the exit
    // codes that forbid a restart.
    TEST_NOW += ran;
    kill(static_cast<pid_t>(id), SIGKILL);
    return wait_until([&] {
      on_tick(*icon_);
      return tray_->agent.agent_run().kind == AgentRun::Kind::ended;
    });
  };
  // Sets the clock forward by `wait` and ticks: the agent started again, if one was.
  auto after = [&](std::chrono::steady_clock::duration wait) -> std::optional<long long> {
    TEST_NOW += wait;
    on_tick(*icon_);
    const AgentRun run = tray_->agent.agent_run();
    // Covers the restart whose wait is not over as well as the one that was called off: in both no
    // agent runs after the tick.
    if (run.kind != AgentRun::Kind::running) return std::nullopt;
    // Waits for the real process to be up before the caller kills it; the moved clock does not
    // speed that up.
    EXPECT_TRUE(wait_for_report(temp_.path(), run.pid).has_value());
    return run.pid;
  };

  long long id = start_agent();
  // The wait doubles from 5 s to 160 s. The next doubling would give 320 s, which the limit cuts
  // to 300 s, and the second 300 shows that it stays there.
  const std::pair<int, const char*> waits[] = {{5, "5 s"},         {10, "10 s"},        {20, "20 s"},   {40, "40 s"},
                                               {80, "1 min 20 s"}, {160, "2 min 40 s"}, {300, "5 min"}, {300, "5 min"}};
  for (std::size_t restart = 0; restart < std::size(waits); ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart + 1));
    const seconds wait(waits[restart].first);
    // Thirty seconds is too short a run to be forgiven, so the wait grows from one restart to the
    // next.
    ASSERT_TRUE(kill_after(id, seconds(30)));
    EXPECT_EQ(tooltip(), std::string("Orvanta ended by itself; starting it again in ") + waits[restart].second);
    EXPECT_EQ(enabled_rows(), (QStringList{"Start Orvanta", "Stop Orvanta", "Open clips folder", "Open log",
                                           "Settings...", "Open settings", "Exit Orvanta"}))
        << "\"Stop Orvanta\" calls the restart off";
    // Checks both sides of the moment. For the first restart the clock moves 4 s and nothing may
    // start, then 1 s more, which makes the 5 s, and the agent must run.
    EXPECT_FALSE(after(wait - seconds(1)).has_value()) << "started again before its wait";
    const std::optional<long long> again = after(seconds(1));
    ASSERT_TRUE(again.has_value()) << "not started again after its wait";
    EXPECT_NE(*again, id);
    id = *again;
    // The first restart reads "started again once", the second "started again 2 times".
    EXPECT_EQ(tooltip(), "Orvanta is starting (started again " +
                             (restart == 0 ? std::string("once") : std::to_string(restart + 1) + " times") + ")");
  }
  EXPECT_TRUE(shown_boxes().empty());

  // One that ran a while before it ended starts a new run of restarts.
  ASSERT_TRUE(kill_after(id, RESTARTS_FORGOTTEN_AFTER));
  // After eight restarts the next wait would have been 5 min. Back at 5 s, the count has started
  // over.
  EXPECT_EQ(tooltip(), "Orvanta ended by itself; starting it again in 5 s");
  // "Stop Orvanta" calls the restart off; the user's start begins anew.
  item("Stop Orvanta")->trigger();
  // An hour is far beyond the longest wait of 5 min, so a restart still planned would have been
  // due.
  EXPECT_FALSE(after(std::chrono::hours(1)).has_value()) << "started again after \"Stop Orvanta\"";
  EXPECT_EQ(tooltip(), "Orvanta is not running");
  id = start_agent();
  // Without "(started again ...)": a start picked by the user also clears the count, and the next
  // wait is 5 s again.
  EXPECT_EQ(tooltip(), "Orvanta is starting");
  ASSERT_TRUE(kill_after(id, seconds(30)));
  EXPECT_EQ(tooltip(), "Orvanta ended by itself; starting it again in 5 s");
}

TEST_F(TrayQt, AgentIsNotStartedAgainAfterAChosenStopOrAnEndCodeThatSaysItCannotHelp) {
  struct Case {
    const char* name;
    int exit_code;  // -1: "Stop Orvanta" from the menu
  };
  const Case cases[] = {
      {"its own window closed", orvanta::AGENT_END_STOPPED},
      {"another agent watches from its folder", orvanta::AGENT_END_ANOTHER_AGENT},
      {"a setting cannot work", orvanta::AGENT_END_SETTING},
      {"\"Stop Orvanta\"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The window of zero rules out the box for an early end, and the test clock lets the case move
    // past any wait for a restart.
    use_tray(temp_.path(), RECORDING_DESKTOP, std::chrono::milliseconds(0), test_clock);
    const long long id = start_agent();
    TEST_NOW += std::chrono::minutes(1);
    if (c.exit_code < 0) {
      item("Stop Orvanta")->trigger();
    } else {
      tray_test::ask_to_end(temp_.path(), id, c.exit_code);
    }
    // Serves events and ticks, since the cases end in two ways: the menu's stop comes back through
    // the event loop, while an agent that ends by itself is noticed on a tick. The condition holds
    // once the process has been reaped.
    ASSERT_TRUE(wait_serving_events([&] {
      on_tick(*icon_);
      return !process_exists(id);
    }));
    // The first tick lets the tray notice the end and plan whatever it would plan. The hour then
    // makes a planned restart due, and the second tick would carry it out.
    on_tick(*icon_);
    TEST_NOW += std::chrono::hours(1);
    on_tick(*icon_);
    EXPECT_EQ(tooltip(), "Orvanta is not running");
    EXPECT_EQ(tray_test::reported_ids(temp_.path()).size(), 1u) << "started again";
    EXPECT_TRUE(shown_boxes().empty());
    // The cases share one folder, so the report is removed for the next case to count from nothing
    // again.
    fs::remove(tray_test::report_file(temp_.path(), id));
  }
}

TEST_F(TrayQt, PauseRowsAskTheAgentAndThePauseShowsInTheIconAndTooltip) {
  const long long id = start_agent();
  struct Pick {
    const char* row;
    orvanta::RequestKind kind;
    long long lasts;  // seconds from now; 0 for no end
  };
  const Pick picks[] = {
      {"for 15 minutes", orvanta::RequestKind::pause, 15 * 60},
      {"for 1 hour", orvanta::RequestKind::pause, 60 * 60},
      {"until I resume", orvanta::RequestKind::pause, 0},
  };
  QMenu* pause = item("Pause")->menu();
  ASSERT_NE(pause, nullptr);
  for (const Pick& pick : picks) {
    SCOPED_TRACE(pick.row);
    QAction* row = nullptr;
    for (QAction* action : pause->actions())
      if (action->text() == pick.row) row = action;
    ASSERT_NE(row, nullptr);
    // The row reads the clock itself, somewhere between the two readings here. If they are 1000
    // and 1001, fifteen minutes (900 s) may give 1900 or 1901, and both are right.
    const long long before = static_cast<long long>(std::time(nullptr));
    row->trigger();
    const long long after = static_cast<long long>(std::time(nullptr));
    // Taking the requests empties the folder, so the next row's request is again the only one.
    const orvanta::TakenRequests taken = orvanta::take_requests(temp_.path());
    ASSERT_EQ(taken.requests.size(), 1u);
    EXPECT_EQ(taken.requests[0].kind, pick.kind);
    if (pick.lasts == 0) {
      // A request without an end carries 0, not a time, so it is checked apart from the range.
      EXPECT_EQ(taken.requests[0].until, 0);
    } else {
      EXPECT_GE(taken.requests[0].until, before + pick.lasts);
      EXPECT_LE(taken.requests[0].until, after + pick.lasts);
    }
  }

  // The agent says it is paused: grey-blue with its bars, and when it ends.
  const std::string today = [] {
    // The date is today's in local time, because the tooltip below is expected to give the hour
    // without a date.
    const std::tm now = platform::local_time(std::time(nullptr));
    // Room for the ten characters of the date and the closing null.
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &now);
    return std::string(text);
  }();
  ASSERT_TRUE(
      tray_test::write_agent_status(temp_.path(), R"("state": "paused", "until": ")" + today + R"( 14:30:00")"));
  // Ticks until the paused status has replaced the starting one. It waits for any change, so a
  // wrong text fails the exact comparison below, which prints it.
  ASSERT_TRUE(wait_until([&] {
    on_tick(*icon_);
    return tooltip() != "Orvanta is starting";
  }));
  EXPECT_EQ(tooltip(), "Orvanta: paused until 14:30");
  EXPECT_EQ(shown_image(), as_qimage(create_paused_icon_image()));
  EXPECT_EQ(enabled_rows(), (QStringList{"Stop Orvanta", "Resume", "Open clips folder", "Open log", "Settings...",
                                         "Open settings", "Exit Orvanta"}));
  // A null end stands for a pause until the user resumes, and the tooltip then names no time.
  ASSERT_TRUE(tray_test::write_agent_status(temp_.path(), R"("state": "paused", "until": null)"));
  ASSERT_TRUE(wait_until([&] {
    on_tick(*icon_);
    return tooltip() == "Orvanta: paused";
  }));

  item("Resume")->trigger();
  const orvanta::TakenRequests taken = orvanta::take_requests(temp_.path());
  ASSERT_EQ(taken.requests.size(), 1u);
  EXPECT_EQ(taken.requests[0].kind, orvanta::RequestKind::resume);
  EXPECT_TRUE(shown_boxes().empty());
  EXPECT_TRUE(process_exists(id));
}

// Each case lays out a folder, picks one row and checks both the path handed to the opener and the
// box. A missing clips folder, or a file by that name, opens the tray's folder instead. The log is
// looked for beside the agent, be it in the tray's folder or in dist. A missing log or settings
// file is not handed to the opener; the box explains it.
TEST_F(TrayQt, OpenItemsOpenWhatTheyNameOrSayWhyNot) {
  struct Case {
    const char* name;
    const char* item;
    std::vector<const char*> folders;  // made in the tray's folder
    std::vector<const char*> files;    // written in the tray's folder
    const char* opener_failure;
    const char* opened;  // relative to the tray's folder; "." for the folder itself; null for nothing
    std::string box;     // the box's text, with {path} for the path; empty for none
  };
  const Case cases[] = {
      {"clips folder", "Open clips folder", {"clips"}, {}, "", "clips", ""},
      {"no clips folder", "Open clips folder", {}, {}, "", ".", ""},
      {"clips is a file", "Open clips folder", {}, {"clips"}, "", ".", ""},
      {"no file manager",
       "Open clips folder",
       {"clips"},
       {},
       "no program opens folders",
       "clips",
       "Could not open the clips folder:\n\n{path}\n\nno program opens folders"},
      {"log beside the tray's agent",
       "Open log",
       {},
       {"orvanta_agent", "orvanta_agent.log"},
       "",
       "orvanta_agent.log",
       ""},
      {"log beside the agent in dist",
       "Open log",
       {"dist"},
       {"dist/orvanta_agent", "dist/orvanta_agent.log"},
       "",
       "dist/orvanta_agent.log",
       ""},
      {"no log yet",
       "Open log",
       {},
       {"orvanta_agent"},
       "",
       nullptr,
       "Could not open the log:\n\n{path}\n\nThere is no log yet: the agent writes it there once it has started."},
      {"settings", "Open settings", {}, {"orvanta_agent", "config.json"}, "", "config.json", ""},
      {"no settings yet",
       "Open settings",
       {},
       {},
       "",
       nullptr,
       "Could not open the settings:\n\n{path}\n\nThere are no settings yet: the agent writes them there, with "
       "their defaults, when it first starts."},
      {"settings no editor opens",
       "Open settings",
       {},
       {"config.json"},
       "no editor",
       "config.json",
       "Could not open the settings:\n\n{path}\n\nno editor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, so that the files of one case cannot satisfy the next.
    orvanta_test::TempDir base;
    use_tray(base.path());
    // Set after use_tray(), which clears it.
    OPEN_FAILURE = c.opener_failure;
    for (const char* folder : c.folders) fs::create_directory(base.path() / folder);
    // Empty files will do: the agent's file is not run here, its place just decides where the log
    // is looked for.
    for (const char* file : c.files) orvanta_test::write_file(base.path() / file, "");

    item(c.item)->trigger();

    const fs::path target =
        c.opened ? (std::string(c.opened) == "." ? base.path() : base.path() / c.opened) : fs::path();
    EXPECT_EQ(OPENED, c.opened ? std::vector<fs::path>{target} : std::vector<fs::path>{});
    std::vector<Box> expected;
    if (!c.box.empty()) {
      std::string text = c.box;
      // The box names the path that was tried. Where nothing was opened, that is the place at
      // which the missing log or settings file is expected.
      const fs::path named = c.opened                            ? target
                             : std::string(c.item) == "Open log" ? base.path() / "orvanta_agent.log"
                                                                 : base.path() / "config.json";
      text.replace(text.find("{path}"), 6, platform::path_to_utf8(named));
      expected.emplace_back("Orvanta tray", text);
    }
    EXPECT_EQ(shown_boxes(), expected);
  }
}

// Ends the tray in both ways, from the menu and from another thread, and checks that its own agent
// was asked to stop and had finished by the time the loop returned. An agent of the same folder
// that the tray did not start must be left running.
TEST_F(TrayQt, ExitAndARequestToEndStopTheStartedAgentHideTheIconAndEndTheLoop) {
  const fs::path agent = install_fake_agent(temp_.path(), AGENT_NAME);
  platform::StartResult other = platform::start_detached(agent, temp_.path());
  ASSERT_TRUE(other.started) << other.error;
  ASSERT_TRUE(wait_for_report(temp_.path(), other.process.id()).has_value());

  for (const bool by_request : {false, true}) {
    SCOPED_TRACE(by_request ? "asked to end from another thread" : "\"Exit Orvanta\" picked");
    // The first pass ends with its icon hidden, so each pass builds a new one. The tray itself is
    // the same in both, so a start from the menu has to work again after the tray has ended once.
    close_tray_icon(icon_);
    icon_ = build_tray_icon(*tray_);
    const long long id = start_agent();
    // The offscreen platform has no notification area, so visibility can be asked for only where
    // there is one.
    ASSERT_TRUE(icon_->icon.isVisible() || !QSystemTrayIcon::isSystemTrayAvailable());

    if (by_request) {
      // Joined before the loop is entered, so the request comes early. It has to be kept until the
      // loop runs, or the guard would end the loop with status 2.
      std::thread([this] { request_exit(*tray_); }).join();
    } else {
      // Fires from inside the running loop, as a click would. Qt ignores a quit that comes before
      // the loop has started.
      QTimer::singleShot(0, item("Exit Orvanta"), &QAction::trigger);
    }
    EXPECT_EQ(run_loop_guarded(), 0);

    EXPECT_FALSE(icon_->icon.isVisible());
    EXPECT_FALSE(held_agent_id().has_value());
    EXPECT_TRUE(tray_test::stopped_on_request(temp_.path(), id)) << "the agent was not let finish";
    EXPECT_TRUE(platform::process_running(other.process)) << "an agent the tray did not start keeps running";
    // The start-up thread's start, late: an ended tray starts nothing.
    tray_->agent.ensure_agent_running();
    EXPECT_FALSE(held_agent_id().has_value()) << "an agent started after the tray ended";
  }
  platform::terminate_process(other.process);
  ASSERT_TRUE(wait_until([&] { return !platform::process_running(other.process); }));
}

TEST_F(TrayQt, LeftClickOpensTheMenuAtThePointer) {
  ASSERT_FALSE(icon_->menu.isVisible());

  // Emits the signal the platform would send; Trigger is the reason that stands for a plain click.
  emit icon_->icon.activated(QSystemTrayIcon::Trigger);

  EXPECT_TRUE(icon_->menu.isVisible());
  // Closes the popup, so that it is not still open when the icon is taken down.
  icon_->menu.hide();
}

TEST_F(TrayQt, WithoutANotificationAreaTheAgentStartsFirstAndTheBoxSaysSo) {
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "the offscreen platform has no tray";
  const std::string monitors = "Until then Orvanta monitors without its icon";
  for (const bool agent_there : {true, false}) {
    SCOPED_TRACE(agent_there ? "agent beside the tray" : "no agent");
    orvanta_test::TempDir base;
    use_tray(base.path());
    if (agent_there) install_fake_agent(base.path(), AGENT_NAME);

    // Returns 1 in both cases, because the notification area is missing whether or not an agent
    // could be started.
    EXPECT_EQ(run_tray(*tray_, std::chrono::milliseconds(0)), 1);

    const std::vector<Box> boxes = shown_boxes();
    // With an agent there is just the box about the notification area. Without one, the box about
    // the missing agent comes before it, which shows that the start was tried first.
    ASSERT_EQ(boxes.size(), agent_there ? 1u : 2u);
    if (!agent_there) {
      // rfind() with position 0 can match at the beginning alone, so this asks whether the text
      // starts with the sentence.
      EXPECT_EQ(boxes[0].second.rfind("Orvanta agent executable not found.", 0), 0u);
    }
    EXPECT_EQ(boxes.back().first, "Orvanta tray error");
    EXPECT_NE(boxes.back().second.find("notification area (system tray)"), std::string::npos) << boxes.back().second;
    // The sentence about monitoring without the icon must be there exactly when an agent runs;
    // without one it would be untrue.
    EXPECT_EQ(boxes.back().second.find(monitors) != std::string::npos, agent_there) << boxes.back().second;
    EXPECT_EQ(tray_->agent.is_agent_running(), agent_there) << "the agent runs on for its window to stop";
    EXPECT_FALSE(fs::exists(base.path() / "orvanta_tray.lock")) << "the tray's lock file was left behind";
    // Stopped inside the loop, before the folder it runs in is removed.
    tray_->agent.stop_agent();
  }
}

TEST_F(TrayQt, SecondTrayOfTheSessionTellsTheFirstOfTheSameFolderAndEnds) {
  install_fake_agent(temp_.path(), AGENT_NAME);
  // The test plays the first tray: it holds the lock and names this process and the same folder as
  // the holder. The lock must therefore also keep out a second taker within one process.
  std::optional<SessionLock> first = try_session_lock(session_.path());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(name_session_holder(session_.path(), temp_.path()));

  // Status 0: finding the first tray already at work on this folder is not an error.
  EXPECT_EQ(run_tray(*tray_, std::chrono::milliseconds(0)), 0);

  EXPECT_TRUE(take_session_knock(session_.path())) << "the first tray was not told";
  EXPECT_TRUE(shown_boxes().empty());
  EXPECT_TRUE(shown_information_boxes().empty()) << "the first tray says it, where its icon is";
  EXPECT_FALSE(held_agent_id().has_value()) << "a second agent was started";
  EXPECT_EQ(session_holder(session_.path())->pid, platform::current_process_id()) << "the holder's name went";

  // The first tray takes the knock on its tick and says so.
  tray_->holds_session = true;
  ASSERT_TRUE(knock_on_session_holder(session_.path()));
  on_tick(*icon_);
  // The tick must have used up the knock; one left behind would be announced again on the next
  // tick.
  EXPECT_FALSE(take_session_knock(session_.path())) << "the knock was left";
}

TEST_F(TrayQt, SecondTrayOfAnotherFolderAsksTheFirstToEndAndTakesItsPlace) {
  // The first tray: a stand-in in a folder of its own, which ends when asked
  // as the tray does, and whose lock goes once it has ended.
  orvanta_test::TempDir other;
  const fs::path stand_in = install_fake_agent(other.path(), AGENT_NAME);
  platform::StartResult first = platform::start_detached(stand_in, other.path());
  ASSERT_TRUE(first.started) << first.error;
  ASSERT_TRUE(wait_for_report(other.path(), first.process.id()).has_value());
  std::optional<SessionLock> first_lock = try_session_lock(session_.path());
  ASSERT_TRUE(first_lock.has_value());
  orvanta_test::write_file(session_.path() / "orvanta_tray.holder",
                           std::to_string(first.process.id()) + "\n" + platform::path_to_utf8(other.path()) + "\n");
  std::thread lets_go([&] {
    wait_until([&] { return !platform::process_running(first.process); });
    first_lock.reset();
  });

  const int status = run_tray(*tray_, std::chrono::milliseconds(0));
  // Joined before the checks, because the thread uses `first` and `first_lock` by reference.
  lets_go.join();

  EXPECT_TRUE(tray_test::stopped_on_request(other.path(), first.process.id())) << "the first was not asked to end";
  // The 1 comes from the missing notification area, as the box below shows: the tray did get past
  // the session's lock.
  EXPECT_EQ(status, 1);
  const std::vector<Box> boxes = shown_boxes();
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.back().first, "Orvanta tray error") << "past the session's lock, on to the notification area";
  EXPECT_TRUE(shown_information_boxes().empty());
  EXPECT_FALSE(session_holder(session_.path()).has_value()) << "the tray's name was left behind";
}

TEST_F(TrayQt, SecondTrayAskedToEndWhileTheFirstWillNotGoEndsAndStartsNothing) {
  // A first tray that ignores the request to end, as a hung one would.
  orvanta_test::TempDir other;
  const fs::path stand_in = install_fake_agent(other.path(), AGENT_NAME, tray_test::StopRequests::ignored);
  platform::StartResult first = platform::start_detached(stand_in, other.path());
  ASSERT_TRUE(first.started) << first.error;
  ASSERT_TRUE(wait_for_report(other.path(), first.process.id()).has_value());
  std::optional<SessionLock> first_lock = try_session_lock(session_.path());
  ASSERT_TRUE(first_lock.has_value());
  orvanta_test::write_file(session_.path() / "orvanta_tray.holder",
                           std::to_string(first.process.id()) + "\n" + platform::path_to_utf8(other.path()) + "\n");
  install_fake_agent(temp_.path(), AGENT_NAME);
  // Asked to end (Ctrl+C, logoff) while it waits for the first to go.
  request_exit(*tray_);

  EXPECT_EQ(run_tray(*tray_, std::chrono::milliseconds(0)), 1);

  // The request must be used up by the run it ended; otherwise the next run of this tray would end
  // at once.
  EXPECT_FALSE(exit_requested(*tray_)) << "the request was left for a later tray";
  EXPECT_TRUE(shown_boxes().empty());
  EXPECT_TRUE(shown_information_boxes().empty()) << "a box for a tray asked to end";
  EXPECT_FALSE(held_agent_id().has_value()) << "an agent was started beside the first tray";
  EXPECT_TRUE(platform::process_running(first.process));
  // The waiting tray gave up, so the name in the session folder must still be that of the tray
  // which holds the lock.
  EXPECT_EQ(session_holder(session_.path())->pid, first.process.id()) << "the first tray's name went";
  platform::terminate_process(first.process);
  ASSERT_TRUE(wait_until([&] { return !platform::process_running(first.process); }));
}

TEST_F(TrayQt, SessionLockThatCannotBeMadeIsNoSignOfAnotherTray) {
  // A file stands where the session's folder should be, so nothing can be created beneath it.
  // Unlike taken-away permissions, this also fails for root.
  orvanta_test::write_file(temp_.path() / "not a folder", "");
  tray_->session_dir = temp_.path() / "not a folder";

  EXPECT_EQ(run_tray(*tray_, std::chrono::milliseconds(0)), 1);

  const std::vector<Box> boxes = shown_boxes();
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.back().first, "Orvanta tray error") << "past the lock, on to the notification area";
}

TEST_F(TrayQt, RequestToEndWhileABoxIsUpEndsTheTray) {
  // The desktop's own boxes, and no icon: the box is up before the tray has one.
  use_tray(temp_.path(), Desktop{show_error_box, show_information_box, record_opened, dismiss_boxes});
  close_tray_icon(icon_);
  // Null, so that TearDown() does not hand over an icon that is already closed.
  icon_ = nullptr;
  // No notification area: the box is up while the agent runs.
  install_fake_agent(temp_.path(), AGENT_NAME);
  // Asks the tray to end from another thread once its box shows and the
  // agent hears requests to stop (it reports after it listens for them): on
  // a busy machine the box can show long before that. Clicks the box away
  // after 30 s rather than hang the test.
  QString box_text;
  QTimer asker;
  // The timer fires inside the event loop that the open box runs, while run_tray() is still
  // waiting in it.
  QObject::connect(&asker, &QTimer::timeout, [&] {
    if (tray_test::reported_ids(temp_.path()).empty()) return;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(widget);
      if (!box || !box->isVisible()) continue;
      box_text = box->text();
      // Stopped before the request is made, so that a further timeout does not ask again.
      asker.stop();
      // The GUI thread waits here for the other one, so request_exit() must not itself wait for
      // the GUI thread, or both would hang.
      std::thread([this] { request_exit(*tray_); }).join();
    }
  });
  asker.start(5);
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] {
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(widget)) box->button(QMessageBox::Ok)->click();
  });
  guard.start(30000);

  EXPECT_EQ(run_tray(*tray_, std::chrono::milliseconds(0)), 1);

  // A single-shot timer is inactive once it has fired. Still active means that the request took
  // the box down, not the guard's click.
  EXPECT_TRUE(guard.isActive()) << "the box stayed up";
  EXPECT_FALSE(box_text.isEmpty());
  EXPECT_FALSE(exit_requested(*tray_)) << "the request was left for a later tray";
  EXPECT_FALSE(tray_->agent.is_agent_running()) << "the agent outlived a tray asked to end";
  const std::vector<long long> ids = tray_test::reported_ids(temp_.path());
  // One report shows that an agent did run, so the check that it is no longer running says
  // something.
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_TRUE(tray_test::stopped_on_request(temp_.path(), ids[0]));
}

// Puts a script in place of xdg-open and checks the reason that open_path() hands back. Exit code
// 3 gives the advice for the file's kind, here .json, without quoting the script. Exit code 4
// gives the code and, once, what the script wrote to its error output.
TEST(DesktopOpener, SaysWhatToDoWhenNothingOpensTheKindAndQuotesXdgOpenOnce) {
  struct Case {
    int exit_code;
    std::string reason;
  };
  const Case cases[] = {
      {3,
       "No program is set up to open .json files: open it in a text editor, or pick a program for it in your file "
       "manager (right-click, Open With)."},
      {4, "The program that opens it failed (xdg-open ended with exit code 4).\n\nxdg-open: it went wrong"},
  };
  // A stand-in xdg-open first on the search path, which fails as xdg-utils' does.
  orvanta_test::TempDir bin;
  const fs::path opener = bin.path() / "xdg-open";
  // Copied into a string, since setenv() may make the pointer from getenv() invalid.
  const std::string path_before = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (platform::path_to_utf8(bin.path()) + ":" + path_before).c_str(), 1);
  orvanta_test::TempDir folder;
  const fs::path settings = folder.path() / "config.json";
  orvanta_test::write_file(settings, "{}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exit_code);
    orvanta_test::write_file(
        opener, "#!/bin/sh\necho \"xdg-open: it went wrong\" >&2\nexit " + std::to_string(c.exit_code) + "\n");
    // The script has just been written as an ordinary file and could not be run without the right
    // to execute it.
    fs::permissions(opener, fs::perms::owner_all);
    std::optional<std::string> reason;
    open_path(settings, [&](const std::string& said) { reason = said; });
    // The reason arrives after the opener has ended, through the event loop, so open_path() may
    // have returned long before. `reason` is declared outside the callback for that.
    EXPECT_TRUE(wait_serving_events([&] { return reason.has_value(); }));
    EXPECT_EQ(reason.value_or(""), c.reason);
  }
  // The search path belongs to the whole process, so it is put back for the tests that follow.
  setenv("PATH", path_before.c_str(), 1);
}

// Dismisses the first box that shows up on the GUI thread and records what it
// said, its icon and whether its caller was still waiting for it.
struct BoxWatch {
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  // True if the call that showed the box had not returned when the box was dismissed.
  bool caller_waited = false;
};

// Shows each kind of box from the GUI thread and from another thread. The box must appear among
// this thread's widgets with the right icon, and the call must not return before the box is
// dismissed.
TEST(TrayBoxes, AreShownOnTheGuiThreadWhileTheCallerWaitsFromAnyThread) {
  struct Kind {
    const char* what;
    void (*show)(const std::string& title, const std::string& text);
    QMessageBox::Icon icon;
  };
  for (const Kind& kind : {Kind{"error box", show_error_box, QMessageBox::Critical},
                           Kind{"information box", show_information_box, QMessageBox::Information}}) {
    for (const bool from_other_thread : {false, true}) {
      SCOPED_TRACE(std::string(kind.what) +
                   (from_other_thread ? ", called from another thread" : ", called on the GUI thread"));
      BoxWatch watch;
      // Atomic because the calling thread sets it while the GUI thread reads it.
      std::atomic<bool> returned{false};
      QTimer dismisser;
      // Runs on the GUI thread, also while a box is open, because the box's own event loop serves
      // timers.
      QObject::connect(&dismisser, &QTimer::timeout, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
          auto* box = qobject_cast<QMessageBox*>(widget);
          if (!box || !box->isVisible()) continue;
          // All is read before the click, since the click closes the box and lets its caller go
          // on.
          watch.title = box->windowTitle();
          watch.text = box->text();
          watch.icon = box->icon();
          // `returned` is set right after show() comes back, so false at this moment means the
          // caller is still inside it.
          watch.caller_waited = !returned;
          box->button(QMessageBox::Ok)->click();
          dismisser.stop();
        }
      });
      dismisser.start(5);

      if (from_other_thread) {
        std::thread caller([&] {
          kind.show("Orvanta tray", "Could not start Orvanta agent:\n\nno reason");
          returned = true;
        });
        // The GUI thread has to keep serving events here. It is the one that shows the box, and a
        // plain join() would leave both threads waiting for each other.
        EXPECT_TRUE(wait_until([&] {
          QCoreApplication::processEvents();
          return returned.load();
        }));
        caller.join();
      } else {
        kind.show("Orvanta tray", "Could not start Orvanta agent:\n\nno reason");
        returned = true;
      }

      EXPECT_EQ(watch.title, "Orvanta tray");
      EXPECT_EQ(watch.text, "Could not start Orvanta agent:\n\nno reason");
      EXPECT_EQ(watch.icon, kind.icon);
      EXPECT_TRUE(watch.caller_waited);
    }
  }
}

}  // namespace
