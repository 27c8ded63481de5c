// The upload queue: finished clips on their way from the monitoring task to
// the upload worker, one at a time and in the order they were finished.
//
// An unbounded first-in-first-out queue that counts the items put and not yet
// marked done, so that the task can wait at its shutdown until the worker has
// handled everything queued before the stop marker. Its state is private: it
// is reached only through put, take, mark done and wait until all done, each
// safe from any thread.
//
// Errors: nothing here logs or fails of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>

namespace orvanta {

class UploadQueue {
 public:
  // A finished clip's path, or nothing: the stop marker, after which the
  // worker takes no more.
  using Item = std::optional<std::filesystem::path>;

  // Never blocks.
  void put(Item item);
  // Blocks until an item is there.
  Item take();

  // What take_until woke for.
  enum class Wake { item, time, send_waiting };
  // Blocks until an item is there (into `item`), the user asked to send the
  // waiting clips (once per ask), or `deadline` has passed; without a
  // deadline, until one of the first two.
  Wake take_until(const std::optional<std::chrono::steady_clock::time_point>& deadline, Item& item);
  // The user's ask to send every clip that waits in the clips folder, now.
  // Never blocks; asks made before the worker looks count as one.
  void ask_to_send_waiting();
  // Once for every item taken, whatever became of it.
  void mark_done();
  // Blocks until every item put has been marked done.
  void wait_all_done();
  // How many clips were put and not yet marked done: waiting, or in the
  // worker's hands. Exact while one worker takes the items, as the agent's does.
  std::size_t unfinished_clips();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> items_;
  std::size_t unfinished_ = 0;
  std::size_t unfinished_clips_ = 0;
  std::size_t clips_in_hand_ = 0;
  bool send_waiting_asked_ = false;
};

// The one queue of the agent program, between its monitoring task and its
// upload worker, for the life of the process.
extern UploadQueue UPLOAD_QUEUE;

}  // namespace orvanta
