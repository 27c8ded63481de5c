// The upload worker's loop: take, transcode, upload, tell the health, mark done.
#include "upload_worker.h"

#include <exception>

#include "json.h"
#include "log.h"
#include "platform.h"

namespace orvanta {

void report_upload(const UploadResult& result, Health& health) {
  switch (result.outcome) {
    case UploadOutcome::accepted:
      health.clip_accepted();
      return;
    case UploadOutcome::refused:
      health.clip_refused(static_cast<int>(result.status), refusal_reason(result.reply));
      return;
    case UploadOutcome::wrong_address:
      health.upload_failed(UploadFailure::cannot_reach_server);
      return;
    case UploadOutcome::tls:
      health.upload_failed(UploadFailure::tls);
      return;
    case UploadOutcome::time_out:
      health.upload_failed(UploadFailure::timed_out);
      return;
    case UploadOutcome::failed:
      health.upload_failed(UploadFailure::other);
      return;
    case UploadOutcome::no_file:
      return;
  }
}

std::string refusal_reason(const std::string& reply) {
  const Json body = Json::parse(reply, nullptr, false);
  if (body.is_object()) {
    for (const char* member : {"error", "message"}) {
      const auto found = body.find(member);
      if (found != body.end() && found->is_string()) return found->get<std::string>();
    }
  }
  return reply;
}

void upload_worker(UploadQueue& queue, const TranscodeChoice& transcoding, const UploadTarget& target, Health& health) {
  for (;;) {
    const UploadQueue::Item clip = queue.take();
    if (!clip) {
      queue.mark_done();
      return;
    }
    try {
      const std::filesystem::path to_send = transcode_to_h264(*clip, transcoding);
      report_upload(upload_clip(to_send, target), health);
    } catch (const std::exception& error) {
      report_error("unexpected failure while handling " + platform::path_to_utf8(*clip) + ": " + describe_error(error));
    } catch (...) {
      report_error("unexpected failure while handling " + platform::path_to_utf8(*clip));
    }
    queue.mark_done();
  }
}

}  // namespace orvanta
