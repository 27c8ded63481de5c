// The one-way stop flag: set by the window (or the system's request to end),
// seen by the monitoring task at every pass, and waited on by whatever must
// pause until it is set (a wait for the camera, a test's stand-in task), so
// that a stop is seen at once rather than at the next poll.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orvanta {

class StopEvent {
 public:
  // Setting it twice is harmless.
  void set() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      flag_.store(true);
    }
    changed_.notify_all();
  }
  bool is_set() const { return flag_.load(); }

  // Waits until the flag is set or `timeout` has passed; true when it is set.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return flag_.load(); });
  }
  // Waits until the flag is set.
  void wait() const {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return flag_.load(); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::atomic<bool> flag_{false};
};

}  // namespace orvanta
