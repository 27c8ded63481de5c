// The agent's window with real Qt widgets: its look, the ways to stop, texts
// that follow the health at every change, and the agent program's start-up
// in real folders, each way it cannot monitor shown in its window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "icon_drawing.h"
#include "log.h"
#include "orvanta_names.h"
#include "platform.h"
#include "settings.h"
#include "shared_state.h"
#include "startup.h"
#include "status_file.h"
#include "task.h"
#include "test_end_to_end_support.h"
#include "test_support.h"
#include "upload_queue.h"
#include "program.h"
#include "window.h"

using namespace orvanta;
using orvanta_test::LogCapture;
using orvanta_test::TempDir;

namespace {

const std::filesystem::path LOG_PATH = "/srv/orvanta/orvanta_agent.log";

QWidget* agent_window() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (widget->windowTitle() == "Orvanta Monitoring" && widget->isVisible()) return widget;
  return nullptr;
}

WindowTexts texts_of(QWidget* window) {
  return {window->findChild<QLabel*>("title")->text().toStdString(),
          window->findChild<QLabel*>("info")->text().toStdString()};
}

// Runs `act` on the window every 10 ms once it is shown, until it gives true.
void while_shown(std::function<bool(QWidget*)> act) {
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    QWidget* window = agent_window();
    if (window && act(window)) {
      timer->stop();
      timer->deleteLater();
    }
  });
  timer->start(10);
}

// Runs `act` on the window once it is shown.
void when_shown(std::function<void(QWidget*)> act) {
  while_shown([act](QWidget* window) {
    act(window);
    return true;
  });
}

// A monitoring task that ends as soon as it is asked to, as with nothing queued.
TaskEnd quick_task(StopEvent& stop) {
  stop.wait();
  log("Orvanta", "Agent stopped.");
  return std::nullopt;
}

int count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

}  // namespace

TEST(Window, ShowsTitleTextsAndAFixedSize) {
  LogCapture log;
  Health health;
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
    // The state's icon, at every size of the programs' icon file.
    EXPECT_EQ(window->windowIcon().availableSizes().size(), std::size(orvanta_icon::PROGRAM_ICON_SIZES));
    button->click();
  });
  EXPECT_TRUE(run_gui_with_agent(health, LOG_PATH, quick_task));
}

TEST(Window, ButtonCloseBoxAndTheSystemEachStopOnceAndEndAfterTheTask) {
  struct Way {
    const char* what;
    std::function<void(QWidget*)> stop;
    const char* said;
  };
  const Way ways[] = {
      {"button", [](QWidget* window) { window->findChild<QPushButton*>("stop")->click(); },
       "[Orvanta] Stop requested from GUI."},
      {"close box", [](QWidget* window) { window->close(); }, "[Orvanta] Stop requested from GUI."},
      // A signal or the end of the session, from a thread of its own.
      {"the system", [](QWidget*) { std::thread(stop_by_system).join(); }, "[Orvanta] Stop requested by the system."},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    LogCapture log;
    Health health;
    when_shown(way.stop);
    EXPECT_TRUE(run_gui_with_agent(health, LOG_PATH, quick_task));
    EXPECT_EQ(agent_window(), nullptr);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{way.said, "[Orvanta] Agent stopped."}));
  }
}

TEST(Window, SessionEndReturnsOnlyOnceTheTaskHasFinished) {
  LogCapture log;
  Health health;
  std::vector<std::string> lines_at_return;
  bool shown_at_return = false;
  when_shown([&](QWidget*) {
    on_session_end();
    lines_at_return = log.lines();
    shown_at_return = agent_window() != nullptr;
  });
  EXPECT_TRUE(run_gui_with_agent(health, LOG_PATH, [](StopEvent& stop) -> TaskEnd {
    stop.wait();
    // Finishing the open clip and what is queued takes a while.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    orvanta::log("Orvanta", "Agent stopped.");
    return std::nullopt;
  }));
  EXPECT_EQ(lines_at_return,
            (std::vector<std::string>{"[Orvanta] Stop requested by the system.", "[Orvanta] Agent stopped."}));
  // Destroyed only after the answer to the session's end, then for certain.
  EXPECT_TRUE(shown_at_return);
  EXPECT_EQ(agent_window(), nullptr);
}

