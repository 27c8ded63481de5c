// The monitoring task as the window sees it: the stop flag the window sets,
// and what the task gives back when it ends. Nothing here names a camera or
// an image library, so the window and its toolkit sides compile without
// them; the agent program's own task is app/task.h's.
//
// Errors: a monitoring task never throws. When it ends by itself it has
// logged why, and gives back the reason the window shows.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "stop_event.h"

namespace orvanta {

// Why the monitoring task ended by itself, for the user, in at most two short
// lines; nothing when it ended because it was asked to stop.
using TaskEnd = std::optional<std::string>;

// A monitoring task as the window runs it.
using MonitoringTask = std::function<TaskEnd(StopEvent&)>;

}  // namespace orvanta
