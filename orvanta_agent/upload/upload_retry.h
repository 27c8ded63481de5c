// Sending a clip again: which outcomes of an upload can pass, and the plan
// of which waiting clip goes next and when.
//
// A clip whose upload failed for a reason that can pass (no connection, a
// time limit, a TLS failure, a busy or failing service: 408, 429, 502, 503
// and 504 whatever the body, which a gateway in front of the service sends
// as JSON too, and any other 5xx without a verdict of the service's own) is
// tried again after a wait that grows: 30 s,
// doubling up to 30 minutes, with some jitter, and never before the
// service's Retry-After. A refusal (a verdict that is not "ok", or a 4xx
// other than 408 and 429) is the service's answer about that clip: it is
// not tried again by itself.
//
// The plan keeps the service's state apart from each clip's. Clips are tried
// oldest first in rounds; a round ends when nothing more is due, at the
// first failure that says the service is away (no connection, no secure
// connection), or at the second failure in a row. A round that ended so
// makes the whole service wait; the clips keep their place, so that they go
// in order when it is back. A clip that fails in a round where another got
// through fails on its own (too large, one the service chokes on): it waits
// by itself, its wait growing, and holds nothing else back. A new clip
// starts a round at once, even while the service waits, which tries the
// oldest clip due first, so that clips keep their order.
//
// Plain C++, with the time given in seconds on any steady clock and the
// jitter from a function the caller gives; nothing here logs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "upload_target.h"

namespace orvanta {

enum class RetryVerdict {
  accepted,      // the service took it
  refused,       // the service judged it: not tried again by itself
  passing,       // a failure that can pass
  service_away,  // a failure that says the service cannot be reached at all
  gone,          // the file is not there any more
};

// Whether a reply's status tells a trouble that passes: 408, 429, 502, 503
// or 504; or another 5xx whose body holds no verdict of the service's own.
bool is_passing_status(long status, bool reply_has_ok);

RetryVerdict retry_verdict(const UploadResult& result);

struct RetryPolicy {
  double first_wait = 30;
  double longest_wait = 30 * 60;
  // Each wait is drawn from [wait * (1 - jitter), wait]: clips and agents
  // that failed together do not all come back in the same second.
  double jitter = 0.2;
  // A Retry-After beyond this is taken as this: a service that asks for a
  // day should still be looked at within the hour.
  double longest_retry_after = 60 * 60;
};

// The wait after `failures` failures in a row (1 for the first), before
// jitter: first_wait doubled each time, at most longest_wait.
double retry_wait(const RetryPolicy& policy, int failures);

class UploadPlan {
 public:
  using Id = std::uint64_t;
  // Gives a number in [0, 1) for each wait's jitter.
  using Jitter = std::function<double()>;

  struct Entry {
    Id id = 0;
    std::filesystem::path path;
    // The order the clips go in: when each was recorded, then its name.
    std::int64_t order = 0;
    // A recording not yet tried at all, which the transcoding stage takes first.
    bool fresh = false;
    // Tried once and then let go whatever became of it: a clip the user
    // asked to send while the agent does not send clips again by itself.
    bool once = false;
    // It failed once at least, and waits to be sent again.
    bool has_failed = false;
    int own_failures = 0;
    double not_before = 0;
  };

  // What a report tells the caller to say.
  struct Report {
    // The clip failed for the first time and waits to be sent again, from
    // `next_try` on (steady seconds).
    bool started_waiting = false;
    // The clip got through after waiting.
    bool sent_after_waiting = false;
    // The clip was let go unsent: it stays in the clips folder.
    bool let_go = false;
    std::optional<double> next_try;
  };

  UploadPlan(RetryPolicy policy, bool send_again, Jitter jitter);

  // A clip to send, in its place by `order`. A path already planned is not
  // planned twice.
  Id add(const std::filesystem::path& path, std::int64_t order, bool fresh, bool once);
  // The user asks to send every planned clip now: the waits end, and the
  // next round begins at once.
  void send_all_now(double now);

  // The clip to try now, or nothing: the round is over, or nothing is due.
  std::optional<Entry> next(double now);
  // What became of the clip `next` gave; `path` is the file that is left of
  // it (a transcoded copy in place of its recording).
  Report report(Id id, const std::filesystem::path& path, RetryVerdict verdict, double now,
                std::optional<long long> retry_after_seconds = std::nullopt);

  // When `next` may give a clip again (now, while a round is under way or
  // asked for); nothing while nothing waits.
  std::optional<double> wake_at(double now) const;
  // The new clips that a round ending with the service's wait held back
  // untried, since the last call: they wait to be sent as the failed ones do.
  std::vector<std::filesystem::path> take_held_back();
  // The clip is gone from the folder (deleted to keep to a cap): it leaves the plan.
  void forget(const std::filesystem::path& path);

  std::size_t size() const { return entries_.size(); }
  bool service_waits(double now) const { return service_not_before_ > now; }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  double jittered(double wait);
  void end_round(double now, std::optional<long long> retry_after_seconds);
  bool due(const Entry& entry, double now) const;

  RetryPolicy policy_;
  bool send_again_;
  Jitter jitter_;
  std::vector<Entry> entries_;
  Id next_id_ = 1;
  // The service's failed rounds in a row, and when it may be tried again.
  int service_failures_ = 0;
  double service_not_before_ = 0;
  // The round under way: the clips tried in it, those that failed, whether
  // any got through, and the failures in a row.
  bool in_round_ = false;
  bool round_asked_ = false;
  std::vector<Id> tried_;
  std::vector<Id> failed_;
  bool got_through_ = false;
  int failures_in_row_ = 0;
  std::vector<std::filesystem::path> held_back_;
};

}  // namespace orvanta
