// The agent's window with real Qt widgets: its look, and the two ways to stop.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <thread>

#include "agent.h"
#include "test_support.h"
#include "window.h"

using namespace orvanta;
using orvanta_test::LogCapture;

namespace {

QWidget* agent_window() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (widget->windowTitle() == "Orvanta Monitoring" && widget->isVisible()) return widget;
  return nullptr;
}

// Runs `act` on the window once it is shown.
void when_shown(std::function<void(QWidget*)> act) {
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    if (QWidget* window = agent_window()) {
      timer->stop();
      timer->deleteLater();
      act(window);
    }
  });
  timer->start(10);
}

// A monitoring task that ends as soon as it is asked to, as with nothing queued.
void quick_task(StopEvent& stop) {
  while (!stop.is_set()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  log("Orvanta", "Agent stopped.");
}

int count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

}  // namespace

TEST(Window, ShowsTitleTextsAndAFixedSize) {
  LogCapture log;
  when_shown([](QWidget* window) {
    EXPECT_EQ(window->size(), QSize(280, 120));
    EXPECT_EQ(window->minimumSize(), QSize(280, 120));
    EXPECT_EQ(window->maximumSize(), QSize(280, 120));
    auto* title = window->findChild<QLabel*>("title");
    auto* info = window->findChild<QLabel*>("info");
    auto* button = window->findChild<QPushButton*>("stop");
    ASSERT_TRUE(title && info && button);
    EXPECT_EQ(title->text(), "Orvanta is running");
    EXPECT_EQ(title->font().family(), "Segoe UI");
    EXPECT_EQ(title->font().pointSize(), 11);
    EXPECT_TRUE(title->font().bold());
    EXPECT_EQ(info->text(), "Close this window or click the button\nbelow to stop monitoring.");
    EXPECT_EQ(info->font().pointSize(), 9);
    EXPECT_FALSE(info->font().bold());
    EXPECT_EQ(button->text(), "Stop Orvanta");
    EXPECT_EQ(button->width(), button->fontMetrics().horizontalAdvance(QString(20, QLatin1Char('0'))));
    // Stacked top to bottom, inside the 10-pixel margin.
    EXPECT_LT(title->geometry().bottom(), info->geometry().top());
    EXPECT_LT(info->geometry().bottom(), button->geometry().top());
    EXPECT_GE(title->geometry().top(), 10);
    EXPECT_LE(button->geometry().bottom(), 120 - 10);
    button->click();
  });
  EXPECT_TRUE(run_gui_with_agent(quick_task));
}

TEST(Window, ButtonAndCloseBoxEachStopOnceAndEndAfterTheTask) {
  struct Way {
    const char* what;
    std::function<void(QWidget*)> stop;
  };
  const Way ways[] = {
      {"button", [](QWidget* window) { window->findChild<QPushButton*>("stop")->click(); }},
      {"close box", [](QWidget* window) { window->close(); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    LogCapture log;
    when_shown(way.stop);
    EXPECT_TRUE(run_gui_with_agent(quick_task));
    EXPECT_EQ(agent_window(), nullptr);
    const auto lines = log.lines();
    EXPECT_EQ(lines, (std::vector<std::string>{"[Orvanta] Stop requested from GUI.", "[Orvanta] Agent stopped."}));
  }
}

TEST(Window, WaitForTheTaskIsBounded) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  when_shown([](QWidget* window) { window->close(); });
  LogCapture log;
  // A task that ignores the stop flag, as an upload in progress does.
  EXPECT_FALSE(run_gui_with_agent([release](StopEvent&) {
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }, std::chrono::milliseconds(200)));
  EXPECT_EQ(count(log.lines(), "[Orvanta] Stop requested from GUI."), 1);
  release->store(true);
}

TEST(Window, StaysUntilClosedWhenTheTaskEndsByItself) {
  LogCapture log;
  auto task_ended = std::make_shared<std::atomic<bool>>(false);
  when_shown([task_ended](QWidget* window) {
    // Check again once the task is long over: the window is still there.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, task_ended, window] {
      if (!task_ended->load()) return;
      timer->stop();
      timer->deleteLater();
      EXPECT_TRUE(window->isVisible());
      EXPECT_EQ(window->findChild<QLabel*>("title")->text(), "Orvanta is running");
      window->close();
    });
    timer->start(10);
  });
  EXPECT_TRUE(run_gui_with_agent([task_ended](StopEvent&) {
    orvanta::log("Orvanta", "ERROR: Cannot open camera index 9");
    task_ended->store(true);
  }));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[Orvanta] ERROR: Cannot open camera index 9",
                                                   "[Orvanta] Stop requested from GUI."}));
}
