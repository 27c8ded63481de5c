// The toolkit side of the agent's window: the few steps only a window toolkit
// can do. window_qt.cpp and window_win32.cpp implement them; what the window
// says, its layout and its handlers are in window.h.
//
// "GUI thread" is the thread that calls run_window (the program's main thread).
#pragma once

namespace orvanta::window_gui {

// Main thread, once, before the monitoring task starts: makes ready what the
// toolkit needs before refresh_texts and post_stop may be called from other
// threads (Qt: the application object, unless one exists already).
void init();

// GUI thread: builds the window as window.h lays it out, with window_texts(),
// shows it and runs the event loop until the window is destroyed. The button
// and the window's close request both call on_stop() on this thread; the
// window never closes by any other path.
void run_window();

// Any thread: has the GUI thread show window_texts() again. A change made
// before or while run_window builds the window is shown too; harmless once the
// window is gone.
void refresh_texts();

// Any thread: has the GUI thread run on_stop(), as the close box does. A
// request made before run_window has built the window runs once its event
// loop runs; harmless once the window is gone.
void post_stop();

// GUI thread: destroys the window, which ends run_window's event loop.
// Harmless when the window is already gone.
void destroy_window();

// Any thread: has the GUI thread run destroy_window() once the message or
// event it handles now has been answered.
void post_destroy();

}  // namespace orvanta::window_gui
