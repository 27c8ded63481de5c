// The agent's window: what it says, how it is laid out, and what its button
// and close box do, in plain C++; and the agent program around it. The
// toolkit side (window_gui.h) only builds and shows it, so every toolkit
// shows the same window.
//
// The window says what the agent's health says, at every change: the
// running texts while all is well, what needs attention, or why the agent
// does not monitor and where its log is (health_window_texts, the one place
// that holds the texts).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "health.h"
#include "health_texts.h"
#include "monitoring_task.h"

namespace orvanta {

// The window's layout, the same for every toolkit side.
inline constexpr const char* WINDOW_TITLE = "Orvanta Monitoring";
inline constexpr int WINDOW_WIDTH = 280;
inline constexpr int WINDOW_HEIGHT = 120;
inline constexpr int FRAME_MARGIN = 10;
inline constexpr const char* WINDOW_FONT = "Segoe UI";
inline constexpr int TITLE_POINT_SIZE = 11;  // bold
inline constexpr int TITLE_SPACE_BELOW = 4;
inline constexpr int INFO_POINT_SIZE = 9;
inline constexpr int INFO_SPACE_BELOW = 10;
inline constexpr const char* STOP_BUTTON_TEXT = "Stop Orvanta";
inline constexpr int STOP_BUTTON_CHARACTERS = 20;
// While the user's pause lasts, a Resume button stands left of the stop
// button, the two centred as a pair.
inline constexpr const char* RESUME_BUTTON_TEXT = "Resume";
// In the same place, while clips wait that are not sent again by themselves
// (the title says "... were not sent; Send now"), a button that sends them.
inline constexpr const char* SEND_NOW_BUTTON_TEXT = "Send now";
inline constexpr int RESUME_BUTTON_CHARACTERS = 10;
inline constexpr int BUTTON_SPACING = 6;

// The two labels' texts.
using WindowTexts = HealthTexts;

// The texts the window shows now; safe from any thread.
WindowTexts window_texts();

// The state the window shows now, which its title-bar icon follows (the
// tray's icons: icon_drawing.h's draw_state_icon); safe from any thread.
HealthState window_state();

// Whether the button beside the stop button shows now: Resume while the
// user's pause lasts, "Send now" while clips wait that are not sent again by
// themselves (and not paused), each once the program has said what it does. Outside the active hours there is none:
// the settings say when Orvanta monitors, and Resume would undo them only
// until the next pass. Safe from any thread.
bool window_resume_shown();

// What the Resume button does: the program ends the user's pause. Set before
// the window runs. The "Send now" button, which stands in its place while the
// waiting clips are not sent again by themselves, has the program's handler
// too: the upload worker sends them.
void set_resume_handler(std::function<void()> handler);
void set_send_now_handler(std::function<void()> handler);

// The text of the button beside the stop button, whether it shows now
// (window_resume_shown) or not: RESUME_BUTTON_TEXT or SEND_NOW_BUTTON_TEXT.
std::string window_second_button_text();

// GUI thread: that button's handler. Logs "Resume requested from GUI." (or
// "Send now requested from GUI.") and runs the program's handler.
void on_resume();

// How long the program waits for the monitoring task once the window is gone.
inline constexpr std::chrono::milliseconds MONITOR_STOP_WAIT{5000};

// Starts `monitoring_task` on a background thread (none when it is empty),
// runs the window on this thread until it is gone, then waits for the task
// at most `stop_wait`. The window follows `health`; its not-monitoring texts
// name `log_path`. A task that ends by itself without having told the health
// why is shown as ended by a failure, with its reason, so that the window
// never reads as running while nothing runs. Needs window_gui::init first.
// Returns true when the task ended within the wait.
bool run_gui_with_agent(Health& health, const std::filesystem::path& log_path, const MonitoringTask& monitoring_task,
                        std::chrono::milliseconds stop_wait = MONITOR_STOP_WAIT);

// The window's single stop handler, for the button and the close box alike:
// logs "Stop requested from GUI." (or, after stop_by_system, "Stop requested
// by the system."), sets the stop flag and destroys the window. GUI thread
// only; a second call does nothing.
void on_stop();

// Any thread: the system asks the agent to end (a signal, Ctrl+C, the end of
// the session): the window stops as its close box would, and the log says
// who asked.
void stop_by_system();

// GUI thread, when the session ends and the OS ends the program as soon as
// this returns: the stop as asked by the system, then the bounded wait for
// the monitoring task that otherwise follows the window, so that the open
// clip is finished first. The window is destroyed only after this returns.
void on_session_end();

// Readies the window's toolkit before start-up, so that a request to end
// that comes during start-up is taken once the window runs.
void init_window();

}  // namespace orvanta
