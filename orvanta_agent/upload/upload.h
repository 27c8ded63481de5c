// The upload stage: one clip posted to the upload service as a multipart form,
// the reply judged, and the local file deleted once the service accepted it.
//
// Errors: upload_clip never throws. Every outcome, failures included, is one
// log line here and is also given back; the clip stays wherever the upload
// did not end in its deletion.
#pragma once

#include <chrono>
#include <filesystem>

#include "upload_limits.h"
#include "upload_target.h"

namespace orvanta {

// Every outcome is logged, and also given back. `time_limit` is the wait in
// which nothing moves (the other limits, and the entry that takes them all,
// are in upload_limits.h); it exists for the tests, which cannot wait out a
// minute.
UploadResult upload_clip(const std::filesystem::path& path, const UploadTarget& target,
                         std::chrono::seconds time_limit = UPLOAD_TIME_LIMIT,
                         UploadLogging logging = UploadLogging::every_step);

// upload_clip under the given limits.
UploadResult upload_clip_within(const std::filesystem::path& path, const UploadTarget& target,
                                const UploadLimits& limits, UploadLogging logging = UploadLogging::every_step);

}  // namespace orvanta
