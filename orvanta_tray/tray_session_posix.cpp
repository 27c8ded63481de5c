// The session's lock on POSIX: a lock file in the user's runtime folder,
// which the login session has to itself; see tray_session.h.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "orvanta_names.h"
#include "tray_session.h"

namespace orvanta_tray {

std::filesystem::path default_session_dir() {
  // Without a runtime folder (a session that sets none), the temporary
  // folder, under a name of the user's own.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') return runtime;
  std::error_code error;
  std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
  if (error) temporary = "/tmp";
  return temporary / ("orvanta-" + std::to_string(getuid()));
}

std::optional<SessionLock> try_session_lock(const std::filesystem::path& session_dir, std::string* error) {
  std::error_code made;
  std::filesystem::create_directories(session_dir, made);
  std::optional<platform::FileLock> lock = platform::try_lock_file(session_dir / orvanta::names::TRAY_LOCK_FILE, error);
  if (!lock) return std::nullopt;
  return SessionLock(std::move(*lock));
}

bool ask_tray_to_end(std::int64_t pid) { return pid > 0 && kill(static_cast<pid_t>(pid), SIGTERM) == 0; }

}  // namespace orvanta_tray