TEST(Window, WaitForTheTaskIsBounded) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  when_shown([](QWidget* window) { window->close(); });
  LogCapture log;
  Health health;
  // A task that ignores the stop flag, as an upload in progress does.
  EXPECT_FALSE(run_gui_with_agent(
      health, LOG_PATH,
      [release](StopEvent&) -> TaskEnd {
        while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return std::nullopt;
      },
      std::chrono::milliseconds(200)));
  EXPECT_EQ(count(log.lines(), "[Orvanta] Stop requested from GUI."), 1);
  release->store(true);
}

// The health changes from another thread, as the monitoring thread and the
// upload worker change it; the window shows each change, and the running
// texts again once all is well.
TEST(Window, TextsFollowTheHealthAtEveryChange) {
  Health health;
  struct Step {
    std::function<void()> change;
    WindowTexts shown;
  };
  const std::vector<Step> steps = {
      {[&] { health.no_frames(); },
       {"Orvanta gets no picture", "The camera delivers no frames;\nOrvanta opens it again by itself."}},
      {[&] { health.frames_again(); },
       {"Orvanta is running", "Close this window or click the button\nbelow to stop monitoring."}},
      {[&] {
         health.clip_recorded();
         health.clip_refused(401, "invalid key");
       },
       {"Orvanta: clips are not sent", "Refused: 401 invalid key.\n1 clip waits to be sent."}},
      {[&] { health.clip_accepted(); },
       {"Orvanta is running", "Close this window or click the button\nbelow to stop monitoring."}},
  };
  std::vector<WindowTexts> seen;
  std::size_t next = 0;
  bool changed = false;
  const auto started = std::chrono::steady_clock::now();
  while_shown([&](QWidget* window) {
    if (!changed) {
      std::thread(steps[next].change).join();
      changed = true;
      return false;
    }
    const WindowTexts texts = texts_of(window);
    const bool late = std::chrono::steady_clock::now() - started > std::chrono::seconds(20);
    if (texts.title != steps[next].shown.title && !late) return false;
    seen.push_back(texts);
    changed = false;
    if (++next < steps.size() && !late) return false;
    window->close();
    return true;
  });
  LogCapture log;
  EXPECT_TRUE(run_gui_with_agent(health, LOG_PATH, quick_task));
  ASSERT_EQ(seen.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(seen[i].title, steps[i].shown.title);
    EXPECT_EQ(seen[i].info, steps[i].shown.info);
  }
}

// The colour of the window's icon at a point of its 64-pixel drawing.
QColor icon_colour_at(QWidget* window, int x, int y) {
  return window->windowIcon().pixmap(64, 64).toImage().pixelColor(x, y);
}

// A user's pause shows Resume beside the stop button, which ends it; outside
// the active hours there is none. The title bar's icon follows the state:
// two white bars on grey-blue while paused, the green disc while monitoring.
TEST(Window, PauseShowsResumeWhichEndsItAndTheIconFollowsTheState) {
  Health health;
  std::atomic<int> resumed{0};
  set_resume_handler([&] {
    ++resumed;
    health.pause_ended();
  });
  enum class Step { pause, resume, resumed, outside_hours, done } step = Step::pause;
  const auto started = std::chrono::steady_clock::now();
  while_shown([&](QWidget* window) {
    auto* resume = window->findChild<QPushButton*>("resume");
    auto* stop = window->findChild<QPushButton*>("stop");
    const WindowTexts texts = texts_of(window);
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(20)) {
      ADD_FAILURE() << "the window did not follow: " << texts.title;
      window->close();
      return true;
    }
    switch (step) {
      case Step::pause:
        EXPECT_FALSE(resume->isVisible());
        EXPECT_EQ(icon_colour_at(window, 27, 32), QColor(0, 200, 0));
        std::thread([&] { health.paused(PauseReason::user, std::nullopt); }).join();
        step = Step::resume;
        return false;
      case Step::resume:
        if (texts.title != "Orvanta is paused") return false;
        EXPECT_TRUE(resume->isVisible());
        EXPECT_EQ(resume->text(), "Resume");
        EXPECT_LT(resume->geometry().right(), stop->geometry().left());
        EXPECT_LE(stop->geometry().right(), 280 - 10);
        EXPECT_EQ(icon_colour_at(window, 27, 32), QColor(255, 255, 255)) << "a bar";
        EXPECT_EQ(icon_colour_at(window, 32, 32), QColor(100, 128, 165)) << "the disc between the bars";
        resume->click();
        step = Step::resumed;
        return false;
      case Step::resumed:
        if (texts.title != "Orvanta is running") return false;
        EXPECT_FALSE(resume->isVisible());
        EXPECT_EQ(icon_colour_at(window, 27, 32), QColor(0, 200, 0));
        std::thread([&] { health.paused(PauseReason::active_hours, std::nullopt); }).join();
        step = Step::outside_hours;
        return false;
      case Step::outside_hours:
        if (texts.title != "Orvanta is paused outside its\nactive hours") return false;
        EXPECT_FALSE(resume->isVisible()) << "the settings say when it monitors";
        step = Step::done;
        window->close();
        return true;
      case Step::done:
        break;
    }
    return true;
  });
  LogCapture log;
  EXPECT_TRUE(run_gui_with_agent(health, LOG_PATH, quick_task));
  set_resume_handler({});
  EXPECT_EQ(step, Step::done);
  EXPECT_EQ(resumed.load(), 1);
  EXPECT_EQ(count(log.lines(), "[Orvanta] Resume requested from GUI."), 1);
}

