// The reader's thread and its owner meet only in Shared, under its mutex: one
// job at a time is asked, done on the thread outside the lock, and answered.
#include "frame_reader.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace orvanta {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often a wait for an answer looks at the stop flag.
constexpr std::chrono::milliseconds STOP_CHECK{50};
// How long the owner's end waits for a job at work: a camera's next frame
// comes well within it.
constexpr std::chrono::milliseconds END_WAIT{500};

enum class Job { none, open, read };

void release_quietly(const FrameSource& source) {
  if (!source.release) return;
  // A device that fails to give itself back is given up; nothing else can
  // be done with it.
  try {
    source.release();
  } catch (...) {
  }
}

}  // namespace

struct FrameReader::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  // Here while no job runs; the thread holds it during one.
  std::optional<FrameSource> source;
  Opener open;
  // The job asked and not yet taken back by the owner.
  Job job = Job::none;
  SteadyClock::time_point asked_at;
  bool at_work = false;
  bool answered = false;
  bool got = false;
  // The buffer lent with a read, then the frame read into it.
  cv::Mat frame;
  std::exception_ptr failure;
  bool owner_gone = false;
};

FrameReader::FrameReader(FrameSource source) : shared_(std::make_shared<Shared>()) {
  shared_->source = std::move(source);
  thread_ = std::thread(serve, shared_);
}

FrameReader::FrameReader(Opener open) : shared_(std::make_shared<Shared>()) {
  shared_->open = std::move(open);
  shared_->job = Job::open;
  shared_->asked_at = SteadyClock::now();
  thread_ = std::thread(serve, shared_);
}

FrameReader::~FrameReader() {
  FrameSource idle_source;
  bool job_returned = false;
  {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->owner_gone = true;
    shared_->changed.notify_all();
    job_returned = shared_->changed.wait_for(lock, END_WAIT, [this] { return !shared_->at_work; });
    if (job_returned && shared_->source) {
      idle_source = std::move(*shared_->source);
      shared_->source.reset();
    }
  }
  release_quietly(idle_source);
  if (job_returned) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void FrameReader::serve(const std::shared_ptr<Shared> shared) {
  std::unique_lock<std::mutex> lock(shared->mutex);
  for (;;) {
    shared->changed.wait(lock, [&] { return shared->owner_gone || (shared->job != Job::none && !shared->answered); });
    if (shared->owner_gone) return;
    const Job job = shared->job;
    shared->at_work = true;
    std::optional<FrameSource> source = std::exchange(shared->source, std::nullopt);
    const Opener open = std::exchange(shared->open, Opener{});
    cv::Mat frame = std::move(shared->frame);
    lock.unlock();

    bool got = false;
    std::exception_ptr failure;
    try {
      if (job == Job::open) {
        source = open();
        got = source.has_value();
      } else {
        got = source->read(frame) && !frame.empty();
      }
    } catch (...) {
      failure = std::current_exception();
    }

    lock.lock();
    shared->at_work = false;
    if (shared->owner_gone) {
      shared->changed.notify_all();
      lock.unlock();
      if (source) release_quietly(*source);
      return;
    }
    shared->source = std::move(source);
    shared->frame = std::move(frame);
    shared->got = got;
    shared->failure = failure;
    shared->answered = true;
    shared->changed.notify_all();
  }
}

FrameReader::Answer FrameReader::take(cv::Mat& frame, const StopEvent& stop_event, std::chrono::milliseconds wait) {
  Shared& shared = *shared_;
  std::unique_lock<std::mutex> lock(shared.mutex);
  if (shared.job == Job::none) {
    if (!shared.source) return Answer::not_opened;
    shared.job = Job::read;
    shared.frame = std::move(frame);
    shared.asked_at = SteadyClock::now();
    shared.changed.notify_all();
  }
  const SteadyClock::time_point deadline = shared.asked_at + wait;
  while (!shared.answered) {
    const SteadyClock::time_point now = SteadyClock::now();
    if (stop_event.is_set() || now >= deadline) return Answer::at_work;
    shared.changed.wait_until(lock, std::min(deadline, now + STOP_CHECK));
  }
  const Job job = std::exchange(shared.job, Job::none);
  shared.answered = false;
  if (job == Job::read) frame = std::move(shared.frame);
  if (shared.failure) std::rethrow_exception(std::exchange(shared.failure, nullptr));
  if (job == Job::open) return shared.got ? Answer::opened : Answer::not_opened;
  return shared.got ? Answer::frame : Answer::no_frame;
}

bool FrameReader::opening() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->job == Job::open;
}

}  // namespace orvanta
