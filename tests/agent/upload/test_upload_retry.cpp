// Sending clips again: which outcomes pass, the waits, and the plan's order
// of clips through a service that goes away and comes back, with plain times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "upload_retry.h"

namespace {

using orvanta::RetryVerdict;
using orvanta::UploadOutcome;
using orvanta::UploadPlan;

orvanta::UploadResult result_of(UploadOutcome outcome, long status = 0, bool has_ok = false) {
  orvanta::UploadResult result;
  result.outcome = outcome;
  result.status = status;
  result.reply_has_ok = has_ok;
  return result;
}

TEST(RetryVerdict, EachOutcomeAndReply) {
  struct Case {
    UploadOutcome outcome;
    long status;
    bool has_ok;
    RetryVerdict verdict;
  };
  const Case cases[] = {
      {UploadOutcome::accepted, 200, true, RetryVerdict::accepted},
      {UploadOutcome::refused, 200, true, RetryVerdict::refused},  // {"ok": false}
      {UploadOutcome::refused, 401, false, RetryVerdict::refused},
      {UploadOutcome::refused, 403, true, RetryVerdict::refused},
      {UploadOutcome::refused, 404, false, RetryVerdict::refused},
      {UploadOutcome::refused, 413, false, RetryVerdict::refused},
      {UploadOutcome::refused, 302, false, RetryVerdict::refused},
      {UploadOutcome::refused, 408, false, RetryVerdict::passing},
      {UploadOutcome::refused, 429, false, RetryVerdict::passing},
      {UploadOutcome::refused, 500, false, RetryVerdict::passing},
      {UploadOutcome::refused, 503, false, RetryVerdict::passing},
      // A failing service that still gives its verdict has judged the clip;
      // a busy one, or a gateway that cannot reach it, says "later" whatever
      // its body (nginx as deployed answers in JSON).
      {UploadOutcome::refused, 500, true, RetryVerdict::refused},
      {UploadOutcome::refused, 507, true, RetryVerdict::refused},
      {UploadOutcome::refused, 429, true, RetryVerdict::passing},
      {UploadOutcome::refused, 502, true, RetryVerdict::passing},
      {UploadOutcome::refused, 503, true, RetryVerdict::passing},
      {UploadOutcome::refused, 504, true, RetryVerdict::passing},
      {UploadOutcome::refused, 408, true, RetryVerdict::passing},
      {UploadOutcome::wrong_address, 0, false, RetryVerdict::service_away},
      {UploadOutcome::tls, 0, false, RetryVerdict::service_away},
      {UploadOutcome::time_out, 0, false, RetryVerdict::passing},
      {UploadOutcome::failed, 0, false, RetryVerdict::passing},
      {UploadOutcome::no_file, 0, false, RetryVerdict::gone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orvanta::retry_verdict(result_of(c.outcome, c.status, c.has_ok)), c.verdict)
        << static_cast<int>(c.outcome) << " " << c.status << " " << c.has_ok;
  }
}

TEST(RetryWait, DoublesFromHalfAMinuteToHalfAnHour) {
  const orvanta::RetryPolicy policy;
  const std::vector<double> expected = {30, 60, 120, 240, 480, 960, 1800, 1800, 1800};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(orvanta::retry_wait(policy, int(i) + 1), expected[i]);
  EXPECT_EQ(orvanta::retry_wait(policy, 1000), 1800);
}

// A plan without jitter, and the clips it gives in turn, each answered by
// `answer` until it gives nothing.
struct PlanRun {
  UploadPlan plan{orvanta::RetryPolicy{}, true, [] { return 0.0; }};
  std::vector<std::string> tried;

