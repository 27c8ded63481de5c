// The tray's icon image, menu, handlers, error box and start without a
// notification area, with real Qt objects on the offscreen platform and the
// fake agent standing in for the agent.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop.h"
#include "process_control.h"
#include "test_support.h"
#include "test_tray_fake_agent.h"
#include "tray_icon.h"

namespace {

namespace fs = std::filesystem;
using namespace orvanta_tray;
using tray_test::install_fake_agent;
using tray_test::wait_for_report;
using tray_test::wait_until;

std::vector<std::pair<std::string, std::string>> BOXES;
std::vector<fs::path> OPENED;

void record_box(const std::string& title, const std::string& text) { BOXES.emplace_back(title, text); }
void record_opened(const fs::path& folder) { OPENED.push_back(folder); }

std::optional<long long> held_agent_id() {
  std::lock_guard<std::mutex> lock(AGENT_LOCK);
  if (!AGENT_PROC) return std::nullopt;
  return AGENT_PROC->id;
}

class TrayIcon : public testing::Test {
 protected:
  void SetUp() override {
    BASE_DIR = temp_.path();
    BOXES.clear();
    OPENED.clear();
    ERROR_BOX = record_box;
    FOLDER_OPENER = record_opened;
    icon_ = build_tray_icon();
  }

  void TearDown() override {
    icon_.reset();
    stop_agent();
    ERROR_BOX = nullptr;
    FOLDER_OPENER = open_folder;
    BASE_DIR = saved_base_dir_;
  }

  QAction* item(const char* text) {
    for (QAction* action : icon_->contextMenu()->actions())
      if (action->text() == QString::fromUtf8(text)) return action;
    ADD_FAILURE() << "no menu item " << text;
    return nullptr;
  }

  orvanta_test::TempDir temp_;
  fs::path saved_base_dir_ = BASE_DIR;
  std::unique_ptr<QSystemTrayIcon> icon_;
};

TEST(TrayIconImage, IsTheRingAndDiscOnAClearSquare) {
  const QColor clear(0, 0, 0, 0);
  const QColor white(255, 255, 255, 255);
  const QColor green(0, 200, 0, 255);
  const QColor grey(150, 150, 150, 255);
  struct Pixel {
    int x, y;
    const char* where;
    bool disc;  // takes the disc's colour; otherwise `colour`
    QColor colour;
  };
  const Pixel pixels[] = {
      {0, 0, "top-left corner", false, clear},
      {63, 0, "top-right corner", false, clear},
      {0, 63, "bottom-left corner", false, clear},
      {63, 63, "bottom-right corner", false, clear},
      {32, 7, "just above the ring", false, clear},
      {32, 8, "ring, top, outer pixel", false, white},
      {32, 9, "ring, top, inner pixel", false, white},
      {8, 32, "ring, left", false, white},
      {55, 32, "ring, right", false, white},
      {32, 55, "ring, bottom", false, white},
      {32, 56, "just below the ring", false, clear},
      {32, 11, "between ring and disc", false, clear},
      {20, 20, "corner of the disc's box", false, clear},
      {32, 15, "just above the disc", false, clear},
      {32, 16, "disc, top edge", true, {}},
      {16, 32, "disc, left edge", true, {}},
      {32, 32, "disc, centre", true, {}},
      {47, 32, "disc, right edge", true, {}},
      {32, 48, "just below the disc", false, clear},
  };
  for (const bool active : {true, false}) {
    const QImage image = create_icon_image(active);
    ASSERT_EQ(image.size(), QSize(64, 64));
    EXPECT_EQ(image.format(), QImage::Format_RGBA8888);
    for (const Pixel& p : pixels) {
      const QColor expected = p.disc ? (active ? green : grey) : p.colour;
      EXPECT_EQ(image.pixelColor(p.x, p.y).rgba(), expected.rgba())
          << (active ? "active, " : "inactive, ") << p.where << " (" << p.x << "," << p.y << ")";
    }
  }
}

TEST_F(TrayIcon, IsNamedOrvantaWithTheActiveImageAndTheMenuInOrder) {
  EXPECT_EQ(icon_->objectName(), "Orvanta");
  EXPECT_EQ(icon_->toolTip(), "Orvanta");
  EXPECT_EQ(icon_->icon().pixmap(64, 64).toImage().convertToFormat(QImage::Format_RGBA8888),
            create_icon_image(true));

  QMenu* menu = icon_->contextMenu();
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->defaultAction(), nullptr);
  QStringList rows;
  for (QAction* action : menu->actions()) {
    rows << (action->isSeparator() ? "---" : action->text());
    EXPECT_TRUE(action->isEnabled()) << action->text().toStdString();
    EXPECT_FALSE(action->isCheckable()) << action->text().toStdString();
  }
  EXPECT_EQ(rows, QStringList({"Start Orvanta", "Stop Orvanta", "---", "Open clips folder", "Exit Orvanta"}));
}

