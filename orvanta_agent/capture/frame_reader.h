// A frame source read on a thread of its own, so that a read or an open that
// never returns (a pipe whose writer stopped but keeps it open, a hung
// network share, a driver stuck in the kernel) cannot hold the monitoring
// loop: the loop asks for one frame at a time and waits a bounded while for
// it, and a job still at work after that is only looked at again on later
// passes. The loop thus goes on seeing "no frame", its silence rule fires and
// a stop ends it, however long the source takes.
//
// The thread owns everything it touches (the source, the opener, the frame it
// reads into) through state shared with its owner, and never calls back into
// the owner. When the owner goes while a job runs, the thread is left to
// finish that job on its own, then releases the source and ends; a job that
// never returns keeps only its own thread and source. A thread whose job did
// return is joined, so that it has ended before the program goes on to its
// exit.
//
// Errors: what a read or an open throws is thrown again by `take` on the
// owner's thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <opencv2/core.hpp>

#include "camera.h"
#include "stop_event.h"

namespace orvanta {

class FrameReader {
 public:
  using Opener = std::function<std::optional<FrameSource>()>;

  // What `take` found.
  enum class Answer {
    at_work,     // the job asked is not done yet
    frame,       // a frame came
    no_frame,    // the source gave none this time
    opened,      // the opener gave a source
    not_opened,  // the opener gave none; the reader has nothing left to do
  };

  // Reads `source`.
  explicit FrameReader(FrameSource source);
  // Opens its source with `open` first, on its thread, then reads it.
  explicit FrameReader(Opener open);
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;
  // A job at work is given a moment (half a second) to return; then the
  // thread ends and is joined, and the source released, here or by the
  // thread. A job that does not return in that time is left to its thread,
  // which releases the source and ends whenever the job returns.
  ~FrameReader();

  // Asks for the next frame unless a job is at work (the open, or a read
  // asked before), and waits for the job's answer until `wait` after it was
  // asked, or until `stop_event` is set. `frame` lends its buffer to the read
  // asked, and holds the frame when one came.
  Answer take(cv::Mat& frame, const StopEvent& stop_event, std::chrono::milliseconds wait);

  // The open asked has not answered yet.
  bool opening() const;

 private:
  struct Shared;
  // The thread's work, until the owner has gone and no job runs.
  static void serve(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace orvanta
