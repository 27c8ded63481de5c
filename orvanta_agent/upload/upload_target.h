// Where and how the upload stage sends clips (the target the settings
// make), how long it may wait, and what became of one upload. The programs
// beside the agent and the settings read these without the upload itself.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace orvanta {

// How long connecting, and each later wait on the connection, may take.
inline constexpr std::chrono::seconds UPLOAD_TIME_LIMIT{60};

// What became of one upload. The agent's worker goes by the log alone; the
// programs beside it (the set-up check, the resend) tell the user in plain
// words and count, and a failed request is sorted by what the user must mend.
enum class UploadOutcome {
  accepted,       // the service took the clip
  refused,        // the service answered, but not with acceptance
  no_file,        // nothing to send at that path
  wrong_address,  // the URL is malformed, its host unknown, or nothing answers there
  tls,            // the TLS handshake or the certificate check failed
  time_out,       // the time limit ran out
  failed,         // any other failure: the file could not be read, the connection broke
};

struct UploadResult {
  UploadOutcome outcome = UploadOutcome::failed;
  long status = 0;       // the reply's status code, when a reply came
  std::string reply;     // the reply text as logged: trimmed, shortened, secrets hidden
  std::string error;     // the {error} of the failure line, secrets hidden
  bool deleted = false;  // the accepted file was deleted
  // The reply held a verdict of the service's own (reply_verdict.h).
  bool reply_has_ok = false;
  // The wait the service asked for in a Retry-After header, in seconds.
  std::optional<long long> retry_after_seconds;
};

// How much the upload stage logs: every step, or, for a clip tried again
// while the service stays away, only what is news (an accepted or refused
// clip, a deletion), so that a long outage does not write a line a try.
enum class UploadLogging { every_step, news_only };

// Where the stage sends clips and what it does with them afterwards: the
// task's converted settings.
struct UploadTarget {
  std::string upload_url;
  std::string api_key;
  bool verify_tls = true;
  bool delete_after_upload = true;
  std::string pc_id;
};

}  // namespace orvanta
