// The limits an upload runs under: the agent and its tools use the defaults
// through upload_clip; tests pass small ones to upload_clip_within
// (upload.h), since they cannot wait out a minute.
//
// One worker sends every clip, so a service that stops answering, or that
// trickles a byte now and then, would hold that clip and every clip behind it
// for ever. Three limits end such an upload as a failure, with its reason in
// the log, and the clip stays: a wait in which nothing moves; a transfer that
// stays under a floor of speed; and a deadline for the whole upload that grows
// with the clip's size.
#pragma once

#include <chrono>
#include <cstdint>

#include "upload_target.h"

namespace orvanta {

struct UploadLimits {
  // Connecting, and any later wait in which no byte moves either way.
  std::chrono::milliseconds silent_wait = UPLOAD_TIME_LIMIT;
  // The upload fails once fewer bytes than this rate gives moved, either way,
  // over the last `floor_window`.
  std::uint64_t floor_bytes_per_second = 1024;
  std::chrono::milliseconds floor_window = std::chrono::seconds(60);
  // The whole upload must end within {size / slowest_bytes_per_second +
  // deadline_margin}.
  std::uint64_t slowest_bytes_per_second = 16 * 1024;
  std::chrono::milliseconds deadline_margin = std::chrono::seconds(120);
};

}  // namespace orvanta
