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
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop.h"
#include "icon_image.h"
#include "process_control.h"
#include "test_support.h"
#include "test_tray_fake_agent.h"
#include "tray_gui.h"
#include "tray_menu.h"
#include "tray_program.h"
#include "tray_qt.h"

namespace {

namespace fs = std::filesystem;
using namespace orvanta_tray;
using orvanta_test::wait_until;
using tray_test::install_fake_agent;
using tray_test::wait_for_report;

std::vector<std::pair<std::string, std::string>> BOXES;
std::vector<std::pair<std::string, std::string>> INFORMATION_BOXES;
std::vector<fs::path> OPENED;

void record_box(const std::string& title, const std::string& text) { BOXES.emplace_back(title, text); }
void record_information_box(const std::string& title, const std::string& text) {
  INFORMATION_BOXES.emplace_back(title, text);
}
void record_opened(const fs::path& folder) { OPENED.push_back(folder); }

std::optional<long long> held_agent_id() {
  std::lock_guard<std::mutex> lock(AGENT_LOCK);
  if (!AGENT_PROC) return std::nullopt;
  return AGENT_PROC->id();
}

QImage as_qimage(const IconImage& image) {
  return QImage(image.rgba.data(), image.width, image.height, image.width * 4, QImage::Format_RGBA8888).copy();
}

// Runs the event loop until something ends it, or fails the test after 30 s
// instead of hanging it; the loop's status.
int run_loop_guarded() {
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { end_event_loop(2); });
  guard.start(30000);
  return run_event_loop();
}

class TrayQt : public testing::Test {
 protected:
  void SetUp() override {
    BASE_DIR = temp_.path();
    BOXES.clear();
    INFORMATION_BOXES.clear();
    OPENED.clear();
    ERROR_BOX = record_box;
    INFORMATION_BOX = record_information_box;
    FOLDER_OPENER = record_opened;
    icon_ = build_tray_icon();
  }

  void TearDown() override {
    remove_tray_icon(icon_);
    stop_agent();
    ERROR_BOX = nullptr;
    INFORMATION_BOX = nullptr;
    FOLDER_OPENER = nullptr;
    BASE_DIR = saved_base_dir_;
  }

  QAction* item(const char* text) {
    for (QAction* action : icon_->menu.actions())
      if (action->text() == QString::fromUtf8(text)) return action;
    ADD_FAILURE() << "no menu item " << text;
    return nullptr;
  }

  QImage shown_image() const {
    return icon_->icon.icon().pixmap(ICON_SIZE, ICON_SIZE).toImage().convertToFormat(QImage::Format_RGBA8888);
  }

  // Starts the fake agent through the menu and waits until it has reported; its id.
  long long start_agent() {
    if (!fs::exists(temp_.path() / AGENT_NAME)) install_fake_agent(temp_.path(), AGENT_NAME);
    item("Start Orvanta")->trigger();
    const auto id = held_agent_id();
    EXPECT_TRUE(id.has_value());
    if (!id) return 0;
    EXPECT_TRUE(wait_for_report(temp_.path(), *id).has_value()) << "the agent did not report";
    return *id;
  }

  orvanta_test::TempDir temp_;
  fs::path saved_base_dir_ = BASE_DIR;
  TrayIcon* icon_ = nullptr;
};

TEST_F(TrayQt, IsNamedOrvantaGreyWithNoAgentAndHasTheMenuInOrder) {
  EXPECT_EQ(icon_->icon.objectName(), "Orvanta");
  EXPECT_EQ(icon_->icon.toolTip(), "Orvanta");
  EXPECT_EQ(shown_image(), as_qimage(create_icon_image(false)));

  EXPECT_EQ(icon_->icon.contextMenu(), &icon_->menu);
  EXPECT_EQ(icon_->menu.defaultAction(), nullptr);
  QStringList rows;
  for (QAction* action : icon_->menu.actions()) {
    rows << (action->isSeparator() ? "---" : action->text());
    EXPECT_TRUE(action->isEnabled()) << action->text().toStdString();
    EXPECT_FALSE(action->isCheckable()) << action->text().toStdString();
  }
  EXPECT_EQ(rows, QStringList({"Start Orvanta", "Stop Orvanta", "---", "Open clips folder", "Exit Orvanta"}));
}

TEST_F(TrayQt, StartAndStopItemsStartTheAgentOnceAndStopItTheIconFollowing) {
  const long long first = start_agent();
  EXPECT_EQ(shown_image(), as_qimage(create_icon_image(true)));
  item("Start Orvanta")->trigger();
  EXPECT_EQ(held_agent_id(), first) << "a second start while it runs does nothing";

  item("Stop Orvanta")->trigger();
  EXPECT_FALSE(held_agent_id().has_value());
  EXPECT_FALSE(is_agent_running());
  EXPECT_EQ(shown_image(), as_qimage(create_icon_image(false)));
  EXPECT_TRUE(BOXES.empty());
}

TEST_F(TrayQt, TickTurnsTheIconGreyAndReapsTheAgentOnceItEndedByItself) {
  const long long id = start_agent();
  tray_test::ask_to_end(temp_.path(), id);

  EXPECT_TRUE(wait_until([&] {
    on_tick(*icon_);
    return shown_image() == as_qimage(create_icon_image(false));
  }));
  EXPECT_TRUE(kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH) << "the ended agent was not reaped";
}