// Clips that were not sent, and are not sent again by themselves, show
// "Send now" in the same place, which asks for them; clips sent again by
// themselves show none.
TEST(Window, ClipsNotSentShowSendNowWhichAsksForThem) {
  Health health;
  std::atomic<int> asked{0};
  set_send_now_handler([&] {
    ++asked;
    health.clips_waiting(0);
  });
  enum class Step { waiting, sent, sent_again, done } step = Step::waiting;
  std::thread([&] { health.clips_waiting(2); }).join();
  const auto started = std::chrono::steady_clock::now();
  while_shown([&](QWidget* window) {
    auto* send = window->findChild<QPushButton*>("resume");
    const WindowTexts texts = texts_of(window);
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(20)) {
      ADD_FAILURE() << "the window did not follow: " << texts.title;
      window->close();
      return true;
    }
    switch (step) {
      case Step::waiting:
        if (texts.title != "Orvanta is running \xC2\xB7 2 clips were not sent; Send now") return false;
        EXPECT_TRUE(send->isVisible());
        EXPECT_EQ(send->text(), "Send now");
        send->click();
        step = Step::sent;
        return false;
      case Step::sent:
        if (texts.title != "Orvanta is running") return false;
        EXPECT_FALSE(send->isVisible());
        std::thread([&] {
          health.set_resend_failed_clips(true);
          health.clips_waiting(1);
        }).join();
        step = Step::sent_again;
        return false;
      case Step::sent_again:
        if (texts.title != "Orvanta is running \xC2\xB7 1 clip waits to be sent") return false;
        EXPECT_FALSE(send->isVisible()) << "they go by themselves";
        step = Step::done;
        window->close();
        return true;
      case Step::done:
        break;
    }
    return true;
  });
  LogCapture log;
  EXPECT_TRUE(run_gui_with_agent(health, LOG_PATH, quick_task));
  set_send_now_handler({});
  EXPECT_EQ(step, Step::done);
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(count(log.lines(), "[Orvanta] Send now requested from GUI."), 1);
}

TEST(Window, TaskThatEndsWithoutTellingTheHealthIsShownAsEnded) {
  Health health;
  WindowTexts shown;
  while_shown([&](QWidget* window) {
    shown = texts_of(window);
    if (shown.title == "Orvanta is running") return false;
    window->close();
    return true;
  });
  LogCapture log;
  EXPECT_TRUE(run_gui_with_agent(health, LOG_PATH, [](StopEvent&) -> TaskEnd { return "the camera thread died"; }));
  EXPECT_EQ(health.snapshot().problem, ProblemKind::task_failed);
  EXPECT_EQ(shown.title, "Orvanta is not monitoring");
  EXPECT_EQ(shown.info.substr(0, 31), "Monitoring ended by a failure.\n");
}

