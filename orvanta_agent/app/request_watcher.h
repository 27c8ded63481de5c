// The agent's side of the request channel (requests.h): a thread that looks
// at the requests folder twice a second and hands each request to the
// handler its kind has.
//
// The handlers run on the watcher's thread, one at a time, in the order the
// requests were made; a request whose kind has no handler, and a file that
// holds no request, are said once in the log and dropped.
//
// Errors: nothing here throws; a handler must not either.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "requests.h"

namespace orvanta {

inline constexpr std::chrono::milliseconds REQUEST_LOOK_INTERVAL{500};

class RequestWatcher {
 public:
  using Handler = std::function<void(const Request&)>;
  using Handlers = std::map<RequestKind, Handler>;

  // Requests made before the watcher starts (while no agent ran) are
  // dropped unread: they were meant for an agent that was not there, and a
  // pause, say, that nobody saw asked for must not begin later by surprise.
  RequestWatcher(std::filesystem::path base_dir, Handlers handlers,
                 std::chrono::milliseconds interval = REQUEST_LOOK_INTERVAL);
  // Stops the thread after the request it may be handling.
  ~RequestWatcher();
  RequestWatcher(const RequestWatcher&) = delete;
  RequestWatcher& operator=(const RequestWatcher&) = delete;

 private:
  void run();
  void handle_ready();

  std::filesystem::path base_dir_;
  Handlers handlers_;
  std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace orvanta