TEST_F(TrayIcon, StartAndStopItemsStartTheAgentOnceAndStopIt) {
  install_fake_agent(temp_.path(), AGENT_NAME);

  item("Start Orvanta")->trigger();
  const auto first = held_agent_id();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(wait_for_report(temp_.path(), *first).has_value());
  item("Start Orvanta")->trigger();
  EXPECT_EQ(held_agent_id(), first) << "a second start while it runs does nothing";

  item("Stop Orvanta")->trigger();
  EXPECT_FALSE(held_agent_id().has_value());
  EXPECT_FALSE(is_agent_running());
  EXPECT_TRUE(BOXES.empty());
}

TEST_F(TrayIcon, OpenClipsFolderOpensTheClipsFolderElseTheTraysFolder) {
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

TEST_F(TrayIcon, ExitStopsTheStartedAgentHidesTheIconAndEndsTheLoop) {
  const fs::path agent = install_fake_agent(temp_.path(), AGENT_NAME);
  platform::StartResult other = platform::start_detached(agent, temp_.path());
  ASSERT_TRUE(other.started) << other.error;
  item("Start Orvanta")->trigger();
  const auto started = held_agent_id();
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(wait_for_report(temp_.path(), *started).has_value());
  icon_->show();

  QTimer::singleShot(0, item("Exit Orvanta"), &QAction::trigger);
  // Ends the loop should the item fail to, so that a fault fails the test
  // instead of hanging it.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(2); });
  guard.start(30000);
  const int status = QApplication::exec();

  EXPECT_EQ(status, 0);
  EXPECT_FALSE(icon_->isVisible());
  EXPECT_FALSE(held_agent_id().has_value());
  EXPECT_TRUE(platform::process_running(other.process)) << "an agent the tray did not start keeps running";
  platform::terminate_process(other.process);
  ASSERT_TRUE(wait_until([&] { return !platform::process_running(other.process); }));
  platform::release_process(other.process);
}

TEST_F(TrayIcon, WithoutANotificationAreaTheTrayShowsWhatIsMissingAndEndsWithStatusOne) {
  install_fake_agent(temp_.path(), AGENT_NAME);
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "the offscreen platform has no tray";

  EXPECT_EQ(run_tray(std::chrono::milliseconds(0)), 1);

  ASSERT_EQ(BOXES.size(), 1u);
  EXPECT_EQ(BOXES[0].first, "Orvanta tray error");
  EXPECT_NE(BOXES[0].second.find("notification area (system tray)"), std::string::npos) << BOXES[0].second;
  EXPECT_FALSE(held_agent_id().has_value()) << "no agent is started without an icon to stop it from";
}

TEST(TrayMissingText, TellsHowToGetANotificationAreaOnThisDesktop) {
  const std::pair<const char*, const char*> cases[] = {
      {"GNOME", "gnome-shell-extension-appindicator"},
      {"ubuntu:GNOME", "gnome-shell-extension-appindicator"},
      {"KDE", "\"System Tray\" widget"},
      {"XFCE", "\"Status Tray Plugin\""},
      {"MATE", "\"Notification Area\" applet"},
      {"", "trayer"},
      {"sway", "trayer"},
  };
  for (const auto& [desktop, advice] : cases) {
    const std::string text = missing_tray_text(desktop);
    EXPECT_NE(text.find("notification area (system tray)"), std::string::npos) << desktop;
    EXPECT_NE(text.find(advice), std::string::npos) << desktop << ": " << text;
  }
}

// Dismisses the first error box that shows up on the GUI thread and records
// what it said and whether its caller was still waiting for it.
struct BoxWatch {
  QString title;
  QString text;
  bool critical = false;
  bool caller_waited = false;
};

TEST(TrayErrorBox, IsShownOnTheGuiThreadWhileTheCallerWaitsFromAnyThread) {
  for (const bool from_other_thread : {false, true}) {
    SCOPED_TRACE(from_other_thread ? "called from another thread" : "called on the GUI thread");
    BoxWatch watch;
    std::atomic<bool> returned{false};
    QTimer dismisser;
    QObject::connect(&dismisser, &QTimer::timeout, [&] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (!box || !box->isVisible()) continue;
        watch.title = box->windowTitle();
        watch.text = box->text();
        watch.critical = box->icon() == QMessageBox::Critical;
        watch.caller_waited = !returned;
        box->button(QMessageBox::Ok)->click();
        dismisser.stop();
      }
    });
    dismisser.start(5);

    if (from_other_thread) {
      std::thread caller([&] {
        show_error_box("Orvanta tray", "Could not start Orvanta agent:\n\nno reason");
        returned = true;
      });
      EXPECT_TRUE(wait_until([&] {
        QCoreApplication::processEvents();
        return returned.load();
      }));
      caller.join();
    } else {
      show_error_box("Orvanta tray", "Could not start Orvanta agent:\n\nno reason");
      returned = true;
    }

    EXPECT_EQ(watch.title, "Orvanta tray");
    EXPECT_EQ(watch.text, "Could not start Orvanta agent:\n\nno reason");
    EXPECT_TRUE(watch.critical);
    EXPECT_TRUE(watch.caller_waited);
  }
}

}  // namespace
