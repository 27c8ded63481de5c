// The agent's preview files; see preview_publisher.h.
#include "preview_publisher.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "motion_pass.h"
#include "orvanta_names.h"
#include "platform.h"

namespace orvanta {

namespace fs = std::filesystem;

namespace {

// Writes `bytes` to `path` whole and private: into a new file beside it, then
// renamed over it. An earlier write's leftover, or anything put in its
// place, is removed first (a link alone, never what it points to).
bool write_private_file(const fs::path& path, const std::string& bytes) {
  fs::path temporary = path;
  temporary += ".tmp";
  std::error_code error;
  fs::remove(temporary, error);
  if (platform::write_new_file(temporary, bytes)) return false;
  fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write, error);
  fs::rename(temporary, path, error);
  if (!error) return true;
  fs::remove(temporary, error);
  return false;
}

}  // namespace

PreviewPublisher::PreviewPublisher(fs::path folder, long long min_motion_area, PreviewTimes times)
    : folder_(std::move(folder)), min_motion_area_(min_motion_area), times_(times) {
  remove_files();
  thread_ = std::thread(&PreviewPublisher::run, this);
}

PreviewPublisher::~PreviewPublisher() { stop(); }

void PreviewPublisher::publish_until(std::int64_t until_unix) {
  const std::int64_t now_unix =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (until_unix <= now_unix) return;
  // Held on the steady clock, so that a change of the wall clock neither
  // ends the lease early nor keeps it running.
  const auto left = std::chrono::seconds(std::min<std::int64_t>(until_unix - now_unix, times_.longest_lease.count()));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    lease_end_ = std::max(lease_end_, Clock::now() + left);
    wanted_.store(true);
  }
  changed_.notify_all();
}

void PreviewPublisher::see(const MotionSample& sample) {
  if (!wanted_.load(std::memory_order_relaxed)) return;
  if (sample.frame == nullptr || sample.images == nullptr) return;
  const double interval = std::chrono::duration<double>(times_.interval).count();
  if (last_taken_ && sample.seconds - *last_taken_ < interval) return;
  last_taken_ = sample.seconds;
  const std::int64_t now_unix =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  PreviewPass pass =
      preview_pass(*sample.frame, motion_regions(*sample.images), sample.motion_area, min_motion_area_, now_unix);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The lease may have run out meanwhile: its picture is not kept for the next one.
    if (!wanted_.load()) return;
    pending_ = std::move(pass);
  }
  changed_.notify_all();
}

void PreviewPublisher::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    wanted_.store(false);
  }
  changed_.notify_all();
  // The thread removes the files as it ends, after any write it was in.
  std::call_once(joined_, [this] { thread_.join(); });
}

void PreviewPublisher::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (wanted_.load() && Clock::now() >= lease_end_) {
      wanted_.store(false);
      pending_.reset();
      if (published_) {
        published_ = false;
        lock.unlock();
        remove_files();
        lock.lock();
      }
      continue;
    }
    if (pending_ && wanted_.load()) {
      PreviewPass pass = std::move(*pending_);
      pending_.reset();
      lock.unlock();
      bool wrote = false;
      if (const auto jpeg = encode_jpeg(pass.image)) {
        std::error_code error;
        fs::create_directory(folder_, error);
        fs::permissions(folder_, fs::perms::owner_all, error);
        // The picture first, so that the first figures come with a picture
        // to draw them on.
        wrote = write_private_file(folder_ / names::PREVIEW_IMAGE, std::string(jpeg->begin(), jpeg->end())) &&
                write_private_file(folder_ / names::PREVIEW_FIGURES, preview_figures_text(pass.figures));
      }
      lock.lock();
      published_ = published_ || wrote;
      continue;
    }
    if (wanted_.load()) {
      changed_.wait_until(lock, lease_end_);
    } else {
      changed_.wait(lock);
    }
  }
  lock.unlock();
  remove_files();
}

void PreviewPublisher::remove_files() {
  std::error_code error;
  for (const char* name : {names::PREVIEW_FIGURES, names::PREVIEW_IMAGE}) {
    fs::remove(folder_ / name, error);
    fs::path temporary = folder_ / name;
    temporary += ".tmp";
    fs::remove(temporary, error);
  }
  // Only when empty: whatever else someone keeps there stays.
  fs::remove(folder_, error);
}

}  // namespace orvanta
