// The agent's window, toolkit-free: its texts, its stop handler, and the
// window with its monitoring task and the bounded wait for it.
// window_gui.h does the toolkit's part.
#include "window.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "log.h"
#include "platform.h"
#include "window_gui.h"

namespace orvanta {

namespace {

std::mutex TEXTS_MUTEX;
WindowTexts TEXTS = health_window_texts(HealthSnapshot{}, {});
HealthState STATE = HealthState::monitoring;
bool USER_PAUSE = false;
std::function<void()> RESUME_HANDLER;
// Clips wait that are not sent again by themselves, while the agent is not
// paused: the button beside the stop button sends them.
bool CLIPS_NOT_SENT = false;
std::function<void()> SEND_NOW_HANDLER;
// Which window's health the texts follow, and the version of the health
// shown: a follower may be called from two threads at once, and an older
// snapshot must not replace a newer one.
std::uint64_t WINDOW_RUN = 0;
std::uint64_t SHOWN_VERSION = 0;
std::shared_ptr<StopEvent> STOP_EVENT;
bool STOPPING = false;
std::atomic<bool> STOP_BY_SYSTEM{false};
// Ready once the monitoring task of the current window has ended.
std::shared_future<void> TASK_DONE;

bool wait_for_task(std::chrono::milliseconds stop_wait) {
  return TASK_DONE.valid() && TASK_DONE.wait_for(stop_wait) == std::future_status::ready;
}

void show_health(std::uint64_t run, const HealthSnapshot& health, const std::filesystem::path& log_path) {
  {
    std::lock_guard<std::mutex> lock(TEXTS_MUTEX);
    if (run != WINDOW_RUN || health.version < SHOWN_VERSION) return;
    SHOWN_VERSION = health.version;
    TEXTS = health_window_texts(health, log_path);
    STATE = health.state;
    USER_PAUSE = health.state == HealthState::paused && health.paused_by == PauseReason::user;
    CLIPS_NOT_SENT = health.state != HealthState::paused && health.clips_waiting > 0 && !health.resend_failed_clips;
  }
  window_gui::refresh_texts();
}

std::shared_future<void> ready_future() {
  std::promise<void> done;
  done.set_value();
  return done.get_future().share();
}

// The stop, said once: the log says who asked, and the monitoring task is
// told. False when the stop was asked before.
bool begin_stop() {
  if (STOPPING) return false;
  STOPPING = true;
  log("Orvanta", STOP_BY_SYSTEM.load() ? "Stop requested by the system." : "Stop requested from GUI.");
  if (STOP_EVENT) STOP_EVENT->set();
  return true;
}

}  // namespace

WindowTexts window_texts() {
  std::lock_guard<std::mutex> lock(TEXTS_MUTEX);
  return TEXTS;
}

HealthState window_state() {
  std::lock_guard<std::mutex> lock(TEXTS_MUTEX);
  return STATE;
}

bool window_resume_shown() {
  std::lock_guard<std::mutex> lock(TEXTS_MUTEX);
  return (USER_PAUSE && RESUME_HANDLER) || (!USER_PAUSE && CLIPS_NOT_SENT && SEND_NOW_HANDLER);
}

std::string window_second_button_text() {
  std::lock_guard<std::mutex> lock(TEXTS_MUTEX);
  return USER_PAUSE ? RESUME_BUTTON_TEXT : SEND_NOW_BUTTON_TEXT;
}

void set_send_now_handler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(TEXTS_MUTEX);
  SEND_NOW_HANDLER = std::move(handler);
}

void set_resume_handler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(TEXTS_MUTEX);
  RESUME_HANDLER = std::move(handler);
}

void on_resume() {
  std::function<void()> handler;
  bool resume = false;
  {
    std::lock_guard<std::mutex> lock(TEXTS_MUTEX);
    resume = USER_PAUSE;
    handler = resume ? RESUME_HANDLER : (CLIPS_NOT_SENT ? SEND_NOW_HANDLER : nullptr);
  }
  if (!handler) return;
  log("Orvanta", resume ? "Resume requested from GUI." : "Send now requested from GUI.");
  handler();
}

void on_stop() {
  if (!begin_stop()) return;
  window_gui::destroy_window();
}

void init_window() { window_gui::init(); }

void stop_by_system() {
  STOP_BY_SYSTEM.store(true);
  window_gui::post_stop();
}

void on_session_end() {
  STOP_BY_SYSTEM.store(true);
  begin_stop();
  wait_for_task(MONITOR_STOP_WAIT);
  // The window goes once the system has its answer: the session's end waits
  // for that answer, and destroying a window inside it took seconds under
  // wine, and once never returned.
  window_gui::post_destroy();
}

bool run_gui_with_agent(Health& health, const std::filesystem::path& log_path, const MonitoringTask& monitoring_task,
                        std::chrono::milliseconds stop_wait) {
  std::uint64_t run = 0;
  {
    std::lock_guard<std::mutex> lock(TEXTS_MUTEX);
    run = ++WINDOW_RUN;
    SHOWN_VERSION = 0;
  }
  const Health::ListenerId follower =
      health.add_listener([run, log_path](const HealthSnapshot& snapshot) { show_health(run, snapshot, log_path); });
  show_health(run, health.snapshot(), log_path);
  STOP_EVENT = std::make_shared<StopEvent>();
  STOPPING = false;

  std::thread task_thread;
  if (monitoring_task) {
    // The future tells whether the task has finished, so that the wait for
    // it is bounded.
    auto finished = std::make_shared<std::promise<void>>();
    TASK_DONE = finished->get_future().share();
    task_thread = std::thread([task = monitoring_task, stop_event = STOP_EVENT, finished, &health] {
      const TaskEnd reason = task(*stop_event);
      if (reason && health.snapshot().state == HealthState::monitoring) health.task_failed(*reason);
      finished->set_value();
    });
  } else {
    TASK_DONE = ready_future();
  }

  window_gui::run_window();

  STOP_EVENT->set();
  const bool ended = wait_for_task(stop_wait);
  // A task that has finished is joined: its thread then has ended, its
  // thread_local objects destroyed, before the program goes on to exit. (Left
  // to end by itself, it raced the exit, and on Windows its last destructor
  // could run on memory the exit had already freed.) One that has not
  // finished is let go, so that it never keeps the program alive.
  if (task_thread.joinable()) {
    if (ended) {
      task_thread.join();
    } else {
      task_thread.detach();
    }
  }
  health.remove_listener(follower);
  // Reset only now: the system may ask for the stop before the window is up.
  STOP_BY_SYSTEM.store(false);
  return ended;
}

}  // namespace orvanta
