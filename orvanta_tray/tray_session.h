// One tray per user session: the tray that runs holds the session's lock,
// and a tray started after it (a second start from the menu, an install over
// a running one, a double click) finds it there and either tells it that the
// user started Orvanta again, when both serve the same folder, or asks it to
// end as "Exit Orvanta" does and takes its place, when they serve different
// ones. So a session never has two trays, nor two agents with the same
// settings.
//
// The lock is a lock file in the session folder on POSIX, and a named mutex
// in the session's own namespace (Local\) on Windows. Beside the lock, in the
// session folder, the holder keeps a file that names it (its process id and
// folder), and the second tray leaves a knock there, which the holder's tick
// takes. The session folder is the user's runtime folder ($XDG_RUNTIME_DIR)
// on POSIX, the user's temporary folder on Windows; a tray can be given
// another one (the tests do).
//
// Errors: nothing here throws. A lock that cannot be made at all is said as
// an error text, and is no sign of another tray.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "platform.h"

namespace orvanta_tray {

// The session folder of this user's session, absolute.
std::filesystem::path default_session_dir();

// The lock of a session, held while the tray runs: the lock file (POSIX) or
// the mutex's handle (Windows). Let go when it goes.
using SessionLock = std::variant<platform::FileLock, platform::OwnedHandle>;

// Takes the lock of the session whose folder is `session_dir`: nothing when
// another tray holds it (then `error`, when given, is left empty) or when it
// cannot be made (then `error` says why).
std::optional<SessionLock> try_session_lock(const std::filesystem::path& session_dir, std::string* error = nullptr);

// The tray that holds a session's lock, as it names itself.
struct SessionTray {
  std::int64_t pid = 0;
  // The folder of its program, in which it looks for its agent.
  std::filesystem::path folder;
};

// Names this process, of `folder`, as the holder of the session's lock;
// false when the file cannot be written.
bool name_session_holder(const std::filesystem::path& session_dir, const std::filesystem::path& folder);

// Takes the holder's name away, if it is this process's.
void forget_session_holder(const std::filesystem::path& session_dir);

// The holder as it named itself; nothing when it has not (yet).
std::optional<SessionTray> session_holder(const std::filesystem::path& session_dir);

// Leaves the knock that tells the holder the user started Orvanta again.
bool knock_on_session_holder(const std::filesystem::path& session_dir);

// True, once, when a knock was left since the last call; takes it away.
bool take_session_knock(const std::filesystem::path& session_dir);

// Asks the tray with process id `pid` to end as "Exit Orvanta" does
// (SIGTERM; WM_CLOSE to its icon's window). False when it could not be asked.
bool ask_tray_to_end(std::int64_t pid);

}  // namespace orvanta_tray