TEST_F(TrayQt, OpenClipsFolderOpensTheClipsFolderElseTheTraysFolder) {
  struct Case {
    const char* name;
    bool clips_folder;
    bool clips_file;
    const char* expected;
  };
  const Case cases[] = {
      {"clips folder present", true, false, "clips"},
      {"no clips folder", false, false, ""},
      {"clips is a file", false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvanta_test::TempDir base;
    BASE_DIR = base.path();
    OPENED.clear();
    if (c.clips_folder) fs::create_directory(base.path() / "clips");
    if (c.clips_file) orvanta_test::write_file(base.path() / "clips", "");

    item("Open clips folder")->trigger();

    const fs::path expected = *c.expected ? base.path() / c.expected : base.path();
    EXPECT_EQ(OPENED, std::vector<fs::path>{expected});
  }
}

TEST_F(TrayQt, ExitAndARequestToEndStopTheStartedAgentHideTheIconAndEndTheLoop) {
  const fs::path agent = install_fake_agent(temp_.path(), AGENT_NAME);
  platform::StartResult other = platform::start_detached(agent, temp_.path());
  ASSERT_TRUE(other.started) << other.error;
  ASSERT_TRUE(wait_for_report(temp_.path(), other.process.id()).has_value());

  for (const bool by_request : {false, true}) {
    SCOPED_TRACE(by_request ? "asked to end from another thread" : "\"Exit Orvanta\" picked");
    remove_tray_icon(icon_);
    icon_ = build_tray_icon();
    start_agent();
    ASSERT_TRUE(icon_->icon.isVisible() || !QSystemTrayIcon::isSystemTrayAvailable());

    if (by_request) {
      start_tick(*icon_, std::chrono::milliseconds(10), on_tick);
      std::thread(request_exit).join();
    } else {
      QTimer::singleShot(0, item("Exit Orvanta"), &QAction::trigger);
    }
    EXPECT_EQ(run_loop_guarded(), 0);

    EXPECT_FALSE(icon_->icon.isVisible());
    EXPECT_FALSE(held_agent_id().has_value());
    EXPECT_TRUE(platform::process_running(other.process)) << "an agent the tray did not start keeps running";
  }
  platform::terminate_process(other.process);
  ASSERT_TRUE(wait_until([&] { return !platform::process_running(other.process); }));
}

TEST_F(TrayQt, LeftClickOpensTheMenuAtThePointer) {
  ASSERT_FALSE(icon_->menu.isVisible());

  emit icon_->icon.activated(QSystemTrayIcon::Trigger);

  EXPECT_TRUE(icon_->menu.isVisible());
  icon_->menu.hide();
}

TEST_F(TrayQt, WithoutANotificationAreaTheTrayShowsWhatIsMissingAndEndsWithStatusOne) {
  install_fake_agent(temp_.path(), AGENT_NAME);
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "the offscreen platform has no tray";

  EXPECT_EQ(run_tray(std::chrono::milliseconds(0)), 1);

  ASSERT_EQ(BOXES.size(), 1u);
  EXPECT_EQ(BOXES[0].first, "Orvanta tray error");
  EXPECT_NE(BOXES[0].second.find("notification area (system tray)"), std::string::npos) << BOXES[0].second;
  EXPECT_FALSE(held_agent_id().has_value()) << "no agent is started without an icon to stop it from";
}

TEST_F(TrayQt, SecondTrayInTheFolderShowsItsBoxAndStartsNothingUntilTheFirstLetsGo) {
  install_fake_agent(temp_.path(), AGENT_NAME);
  std::optional<platform::FileLock> first = platform::try_lock_file(temp_.path() / "orvanta_tray.lock");
  ASSERT_TRUE(first.has_value());

  EXPECT_EQ(run_tray(std::chrono::milliseconds(0)), 1);

  EXPECT_EQ(INFORMATION_BOXES,
            (std::vector<std::pair<std::string, std::string>>{{"Orvanta tray", "Orvanta tray is already running."}}));
  EXPECT_TRUE(BOXES.empty()) << "no error: the tray that runs is all the user needs";
  EXPECT_FALSE(held_agent_id().has_value());

  first.reset();
  BOXES.clear();
  EXPECT_EQ(run_tray(std::chrono::milliseconds(0)), 1);
  ASSERT_EQ(BOXES.size(), 1u);
  EXPECT_EQ(BOXES[0].first, "Orvanta tray error") << "past the lock, on to the notification area";
}

TEST_F(TrayQt, LockFileThatCannotBeOpenedIsNoSignOfAnotherTray) {
  fs::create_directory(temp_.path() / "orvanta_tray.lock");

  EXPECT_EQ(run_tray(std::chrono::milliseconds(0)), 1);

  ASSERT_EQ(BOXES.size(), 1u);
  EXPECT_EQ(BOXES[0].first, "Orvanta tray error") << "past the lock, on to the notification area";
}

// Dismisses the first box that shows up on the GUI thread and records what it
// said, its icon and whether its caller was still waiting for it.
struct BoxWatch {
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  bool caller_waited = false;
};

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
      std::atomic<bool> returned{false};
      QTimer dismisser;
      QObject::connect(&dismisser, &QTimer::timeout, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
          auto* box = qobject_cast<QMessageBox*>(widget);
          if (!box || !box->isVisible()) continue;
          watch.title = box->windowTitle();
          watch.text = box->text();
          watch.icon = box->icon();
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
