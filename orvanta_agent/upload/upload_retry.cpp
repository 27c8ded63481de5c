// The outcomes that pass and the plan of the clips to send again; see
// upload_retry.h.
#include "upload_retry.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace orvanta {

bool is_passing_status(long status, bool reply_has_ok) {
  // These say "later" by their status alone: a gateway in front of the
  // service (nginx as deployed) answers them in JSON with "ok": false.
  if (status == 408 || status == 429 || status == 502 || status == 503 || status == 504) return true;
  return !reply_has_ok && status >= 500 && status < 600;
}

RetryVerdict retry_verdict(const UploadResult& result) {
  switch (result.outcome) {
    case UploadOutcome::accepted:
      return RetryVerdict::accepted;
    case UploadOutcome::refused:
      return is_passing_status(result.status, result.reply_has_ok) ? RetryVerdict::passing : RetryVerdict::refused;
    case UploadOutcome::no_file:
      return RetryVerdict::gone;
    case UploadOutcome::wrong_address:
    case UploadOutcome::tls:
      return RetryVerdict::service_away;
    case UploadOutcome::time_out:
    case UploadOutcome::failed:
      break;
  }
  return RetryVerdict::passing;
}

double retry_wait(const RetryPolicy& policy, int failures) {
  double wait = policy.first_wait;
  for (int i = 1; i < failures && wait < policy.longest_wait; ++i) wait *= 2;
  return std::min(wait, policy.longest_wait);
}

UploadPlan::UploadPlan(RetryPolicy policy, bool send_again, Jitter jitter)
    : policy_(policy), send_again_(send_again), jitter_(std::move(jitter)) {}

UploadPlan::Id UploadPlan::add(const std::filesystem::path& path, std::int64_t order, bool fresh, bool once) {
  round_asked_ = true;
  for (Entry& entry : entries_) {
    if (entry.path != path) continue;
    entry.once = entry.once && once;
    return entry.id;
  }
  Entry entry;
  entry.id = next_id_++;
  entry.path = path;
  entry.order = order;
  entry.fresh = fresh;
  entry.once = once;
  const auto place = std::upper_bound(entries_.begin(), entries_.end(), entry, [](const Entry& a, const Entry& b) {
    return a.order != b.order ? a.order < b.order : a.path < b.path;
  });
  entries_.insert(place, entry);
  return entry.id;
}

void UploadPlan::send_all_now(double) {
  round_asked_ = true;
  service_failures_ = 0;
  service_not_before_ = 0;
  for (Entry& entry : entries_) entry.not_before = 0;
}

bool UploadPlan::due(const Entry& entry, double now) const {
  if (std::find(tried_.begin(), tried_.end(), entry.id) != tried_.end()) return false;
  return entry.not_before <= now;
}

std::optional<UploadPlan::Entry> UploadPlan::next(double now) {
  if (!in_round_) {
    const bool service_ready = service_not_before_ <= now;
    const bool any_due = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return due(e, now); });
    if (!any_due || (!round_asked_ && !service_ready)) {
      round_asked_ = false;
      return std::nullopt;
    }
    in_round_ = true;
  }
  for (const Entry& entry : entries_) {
    if (due(entry, now)) return entry;
  }
  end_round(now, std::nullopt);
  return std::nullopt;
}

UploadPlan::Report UploadPlan::report(Id id, const std::filesystem::path& path, RetryVerdict verdict, double now,
                                      std::optional<long long> retry_after_seconds) {
  Report told;
  const auto found = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
  if (found == entries_.end()) return told;
  tried_.push_back(id);
  Entry& entry = *found;
  const bool waited = entry.has_failed || (!entry.fresh && service_failures_ > 0);
  entry.path = path;
  entry.fresh = false;
  switch (verdict) {
    case RetryVerdict::accepted:
    case RetryVerdict::refused:
      // The service answered: it is there.
      told.sent_after_waiting = verdict == RetryVerdict::accepted && waited;
      told.let_go = verdict == RetryVerdict::refused;
      got_through_ = true;
      failures_in_row_ = 0;
      service_failures_ = 0;
      service_not_before_ = 0;
      entries_.erase(found);
      return told;
    case RetryVerdict::gone:
      entries_.erase(found);
      return told;
    case RetryVerdict::passing:
    case RetryVerdict::service_away:
      break;
  }
  ++failures_in_row_;
  if (entry.once || !send_again_) {
    told.let_go = true;
    entries_.erase(found);
  } else {
    told.started_waiting = !entry.has_failed;
    entry.has_failed = true;
    failed_.push_back(id);
  }
  if (verdict == RetryVerdict::service_away || failures_in_row_ >= 2 || retry_after_seconds) {
    // The service is away, or busy and says for how long: the round ends,
    // and every clip waits for it.
    got_through_ = false;
    end_round(now, retry_after_seconds);
  }
  return told;
}

void UploadPlan::end_round(double now, std::optional<long long> retry_after_seconds) {
  if (!failed_.empty()) {
    if (got_through_) {
      for (Entry& entry : entries_) {
        if (std::find(failed_.begin(), failed_.end(), entry.id) == failed_.end()) continue;
        ++entry.own_failures;
        entry.not_before = now + jittered(retry_wait(policy_, entry.own_failures));
      }
    } else {
      ++service_failures_;
      double wait = jittered(retry_wait(policy_, service_failures_));
      if (retry_after_seconds) {
        wait = std::max(wait, std::min(static_cast<double>(*retry_after_seconds), policy_.longest_retry_after));
      }
      service_not_before_ = now + wait;
      for (Entry& entry : entries_) {
        if (!entry.fresh || entry.has_failed || std::find(tried_.begin(), tried_.end(), entry.id) != tried_.end()) {
          continue;
        }
        entry.has_failed = true;
        held_back_.push_back(entry.path);
      }
    }
  }
  in_round_ = false;
  round_asked_ = false;
  tried_.clear();
  failed_.clear();
  got_through_ = false;
  failures_in_row_ = 0;
}

std::optional<double> UploadPlan::wake_at(double now) const {
  if (entries_.empty()) return std::nullopt;
  if (round_asked_ || in_round_) return now;
  std::optional<double> soonest;
  for (const Entry& entry : entries_) {
    const double at = std::max(entry.not_before, service_not_before_);
    if (!soonest || at < *soonest) soonest = at;
  }
  return soonest;
}

std::vector<std::filesystem::path> UploadPlan::take_held_back() { return std::exchange(held_back_, {}); }

void UploadPlan::forget(const std::filesystem::path& path) {
  std::erase_if(entries_, [&](const Entry& entry) { return entry.path == path; });
}

double UploadPlan::jittered(double wait) {
  const double draw = jitter_ ? std::clamp(jitter_(), 0.0, 1.0) : 0.0;
  return wait * (1.0 - policy_.jitter * draw);
}

}  // namespace orvanta
