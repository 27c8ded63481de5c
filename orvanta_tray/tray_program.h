// The tray program's run once its toolkit is set up: one tray per user
// session (tray_session.h), a notification area to show the icon in (waited for at login), the agent
// started once on a thread of its own, then the icon and its menu until
// "Exit Orvanta" or a request to end.
//
// Failures: what stops the tray (another tray that would not give way, no
// notification area) is shown in a box and becomes exit status 1; the tray
// writes no log.
// Without a notification area the agent is started all the same, before the
// box, since its own window can stop it.
#pragma once

#include <chrono>
#include <string>

#include "tray_menu.h"

namespace orvanta_tray {

// How long the tray waits at start for a notification area to appear: at
// login the panel that hosts it may come up a moment after the tray.
inline constexpr std::chrono::seconds TRAY_HOST_WAIT{10};

// How long a tray that finds the session's lock held waits for the holder
// to name itself, and how long for one of another folder to end (it stops
// its agent first, which takes up to AGENT_STOP_WAIT and then some).
inline constexpr std::chrono::seconds HOLDER_NAME_WAIT{5};
inline constexpr std::chrono::seconds TAKE_OVER_WAIT{20};

// The text of the box shown when this desktop (an XDG_CURRENT_DESKTOP value,
// which may be empty) offers no notification area.
std::string missing_tray_text(const std::string& desktop);

// The run of `tray` on the GUI thread once the toolkit is set up: takes the
// session's lock in tray.session_dir; when another tray holds it, tells that
// one and gives back 0 if it serves the same folder, else asks it to end and
// takes its place (or, when it has not gone within TAKE_OVER_WAIT, shows the
// "Orvanta tray" information box "Orvanta tray is already running." and
// gives back 1). Then it waits up to `tray_host_wait` for a
// notification area (else starts the agent, shows the "Orvanta tray error"
// box and gives back 1), starts the agent on a thread of its own, then shows
// the icon (and the settings window while no upload service is set) and
// serves its menu until "Exit Orvanta" or a request to end, and
// lets go of the lock, which removes its file. A request to end also ends a
// box that is up. Gives back the exit status.
int run_tray(Tray& tray, std::chrono::milliseconds tray_host_wait);

}  // namespace orvanta_tray
