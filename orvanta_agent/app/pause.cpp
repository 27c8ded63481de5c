// The user's pause, its file, and the gate the monitoring task asks at every
// pass; see pause.h.
#include "pause.h"

#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

#include "log.h"
#include "platform.h"
#include "status_file.h"

namespace orvanta {

std::string pause_file_text(const UserPause& pause) {
  Json text = Json::object();
  text["until"] = pause.until ? Json(*pause.until) : Json(nullptr);
  return text.dump() + "\n";
}

std::optional<UserPause> parse_pause_file(const std::string& text) {
  const Json json = Json::parse(text, nullptr, false);
  if (!json.is_object() || !json.contains("until")) return std::nullopt;
  const Json& until = json["until"];
  if (until.is_null()) return UserPause{};
  if (!until.is_number_integer()) return std::nullopt;
  return UserPause{until.get<std::int64_t>()};
}

void PauseControl::keep_in(const std::filesystem::path& file, std::int64_t now) {
  std::optional<UserPause> kept;
  std::error_code error;
  if (std::filesystem::exists(file, error)) {
    std::ostringstream text;
    {
      // Closed before the file may be removed, which Windows refuses while
      // it is open.
      std::ifstream in(file, std::ios::binary);
      text << in.rdbuf();
    }
    kept = parse_pause_file(text.str());
    if (!kept || (kept->until && *kept->until <= now)) {
      kept.reset();
      std::filesystem::remove(file, error);
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  file_ = file;
  pause_ = kept;
}

void PauseControl::pause(std::int64_t until) {
  std::lock_guard<std::mutex> lock(mutex_);
  pause_ = until == 0 ? UserPause{} : UserPause{until};
  write_file();
}

void PauseControl::resume() {
  std::lock_guard<std::mutex> lock(mutex_);
  pause_.reset();
  write_file();
}

std::optional<UserPause> PauseControl::at(std::int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pause_ && pause_->until && *pause_->until <= now) {
    pause_.reset();
    write_file();
  }
  return pause_;
}

void PauseControl::write_file() {
  if (file_.empty()) return;
  std::error_code error;
  bool kept = true;
  if (pause_) {
    kept = write_status_file(file_, pause_file_text(*pause_));
  } else {
    std::filesystem::remove(file_, error);
    kept = !error;
  }
  if (kept) {
    told_not_written_ = false;
  } else if (!told_not_written_) {
    told_not_written_ = true;
    log("Orvanta", "Cannot write " + platform::path_to_utf8(file_) + "; the pause holds only until Orvanta stops.");
  }
}

PauseGate::PauseGate(PauseControl* control, std::optional<ActiveHours> hours, LocalTimeOf local_time)
    : control_(control), hours_(std::move(hours)), local_time_(std::move(local_time)) {}

std::optional<PauseNow> PauseGate::pause_at(std::int64_t now) {
  if (control_) {
    if (const std::optional<UserPause> user = control_->at(now)) return PauseNow{PauseReason::user, user->until};
  }
  if (!hours_) return std::nullopt;
  if (!worked_out_ || now < *worked_out_ || (next_edge_ && now >= *next_edge_)) {
    worked_out_ = now;
    active_ = is_active_at(*hours_, now, local_time_);
    next_edge_ = next_change(*hours_, now, local_time_);
  }
  if (active_) return std::nullopt;
  return PauseNow{PauseReason::active_hours, next_edge_};
}

std::string pause_began_line(const PauseNow& pause) {
  std::string until = "resumed";
  if (pause.until) {
    const std::tm end = platform::local_time(static_cast<std::time_t>(*pause.until));
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &end);
    until = text;
  }
  const std::string by = pause.reason == PauseReason::active_hours ? "outside the active hours" : "by the user";
  if (!pause.until && pause.reason == PauseReason::active_hours)
    return "Paused outside the active hours; the camera is free for other programs.";
  return "Paused until " + until + " " + by + "; the camera is free for other programs.";
}

}  // namespace orvanta