namespace {

// Black frames at 50 a second until the stop.
std::optional<FrameSource> still_camera(const CameraSettings&) {
  return FrameSource{[](cv::Mat& frame) {
                       std::this_thread::sleep_for(std::chrono::milliseconds(20));
                       frame = cv::Mat(120, 160, CV_8UC3, cv::Scalar::all(0));
                       return true;
                     },
                     [] {}};
}

}  // namespace

// The whole start-up of the agent program in a real folder, with its real
// window, for each way it cannot monitor, and for the one way it monitors
// without its lock: the window says what the health says, and the health
// the reason itself.
TEST(AgentProgramStart, ShowsInItsWindowWhyItCannotMonitor) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& folder)> set_up;
    std::string problem;
    std::string said;  // a part of the window's info
    int status;
    bool status_file;
    bool settings_read;
  };
  const auto nothing = [](const std::filesystem::path&) {};
  const Case cases[] = {
      {"all well", nothing, "", "below to stop monitoring.", 0, true, true},
      {"log file that cannot be written",
       [](const std::filesystem::path& folder) { std::filesystem::create_directory(folder / names::LOG_FILE); },
       "log_not_writable", "Orvanta cannot write its log:", 1, true, false},
      {"log file that is a link",
       [](const std::filesystem::path& folder) {
         orvanta_test::write_file(folder / "elsewhere.txt", "");
         std::filesystem::create_symlink(folder / "elsewhere.txt", folder / names::LOG_FILE);
       },
       "log_not_writable", "Orvanta cannot write its log:", 1, true, false},
      {"clips folder that cannot be made",
       [](const std::filesystem::path& folder) { orvanta_test::write_file(folder / "clips", "a file"); },
       "clips_folder_not_made", "Orvanta cannot make its clips folder:", 1, true, false},
      {"setting that cannot work",
       [](const std::filesystem::path& folder) { orvanta_test::write_file(folder / CONFIG_FILENAME, R"({"fps": 0})"); },
       "setting", "setting 'fps' is 0, but must be", orvanta::AGENT_END_SETTING, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.set_up(dir.path());
    Health health;
    WindowTexts shown;
    while_shown([&](QWidget* window) {
      shown = texts_of(window);
      const HealthSnapshot now = health.snapshot();
      if (problem_name(now.problem) != c.problem ||
          shown.title != health_window_texts(now, dir.path() / names::LOG_FILE).title) {
        return false;
      }
      window->close();
      return true;
    });
    LogCapture log;
    UploadQueue queue;
    testing::internal::CaptureStderr();
    const int status = run_agent_program_in(dir.path(), health, [&](StopEvent& stop) {
      return run_agent_on(stop, TaskInputs{CONFIG, BASE_DIR, CLIPS_DIR, FFMPEG_PATH, queue, health, CameraHealing{}},
                          still_camera, real_clock());
    });
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status);
    const HealthSnapshot health_now = health.snapshot();
    EXPECT_EQ(problem_name(health_now.problem), c.problem);
    const WindowTexts expected = health_window_texts(health_now, dir.path() / names::LOG_FILE);
    EXPECT_EQ(shown.title, expected.title);
    EXPECT_EQ(shown.info, expected.info);
    EXPECT_NE(shown.info.find(c.said), std::string::npos) << shown.info;
    EXPECT_EQ(std::filesystem::exists(dir.path() / names::STATUS_FILE), c.status_file);
    if (c.status_file) {
      const auto last = nlohmann::json::parse(orvanta_test::read_file(dir.path() / names::STATUS_FILE));
      EXPECT_EQ(last["state"], "stopped") << "the last write says the agent stopped";
      EXPECT_EQ(last["pid"], platform::current_process_id());
    }
    EXPECT_EQ(std::filesystem::exists(dir.path() / CONFIG_FILENAME) || !c.settings_read, true);
    if (!c.settings_read) {
      EXPECT_EQ(log.text().find("config.json"), std::string::npos) << "stopped before the settings: " << log.text();
    }
    EXPECT_EQ(count(log.lines(), "[Orvanta] Stop requested from GUI."), 1);
  }
}

