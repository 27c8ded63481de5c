// The agent's window with real Qt widgets: its look, and the two ways to stop.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <thread>

#include "icon_drawing.h"
#include "log.h"
#include "platform.h"
#include "settings.h"
#include "task.h"
#include "test_support.h"
#include "upload_queue.h"
#include "window.h"

using namespace orvanta;
using orvanta_test::LogCapture;
using orvanta_test::TempDir;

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
TaskEnd quick_task(StopEvent& stop) {
  while (!stop.is_set()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  log("Orvanta", "Agent stopped.");
  return std::nullopt;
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
    // The programs' icon, at every size of their icon file.
    EXPECT_EQ(window->windowIcon().availableSizes().size(), std::size(orvanta_icon::PROGRAM_ICON_SIZES));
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

TEST(Window, SessionEndReturnsOnlyOnceTheTaskHasFinished) {
  LogCapture log;
  std::vector<std::string> lines_at_return;
  when_shown([&](QWidget*) {
    on_session_end();
    lines_at_return = log.lines();
  });
  EXPECT_TRUE(run_gui_with_agent([](StopEvent& stop) -> TaskEnd {
    while (!stop.is_set()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Finishing the open clip and what is queued takes a while.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    orvanta::log("Orvanta", "Agent stopped.");
    return std::nullopt;
  }));
  EXPECT_EQ(lines_at_return,
            (std::vector<std::string>{"[Orvanta] Stop requested from GUI.", "[Orvanta] Agent stopped."}));
}

TEST(Window, WaitForTheTaskIsBounded) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  when_shown([](QWidget* window) { window->close(); });
  LogCapture log;
  // A task that ignores the stop flag, as an upload in progress does.
  EXPECT_FALSE(run_gui_with_agent(
      [release](StopEvent&) -> TaskEnd {
        while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return std::nullopt;
      },
      std::chrono::milliseconds(200)));
  EXPECT_EQ(count(log.lines(), "[Orvanta] Stop requested from GUI."), 1);
  release->store(true);
}

// The monitoring task as the agent program runs it, in the test's folder: the
// folder's lock, then the camera.
TaskEnd task_on_camera(StopEvent& stop, const TaskInputs& inputs) {
  return run_agent_in_folder(stop, inputs, open_camera, real_clock());
}

TEST(Window, SaysWhyOnceTheTaskEndsByItselfAndStillEndsAtOnce) {
  struct Case {
    const char* what;
    std::function<void(Json& config, const std::filesystem::path& folder)> set_up;
    std::function<TaskEnd(StopEvent&, const TaskInputs&)> task;
    std::string info;
    std::function<void(QWidget*)> stop;
    bool leaves_worker_waiting = false;
  };
  const auto press = [](QWidget* window) { window->findChild<QPushButton*>("stop")->click(); };
  const auto close_box = [](QWidget* window) { window->close(); };
  const auto nothing = [](Json&, const std::filesystem::path&) {};
  const Case cases[] = {
      {"camera", [](Json& config, const std::filesystem::path&) { config["camera_index"] = 97; }, task_on_camera,
       "Cannot open camera index 97.\nSee orvanta_agent.log in this folder.", press, true},
      {"setting that cannot be converted",
       [](Json& config, const std::filesystem::path&) { config["min_motion_area"] = "lots"; }, task_on_camera,
       "A setting in config.json cannot be used.\nSee orvanta_agent.log in this folder.", close_box},
      {"setting that cannot work", [](Json& config, const std::filesystem::path&) { config["fps"] = 0; },
       task_on_camera, "A setting in config.json cannot be used.\nSee orvanta_agent.log in this folder.", press},
      {"failure in the loop", nothing,
       [](StopEvent& stop, const TaskInputs& inputs) {
         return run_agent_on(
             stop, inputs,
             [](const AgentSettings&) {
               return std::optional<FrameSource>(
                   FrameSource{[](cv::Mat&) -> bool { throw std::runtime_error("camera gone"); }, [] {}});
             },
             real_clock());
       },
       "Monitoring ended by a failure.\nSee orvanta_agent.log in this folder.", press},
      {"second agent", nothing,
       [](StopEvent& stop, const TaskInputs& inputs) {
         // Another agent's lock on the folder, as it holds it while it watches.
         auto held = platform::try_lock_file(inputs.base_dir / AGENT_LOCK_FILENAME);
         EXPECT_TRUE(held);
         TaskEnd end = task_on_camera(stop, inputs);
         return end;
       },
       "Another Orvanta agent is already\nwatching from this folder.", close_box},
      {"lock that cannot be taken",
       [](Json&, const std::filesystem::path& folder) {
         std::filesystem::create_directory(folder / AGENT_LOCK_FILENAME);
       },
       task_on_camera, "Cannot take orvanta_agent.lock.\nSee orvanta_agent.log in this folder.", press},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "clips");
    Json config = default_config();
    c.set_up(config, dir.path());
    UploadQueue queue;
    const TaskInputs inputs{config, dir.path(), dir.path() / "clips", std::nullopt, queue};
    LogCapture log;
    testing::internal::CaptureStderr();
    when_shown([&c](QWidget* window) {
      auto* title = window->findChild<QLabel*>("title");
      auto* timer = new QTimer;
      QObject::connect(timer, &QTimer::timeout, [timer, title, window, &c] {
        if (title->text() == "Orvanta is running") return;
        timer->stop();
        timer->deleteLater();
        EXPECT_EQ(title->text(), "Orvanta is not monitoring");
        auto* info = window->findChild<QLabel*>("info");
        EXPECT_EQ(info->text().toStdString(), c.info);
        // Same window: size, button, and the reason fits inside the frame.
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(window->size(), QSize(280, 120));
        EXPECT_EQ(window->findChild<QPushButton*>("stop")->text(), "Stop Orvanta");
        EXPECT_LE(info->sizeHint().width(), 280 - 2 * 10);
        c.stop(window);
      });
      timer->start(10);
    });
    // The task is over, so the program ends without waiting for it.
    EXPECT_TRUE(run_gui_with_agent([&c, &inputs](StopEvent& stop) { return c.task(stop, inputs); }));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(agent_window(), nullptr);
    EXPECT_EQ(count(log.lines(), "[Orvanta] Stop requested from GUI."), 1);
    // A task that ended before its shutdown leaves the upload worker waiting; end it.
    if (c.leaves_worker_waiting) {
      queue.put(std::nullopt);
      queue.wait_all_done();
    }
  }
}