  void until_idle(double now, const std::function<RetryVerdict(const std::string&)>& answer,
                  std::optional<long long> retry_after = std::nullopt) {
    while (const auto entry = plan.next(now)) {
      const std::string name = entry->path.string();
      tried.push_back(name);
      plan.report(entry->id, entry->path, answer(name), now, retry_after);
    }
  }
  std::vector<std::string> taken() { return std::exchange(tried, {}); }
};

RetryVerdict away(const std::string&) { return RetryVerdict::service_away; }
RetryVerdict busy(const std::string&) { return RetryVerdict::passing; }
RetryVerdict fine(const std::string&) { return RetryVerdict::accepted; }

TEST(UploadPlan, AServiceAwayIsProbedWithTheOldestClipAndAllGoInOrderWhenItIsBack) {
  PlanRun run;
  run.plan.add("b", 2, false, false);
  run.plan.add("a", 1, false, false);
  run.plan.add("c", 3, false, false);
  run.until_idle(0, away);
  // No connection at all: one try, and every clip waits for the service.
  EXPECT_EQ(run.taken(), std::vector<std::string>{"a"});
  EXPECT_TRUE(run.plan.service_waits(0));
  EXPECT_EQ(run.plan.wake_at(0), 30);
  run.until_idle(10, fine);
  EXPECT_TRUE(run.taken().empty()) << "nothing goes before the wait ends";
  run.until_idle(30, busy);
  // A passing failure: the round ends at the second in a row.
  EXPECT_EQ(run.taken(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(run.plan.wake_at(30), 90);
  run.until_idle(90, fine);
  EXPECT_EQ(run.taken(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(run.plan.size(), 0u);
  EXPECT_EQ(run.plan.wake_at(90), std::nullopt);
}

TEST(UploadPlan, OneClipThatKeepsFailingWaitsAloneAndHoldsNothingBack) {
  PlanRun run;
  run.plan.add("bad", 1, true, false);
  run.plan.add("good", 2, true, false);
  const auto only_bad_fails = [](const std::string& name) {
    return name == "bad" ? RetryVerdict::passing : RetryVerdict::accepted;
  };
  run.until_idle(0, only_bad_fails);
  EXPECT_EQ(run.taken(), (std::vector<std::string>{"bad", "good"}));
  EXPECT_FALSE(run.plan.service_waits(0));
  EXPECT_EQ(run.plan.wake_at(0), 30);
  // A new clip goes at once; the bad one is not due.
  run.plan.add("new", 3, true, false);
  run.until_idle(5, only_bad_fails);
  EXPECT_EQ(run.taken(), std::vector<std::string>{"new"});
  run.plan.add("newer", 4, true, false);
  run.until_idle(30, only_bad_fails);
  EXPECT_EQ(run.taken(), (std::vector<std::string>{"bad", "newer"}));
  EXPECT_EQ(run.plan.wake_at(30), 90) << "its own wait grows";
}

TEST(UploadPlan, ANewClipWhileTheServiceWaitsTriesTheOldestFirst) {
  PlanRun run;
  run.plan.add("old", 1, true, false);
  run.until_idle(0, away);
  run.plan.add("new", 2, true, false);
  run.until_idle(5, fine);
  EXPECT_EQ(run.taken(), (std::vector<std::string>{"old", "old", "new"}));
  EXPECT_TRUE(run.plan.take_held_back().empty());
  // Still away: the new clip is held back untried, and said to wait.
  run.plan.add("held", 3, true, false);
  run.plan.add("older", 0, false, false);
  run.until_idle(10, away);
  EXPECT_EQ(run.taken(), std::vector<std::string>{"older"});
  EXPECT_EQ(run.plan.take_held_back(), std::vector<std::filesystem::path>{"held"});
}

TEST(UploadPlan, RetryAfterRefusalsAndTheUsersAsk) {
  PlanRun run;
  run.plan.add("a", 1, true, false);
  run.plan.add("b", 2, true, false);
  run.until_idle(0, busy, 600);
  EXPECT_EQ(run.taken(), std::vector<std::string>{"a"}) << "a service that says how long it is busy is not asked again";
  EXPECT_EQ(run.plan.wake_at(0), 600);
  run.until_idle(0, busy, 86400);
  EXPECT_EQ(run.plan.wake_at(0), 600) << "nothing is due before";
  // The user's ask ends every wait.
  run.plan.send_all_now(100);
  run.until_idle(100,
                 [](const std::string& name) { return name == "a" ? RetryVerdict::refused : RetryVerdict::accepted; });
  EXPECT_EQ(run.taken(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(run.plan.size(), 0u) << "a refused clip leaves the plan";
}

TEST(UploadPlan, WithoutSendingAgainAFailedClipIsLetGo) {
  UploadPlan plan(orvanta::RetryPolicy{}, false, [] { return 0.0; });
  plan.add("a", 1, true, false);
  const auto entry = plan.next(0);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(plan.report(entry->id, "a_h264", RetryVerdict::passing, 0).let_go);
  EXPECT_EQ(plan.size(), 0u);
  EXPECT_FALSE(plan.next(1000));
}

TEST(UploadPlan, SaysWhenAClipStartsWaitingAndWhenItGoesAndJittersItsWaits) {
  UploadPlan plan(orvanta::RetryPolicy{}, true, [] { return 0.5; });
  plan.add("a", 1, true, false);
  auto entry = plan.next(0);
  const UploadPlan::Report first = plan.report(entry->id, "a_h264", RetryVerdict::passing, 0);
  EXPECT_TRUE(first.started_waiting);
  EXPECT_EQ(plan.wake_at(0), 0) << "the round is still under way";
  EXPECT_FALSE(plan.next(0));
  EXPECT_EQ(plan.wake_at(0), 27) << "30 s less a tenth: jitter 0.2 at a draw of 0.5";
  entry = plan.next(27);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->path, "a_h264") << "the copy is what waits";
  EXPECT_TRUE(entry->has_failed);
  EXPECT_FALSE(plan.report(entry->id, entry->path, RetryVerdict::passing, 27).started_waiting);
  entry = plan.next(27 + 54);
  EXPECT_TRUE(plan.report(entry->id, entry->path, RetryVerdict::accepted, 81).sent_after_waiting);
}

}  // namespace