// Where nothing can be made in the folder: no lock, no log, no clips folder
// (Program Files for a user); and where only the lock cannot be made, since
// the log, the settings and the clips folder are there already.
TEST(AgentProgramStart, ReadOnlyFolderStopsTheAgentUnlessAllItNeedsIsThere) {
  struct Case {
    const char* what;
    bool prepared;  // the log, the settings and the clips folder are there
    std::string problem;
    int status;
  };
  const Case cases[] = {
      {"nothing there", false, "folder_not_writable", 1},
      {"all but the lock there", true, "no_lock", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.prepared) {
      std::filesystem::create_directory(dir.path() / "clips");
      orvanta_test::write_file(dir.path() / names::LOG_FILE, "");
      orvanta_test::write_file(dir.path() / CONFIG_FILENAME, "{}");
    }
    orvanta_test::ReadOnlyFolder read_only(dir.path());
    if (!read_only.made()) GTEST_SKIP() << read_only.error();
    Health health;
    WindowTexts shown;
    while_shown([&](QWidget* window) {
      shown = texts_of(window);
      if (problem_name(health.snapshot().problem) != c.problem || shown.title == "Orvanta is running") return false;
      window->close();
      return true;
    });
    LogCapture log;
    UploadQueue queue;
    testing::internal::CaptureStderr();
    const int status = run_agent_program_in(dir.path(), health, [&](StopEvent& stop) {
      return run_agent_on(stop, TaskInputs{CONFIG, BASE_DIR, CLIPS_DIR, FFMPEG_PATH, queue, health, CameraHealing{}},
                          still_camera, real_clock());
    });
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(problem_name(health.snapshot().problem), c.problem);
    const WindowTexts expected = health_window_texts(health.snapshot(), dir.path() / names::LOG_FILE);
    EXPECT_EQ(shown.title, expected.title);
    EXPECT_EQ(shown.info, expected.info);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / names::STATUS_FILE));
    if (c.prepared) {
      // Said once in the log, which is there to be written.
      const auto lines = log.lines();
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [](const std::string& line) {
                                return line.find("another agent in this folder could not be kept out") !=
                                       std::string::npos;
                              }),
                1)
          << log.text();
      EXPECT_NE(orvanta_test::read_file(dir.path() / names::LOG_FILE).find("Agent started."), std::string::npos);
    } else {
      EXPECT_NE(errors.find("cannot open the log file"), std::string::npos) << errors;
    }
  }
}

TEST(AgentProgramStart, SecondAgentInTheFolderChangesNothingAndSaysAnotherRuns) {
  TempDir dir;
  // The first agent's lock, as it holds it while it runs; its long log.
  auto held = platform::try_lock_file(dir.path() / names::AGENT_LOCK_FILE);
  ASSERT_TRUE(held);
  const std::string first_log(LOG_ROLL_OVER_SIZE + 10, 'x');
  orvanta_test::write_file(dir.path() / names::LOG_FILE, first_log + "\n");
  Health health;
  WindowTexts shown;
  while_shown([&](QWidget* window) {
    shown = texts_of(window);
    if (shown.title == "Orvanta is running") return false;
    window->close();
    return true;
  });
  LogCapture log;
  bool task_ran = false;
  const int status = run_agent_program_in(dir.path(), health, [&](StopEvent&) -> TaskEnd {
    task_ran = true;
    return std::nullopt;
  });
  EXPECT_EQ(status, orvanta::AGENT_END_ANOTHER_AGENT) << "the tray must not start it again";
  EXPECT_FALSE(task_ran);
  EXPECT_EQ(health.snapshot().problem, ProblemKind::another_agent);
  EXPECT_EQ(shown, health_window_texts(health.snapshot(), dir.path() / names::LOG_FILE));
  // The first agent's log is neither rolled over nor replaced: the second
  // one's line is appended to it.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "orvanta_agent.log.1"));
  const std::string text = orvanta_test::read_file(dir.path() / names::LOG_FILE);
  EXPECT_EQ(text.substr(0, first_log.size()), first_log);
  EXPECT_NE(text.find("[Orvanta] Not monitoring: another Orvanta agent is already watching from this folder."),
            std::string::npos);
  // Nothing else of the folder is touched.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / CONFIG_FILENAME));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "clips"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / names::STATUS_FILE));
}
