// The upload worker: the thread that takes finished clips off the upload
// queue and sends each down the transcoding stage and then the upload stage,
// telling the agent's health what became of each: accepted, refused with its
// status, or failed by kind.
//
// Clips go one at a time, oldest first. When the agent sends failed clips
// again (resend_failed_clips), a clip whose upload failed for a reason that
// passes waits in the clips folder and is tried again on the plan of
// upload_retry.h; the clips an earlier run left are planned at start, except
// those the service refused under the same settings (refused_clips.h); the
// clips the last stop closed while they were recorded go at start in every
// mode, once. The
// user's ask to send the waiting clips plans every one of them at once, the
// refused too; without resend_failed_clips each of them is then tried once.
// When the waiting clips take more room than their cap, the oldest goes.
//
// Errors: the worker never throws. The stages log their own failures; an
// unexpected one is a line on standard error, and the worker goes on with
// the next clip. Every item taken is marked done once its first try is over.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "health.h"
#include "transcode.h"
#include "upload.h"
#include "upload_queue.h"
#include "upload_retry.h"

namespace orvanta {

// What the worker works with.
struct UploadWork {
  TranscodeChoice transcoding;
  UploadTarget target;
  // The folder the waiting clips are in, and the file of the refused ones;
  // empty: the worker looks at no folder (it sends what it is given).
  std::filesystem::path clips_dir;
  std::filesystem::path refused_file;
  // The file of the clips the last stop kept (refused_clips.h); empty: none.
  std::filesystem::path kept_file;
  bool resend_failed_clips = false;
  // The room the waiting clips may take; none: no cap.
  std::optional<std::uintmax_t> max_waiting_bytes;
  RetryPolicy policy;
  std::chrono::seconds upload_time_limit = UPLOAD_TIME_LIMIT;
  // A number in [0, 1) for each wait's jitter; none: a random one.
  std::function<double()> jitter;
};

// The worker thread's body; returns when it takes the stop marker.
void upload_worker(UploadQueue& queue, const UploadWork& work, Health& health);

// The worker for clips alone, sent once each, as the agent did before it
// sent clips again.
void upload_worker(UploadQueue& queue, const TranscodeChoice& transcoding, const UploadTarget& target, Health& health);

// What `result` tells the health: an accepted clip waits no more and clears
// an upload problem; a refusal or a failure is one, by its kind. A clip that
// was not there to send tells nothing.
void report_upload(const UploadResult& result, Health& health);

// The service's own reason in a refusal's reply, for the user: the "error"
// or "message" text of a JSON object, else the reply as logged.
std::string refusal_reason(const std::string& reply);

}  // namespace orvanta
