// The request watcher's thread; see request_watcher.h.
#include "request_watcher.h"

#include <string>
#include <utility>

#include "log.h"
#include "text.h"

namespace orvanta {

RequestWatcher::RequestWatcher(std::filesystem::path base_dir, Handlers handlers, std::chrono::milliseconds interval)
    : base_dir_(std::move(base_dir)), handlers_(std::move(handlers)), interval_(interval) {
  take_requests(base_dir_);
  thread_ = std::thread(&RequestWatcher::run, this);
}

RequestWatcher::~RequestWatcher() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void RequestWatcher::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!changed_.wait_for(lock, interval_, [this] { return stopping_; })) {
    lock.unlock();
    handle_ready();
    lock.lock();
  }
}

void RequestWatcher::handle_ready() {
  const TakenRequests taken = take_requests(base_dir_);
  for (const std::string& name : taken.not_understood) {
    log("Orvanta", "Ignored " + escape_control_characters(name) + " in " + names::REQUESTS_FOLDER +
                       "/: it holds no request the agent knows.");
  }
  for (const Request& request : taken.requests) {
    const auto handler = handlers_.find(request.kind);
    if (handler == handlers_.end()) {
      log("Orvanta", "Ignored the request \"" + std::string(request_word(request.kind)) + "\": nothing takes it here.");
      continue;
    }
    handler->second(request);
  }
}

}  // namespace orvanta
