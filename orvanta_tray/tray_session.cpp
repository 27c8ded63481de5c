// The session's holder named and knocked on through files in the session
// folder; see tray_session.h. Each file is written under another name and
// renamed, so that the other tray never reads half of one.
#include "tray_session.h"

#include <fstream>
#include <sstream>
#include <system_error>

namespace orvanta_tray {

namespace {

constexpr const char* HOLDER_FILE = "orvanta_tray.holder";
constexpr const char* KNOCK_FILE = "orvanta_tray.knock";

bool write_whole(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::path partial = path;
  partial += ".";
  partial += std::to_string(platform::current_process_id());
  partial += ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  std::error_code error;
  std::filesystem::rename(partial, path, error);
  if (error) std::filesystem::remove(partial, error);
  return !error;
}

}  // namespace

bool name_session_holder(const std::filesystem::path& session_dir, const std::filesystem::path& folder) {
  return write_whole(session_dir / HOLDER_FILE,
                     std::to_string(platform::current_process_id()) + "\n" + platform::path_to_utf8(folder) + "\n");
}

void forget_session_holder(const std::filesystem::path& session_dir) {
  const std::optional<SessionTray> holder = session_holder(session_dir);
  std::error_code ignored;
  if (holder && holder->pid == platform::current_process_id())
    std::filesystem::remove(session_dir / HOLDER_FILE, ignored);
}

std::optional<SessionTray> session_holder(const std::filesystem::path& session_dir) {
  std::ifstream in(session_dir / HOLDER_FILE, std::ios::binary);
  if (!in) return std::nullopt;
  SessionTray holder;
  std::string pid, folder;
  if (!std::getline(in, pid) || !std::getline(in, folder) || folder.empty()) return std::nullopt;
  std::istringstream number(pid);
  if (!(number >> holder.pid) || holder.pid <= 0) return std::nullopt;
  holder.folder = platform::utf8_to_path(folder);
  return holder;
}

bool knock_on_session_holder(const std::filesystem::path& session_dir) {
  return write_whole(session_dir / KNOCK_FILE, std::to_string(platform::current_process_id()) + "\n");
}

bool take_session_knock(const std::filesystem::path& session_dir) {
  std::error_code error;
  return std::filesystem::remove(session_dir / KNOCK_FILE, error);
}

}  // namespace orvanta_tray
