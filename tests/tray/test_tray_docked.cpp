// The tray's Qt side docked in a real notification area: Xvfb with trayer,
// and this process's own QApplication on that display, so that the icon the
// tray shows is the one on the screen. The fake agent writes the status file
// as the agent does; for each state the icon's colour is read off the screen,
// the tooltip off the icon, and the notification off the balloon Qt shows
// for it (Qt's own, where no notification service runs): a new problem is
// told once, and never again while it is known.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QSystemTrayIcon>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "display.h"
#include "platform.h"
#include "process_control.h"
#include "test_support.h"
#include "test_tray_fake_agent.h"
#include "tray_gui.h"
#include "tray_menu.h"
#include "tray_qt.h"

namespace {

namespace fs = std::filesystem;
using namespace orvanta_tray;
using orvanta_test::Rgb;

// The display this process shows on, or why there is none.
orvanta_test::VirtualDisplay* SCREEN = nullptr;
std::string NO_SCREEN;

const Rgb GREEN{0, 200, 0};
const Rgb AMBER{255, 176, 0};
const Rgb GREY{150, 150, 150};

template <typename Condition>
bool wait_serving_events(Condition condition) {
  return orvanta_test::wait_until([&] {
    QCoreApplication::processEvents();
    return condition();
  });
}

// The balloon Qt shows for a notification, while it is up.
QWidget* shown_balloon() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (widget->isVisible() && std::string(widget->metaObject()->className()) == "QBalloonTip") return widget;
  return nullptr;
}

// The texts of the balloon that is up, title first; nothing when none is.
std::optional<std::vector<std::string>> take_balloon() {
  QWidget* balloon = shown_balloon();
  if (!balloon) return std::nullopt;
  std::vector<std::string> texts;
  for (const QLabel* label : balloon->findChildren<QLabel*>())
    if (!label->text().isEmpty()) texts.push_back(label->text().toStdString());
  balloon->hide();
  return texts;
}

std::string local_date() {
  const std::tm now = platform::local_time(std::time(nullptr));
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &now);
  return text;
}

class TrayDocked : public testing::Test {
 protected:
  void SetUp() override {
    if (!SCREEN) GTEST_SKIP() << NO_SCREEN;
    tray_test::install_fake_agent(temp_.path(), AGENT_NAME);
    icon_ = build_tray_icon(tray_);
    ASSERT_TRUE(wait_serving_events([&] { return icon_->icon.geometry().width() > 1; })) << "the icon did not dock";
  }

  void TearDown() override {
    if (icon_) close_tray_icon(icon_);
    tray_.agent.stop_agent();
  }

  // The colour of the icon's disc on the screen, left of its mark.
  std::optional<Rgb> icon_colour() {
    const QRect at = icon_->icon.geometry();
    return SCREEN->screen_pixel(at.x() + at.width() * 3 / 8, at.y() + at.height() / 2);
  }

  orvanta_test::TempDir temp_;
  // No box: an agent that ends is told of in a notification, however soon.
  Tray tray_{temp_.path(), Desktop{}, std::chrono::milliseconds(0)};
  TrayIcon* icon_ = nullptr;
};

TEST_F(TrayDocked, ShowsEachStateInItsColourAndTooltipAndTellsOfEachNewProblemOnce) {
  EXPECT_TRUE(wait_serving_events([&] { return icon_colour() == GREY; }));
  EXPECT_EQ(icon_->icon.toolTip(), "Orvanta is not running");
  for (QAction* action : icon_->menu.actions())
    if (action->text() == "Start Orvanta") action->trigger();
  const AgentRun started = tray_.agent.agent_run();
  ASSERT_EQ(started.kind, AgentRun::Kind::running);
  const long long agent_id = started.pid;
  ASSERT_TRUE(tray_test::wait_for_report(temp_.path(), agent_id).has_value());

  const std::string stale = std::to_string(static_cast<long long>(std::time(nullptr)) - 60);
  const std::string camera = R"("camera": "camera 0", )";
  const std::string monitoring = R"("state": "monitoring", "problem": null, "message": "Watching camera 0", )" +
                                 camera + R"("last_clip_sent": ")" + local_date() + R"( 10:42:07")";
  const std::string refused = R"("state": "attention", "problem": "upload_refused", "status": 401, )" + camera +
                              R"("message": "The service refused the last clip: 401 invalid key", "clips_waiting": 3)";
  const std::string no_camera = R"("state": "not_monitoring", "problem": "no_camera", )" + camera +
                                R"("message": "Cannot open camera index 0, trying again")";
  struct Step {
    const char* name;
    std::string status;  // written by the agent; empty: the agent ends by itself
    Rgb colour;
    std::string tooltip;
    std::vector<std::string> notification;  // title and text; empty for none
  };
  const Step steps[] = {
      {"first seen a minute old",
       monitoring + R"(, "updated_unix": )" + stale,
       AMBER,
       "Orvanta is not responding",
       {"Orvanta is not responding", "The agent has not renewed its status for 30 s; it may hang."}},
      {"renewed", monitoring, GREEN, "Orvanta: watching camera 0, last clip sent 10:42", {}},
      {"clips refused",
       refused,
       AMBER,
       "Orvanta: clips are not sent (401), 3 waiting",
       {"Orvanta needs attention", "The service refused the last clip: 401 invalid key. 3 clips wait to be sent."}},
      {"still refused", refused, AMBER, "Orvanta: clips are not sent (401), 3 waiting", {}},
      {"all well again", monitoring, GREEN, "Orvanta: watching camera 0, last clip sent 10:42", {}},
      {"refused again soon after", refused, AMBER, "Orvanta: clips are not sent (401), 3 waiting", {}},
      {"camera gone",
       no_camera,
       AMBER,
       "Orvanta is not monitoring: cannot open camera index 0, trying again",
       {"Orvanta is not monitoring", "Cannot open camera index 0, trying again."}},
      {"agent ended by itself",
       "",
       GREY,
       "Orvanta is not running",
       {"Orvanta stopped", "Cannot open camera index 0, trying again."}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.status.empty()) {
      tray_test::ask_to_end(temp_.path(), agent_id);
      ASSERT_TRUE(orvanta_test::wait_until([this] { return tray_.agent.agent_run().kind == AgentRun::Kind::ended; }));
    } else {
      ASSERT_TRUE(tray_test::write_agent_status(temp_.path(), step.status));
    }

    on_tick(*icon_);

    EXPECT_EQ(icon_->icon.toolTip().toStdString(), step.tooltip);
    const auto balloon = take_balloon();
    EXPECT_EQ(balloon.value_or(std::vector<std::string>{}), step.notification);
    EXPECT_TRUE(wait_serving_events([&] { return icon_colour() == step.colour; }))
        << "the screen shows (" << icon_colour().value_or(Rgb{}).r << "," << icon_colour().value_or(Rgb{}).g << ","
        << icon_colour().value_or(Rgb{}).b << ")";
    on_tick(*icon_);
    EXPECT_FALSE(take_balloon().has_value()) << "told twice";
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no display.
  std::optional<orvanta_test::VirtualDisplay> display;
  if (!GTEST_FLAG_GET(list_tests)) {
    if (!orvanta_test::have_program("Xvfb") || !orvanta_test::have_program("trayer")) {
      NO_SCREEN = "Xvfb and trayer are not installed (scripts/install-deps.sh installs them)";
    } else {
      display.emplace();
      if (!display->started() || !display->start_tray_host()) {
        NO_SCREEN = display->error();
      } else {
        SCREEN = &*display;
      }
    }
  }
  if (!SCREEN) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
