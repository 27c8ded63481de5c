// The status file and its writer thread; see status_file.h.
#include "status_file.h"

#include <algorithm>
#include <ctime>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvanta_names.h"
#include "platform.h"
#include "secrets.h"

namespace orvanta {

namespace {

namespace fs = std::filesystem;

// How often, and how far apart, a refused rename is tried again: a reader
// holds the file open for well under a millisecond.
constexpr int RENAME_TRIES = 20;
constexpr std::chrono::milliseconds RENAME_PAUSE{10};

std::string local_time_text(std::int64_t seconds) {
  const std::tm local = platform::local_time(static_cast<std::time_t>(seconds));
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

nlohmann::ordered_json time_or_null(const std::optional<std::int64_t>& seconds) {
  return seconds ? nlohmann::ordered_json(local_time_text(*seconds)) : nlohmann::ordered_json(nullptr);
}

std::string dumped(const nlohmann::ordered_json& status) {
  return status.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

nlohmann::ordered_json status_json(const HealthSnapshot& health, std::int64_t now, std::int64_t pid,
                                   const StatusSecrets& secrets) {
  const auto text = [&](const std::string& value) {
    return hide_secrets(hide_secrets(value, secrets.api_key, secrets.upload_url), "", secrets.camera_url);
  };

  nlohmann::ordered_json status;
  status["state"] = health_state_name(health.state);
  status["message"] = text(health.message);
  status["problem"] = health.problem == ProblemKind::none
                          ? nlohmann::ordered_json(nullptr)
                          : nlohmann::ordered_json(std::string(problem_name(health.problem)));
  status["status"] = health.status ? nlohmann::ordered_json(*health.status) : nlohmann::ordered_json(nullptr);
  status["paused_by"] =
      health.paused_by ? nlohmann::ordered_json(pause_reason_name(*health.paused_by)) : nlohmann::ordered_json(nullptr);
  status["until"] = time_or_null(health.paused_until);
  status["until_unix"] =
      health.paused_until ? nlohmann::ordered_json(*health.paused_until) : nlohmann::ordered_json(nullptr);
  status["since"] = local_time_text(health.since);
  status["camera"] = text(health.camera);
  status["clips_waiting"] = health.clips_waiting;
  status["last_clip_recorded"] = time_or_null(health.last_clip_recorded);
  status["last_clip_sent"] = time_or_null(health.last_clip_sent);
  status["oldest_waiting"] = time_or_null(health.clips_waiting > 0 ? health.oldest_waiting : std::nullopt);
  status["next_try"] = time_or_null(health.clips_waiting > 0 ? health.next_try : std::nullopt);
  status["resend_failed_clips"] = health.resend_failed_clips;
  status["clips_dropped"] = health.clips_dropped;
  status["updated"] = local_time_text(now);
  status["updated_unix"] = now;
  status["pid"] = pid;
  return status;
}

}  // namespace

std::string status_file_text(const HealthSnapshot& health, std::int64_t now, std::int64_t pid,
                             const StatusSecrets& secrets) {
  return dumped(status_json(health, now, pid, secrets));
}

std::string stopped_status_file_text(const HealthSnapshot& health, long long clips_waiting, std::int64_t now,
                                     std::int64_t pid, const StatusSecrets& secrets) {
  nlohmann::ordered_json status = status_json(health, now, pid, secrets);
  const long long waiting = std::max(0LL, clips_waiting);
  status["state"] = names::STATE_STOPPED;
  // The reason it was not monitoring, when there was one, stays the word.
  if (health.problem == ProblemKind::none) {
    status["message"] = waiting == 0   ? "Orvanta stopped"
                        : waiting == 1 ? "Orvanta stopped; 1 clip waits in clips/"
                                       : "Orvanta stopped; " + std::to_string(waiting) + " clips wait in clips/";
  }
  status["since"] = local_time_text(now);
  status["clips_waiting"] = waiting;
  return dumped(status);
}

bool write_status_file(const fs::path& path, const std::string& text) {
  fs::path temporary = path;
  temporary += ".tmp";
  // Made anew each time and never opened if anything is in its place, so
  // that nothing is written through a link put there. What an earlier write
  // left (a killed agent), or was put there, is removed first: removing a
  // link removes the link alone.
  std::error_code created = platform::write_new_file(temporary, text);
  for (int attempt = 1; created == std::errc::file_exists && attempt < RENAME_TRIES; ++attempt) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    created = platform::write_new_file(temporary, text);
  }
  if (created) return false;
  std::error_code error;
  for (int attempt = 1; attempt <= RENAME_TRIES; ++attempt) {
    fs::rename(temporary, path, error);
    if (!error) return true;
    if (attempt < RENAME_TRIES) std::this_thread::sleep_for(RENAME_PAUSE);
  }
  fs::remove(temporary, error);
  return false;
}

StatusFileWriter::StatusFileWriter(Health& health, fs::path path, std::int64_t pid, StatusSecrets secrets,
                                   std::chrono::milliseconds interval, std::function<void(bool)> on_written,
                                   WallClock clock)
    : health_(health),
      path_(std::move(path)),
      pid_(pid),
      secrets_(std::move(secrets)),
      interval_(interval),
      on_written_(std::move(on_written)),
      clock_(clock ? std::move(clock) : WallClock(system_wall_seconds)),
      wakeup_(std::make_shared<Wakeup>()) {
  listener_ = health_.add_listener([wakeup = wakeup_](const HealthSnapshot&) {
    {
      std::lock_guard<std::mutex> lock(wakeup->mutex);
      wakeup->pending = true;
    }
    wakeup->changed.notify_one();
  });
  thread_ = std::thread([this] { run(); });
}

StatusFileWriter::~StatusFileWriter() { stop_thread(); }

void StatusFileWriter::stop_thread() {
  if (!thread_.joinable()) return;
  health_.remove_listener(listener_);
  {
    std::lock_guard<std::mutex> lock(wakeup_->mutex);
    wakeup_->stopping = true;
  }
  wakeup_->changed.notify_one();
  thread_.join();
}

void StatusFileWriter::write_stopped(long long clips_waiting) {
  stop_thread();
  bool wrote = false;
  try {
    wrote =
        write_status_file(path_, stopped_status_file_text(health_.snapshot(), clips_waiting, clock_(), pid_, secrets_));
  } catch (...) {
    // Out of memory: the file keeps its last state.
  }
  if (on_written_) on_written_(wrote);
}

void StatusFileWriter::run() {
  std::unique_lock<std::mutex> lock(wakeup_->mutex);
  for (;;) {
    wakeup_->changed.wait_for(lock, interval_, [this] { return wakeup_->pending || wakeup_->stopping; });
    // A change that came with the stop is still written: it is the last word.
    if (wakeup_->stopping && !wakeup_->pending) return;
    wakeup_->pending = false;
    lock.unlock();
    bool wrote = false;
    try {
      wrote = write_status_file(path_, status_file_text(health_.snapshot(), clock_(), pid_, secrets_));
    } catch (...) {
      // Out of memory: this write failed, the next one may not.
    }
    if (on_written_) on_written_(wrote);
    lock.lock();
  }
}

}  // namespace orvanta
