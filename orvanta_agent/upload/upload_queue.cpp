// The upload queue: a deque under one mutex, and one condition that every
// change is announced on.
#include "upload_queue.h"

namespace orvanta {

UploadQueue UPLOAD_QUEUE;

void UploadQueue::put(Item item) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (item) ++unfinished_clips_;
    items_.push_back(std::move(item));
    ++unfinished_;
  }
  changed_.notify_all();
}

UploadQueue::Item UploadQueue::take() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !items_.empty(); });
  Item item = std::move(items_.front());
  items_.pop_front();
  if (item) ++clips_in_hand_;
  return item;
}

UploadQueue::Wake UploadQueue::take_until(const std::optional<std::chrono::steady_clock::time_point>& deadline,
                                          Item& item) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto ready = [this] { return !items_.empty() || send_waiting_asked_; };
  if (deadline) {
    if (!changed_.wait_until(lock, *deadline, ready)) return Wake::time;
  } else {
    changed_.wait(lock, ready);
  }
  // Clips first: the ask is kept for the next call.
  if (items_.empty()) {
    send_waiting_asked_ = false;
    return Wake::send_waiting;
  }
  item = std::move(items_.front());
  items_.pop_front();
  if (item) ++clips_in_hand_;
  return Wake::item;
}

void UploadQueue::ask_to_send_waiting() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    send_waiting_asked_ = true;
  }
  changed_.notify_all();
}

void UploadQueue::mark_done() {
  // Notified under the lock: the waiter may end the program (and the queue
  // with it) the moment it sees the count at zero, and it cannot see that
  // before this thread has let go of the queue.
  std::lock_guard<std::mutex> lock(mutex_);
  if (unfinished_ > 0) --unfinished_;
  if (clips_in_hand_ > 0) {
    --clips_in_hand_;
    --unfinished_clips_;
  }
  changed_.notify_all();
}

void UploadQueue::wait_all_done() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return unfinished_ == 0; });
}

std::size_t UploadQueue::unfinished_clips() {
  std::lock_guard<std::mutex> lock(mutex_);
  return unfinished_clips_;
}

}  // namespace orvanta
