// The tray's control of the agent process, against the fake agent copied into
// a temporary folder that stands in for the tray's own.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform.h"
#include "process_control.h"
#include "test_support.h"
#include "test_tray_fake_agent.h"

namespace {

namespace fs = std::filesystem;
using namespace orvanta_tray;
using orvanta_test::wait_until;
using tray_test::install_fake_agent;
using tray_test::wait_for_report;

// Drives a TrayAgent against real processes and judges it from three sides: the state it tells in
// agent_run, the reports the fake agent leaves in its folder, and the boxes it asks to show, which
// record_box collects here. The fixture gives each test a new TrayAgent on its own folder; a test
// then installs the fake agent, starts it and waits for its report before acting on it. Processes
// change state in their own time, so the tests poll with wait_until, except where a call promises
// that the change is complete when it returns. The lock is needed because some tests call the
// agent from several threads.
std::mutex BOXES_LOCK;
std::vector<std::pair<std::string, std::string>> BOXES;

// Stands in for the message box: it is handed to the TrayAgent and returns at once, so an error
// neither blocks the test nor needs a display.
void record_box(const std::string& title, const std::string& text) {
  std::lock_guard<std::mutex> lock(BOXES_LOCK);
  BOXES.emplace_back(title, text);
}

// Returns a copy, so the caller can look through it without holding the lock.
std::vector<std::pair<std::string, std::string>> shown_boxes() {
  std::lock_guard<std::mutex> lock(BOXES_LOCK);
  return BOXES;
}

// True once no process of id `id` is left: ended, and on POSIX reaped too.
bool process_gone(long long id) {
#ifdef _WIN32
  // A null handle means that no process of that id could be opened. An ended process can still be
  // opened while someone holds a handle to it, so the wait of zero length asks whether it has
  // ended.
  const platform::OwnedHandle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id)));
  return !process || WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
#else
  // Signal 0 delivers nothing and only checks that the id exists. An ended child that has not been
  // waited for still exists, so ESRCH also proves the reaping; another error, such as EPERM, means
  // a process is there.
  return kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH;
#endif
}

class TrayProcess : public testing::Test {
 protected:
  void SetUp() override { use_folder(temp_.path()); }

  void TearDown() override {
    // Empty when a test has destroyed the agent itself, as EndingWaitsForAStopStillOnItsWay does.
    if (agent_) agent_->stop_agent();
  }

  // A fresh start with `folder` as the tray's folder: nothing found, nothing started.
  void use_folder(const fs::path& folder) {
    // The old agent is stopped before emplace destroys its TrayAgent, and the boxes are cleared
    // last, so that nothing from the previous folder counts against the next case.
    if (agent_) agent_->stop_agent();
    agent_.emplace(folder, record_box);
    std::lock_guard<std::mutex> lock(BOXES_LOCK);
    BOXES.clear();
  }

  // The id of the agent process the tray holds (running, or ended by
  // itself), or nothing.
  std::optional<long long> held_agent_id() {
    // One snapshot is taken and both fields are read from it, since the agent may end between two
    // calls. A run that is stopping counts as not held here.
    const AgentRun run = agent_->agent_run();
    if (run.kind == AgentRun::Kind::running || run.kind == AgentRun::Kind::ended) return run.pid;
    return std::nullopt;
  }

  // Starts the agent through the tray and waits until it has reported; its id.
  long long start_and_wait(const fs::path& agent_dir) {
    // Returns 0 when no agent is held. The checks are EXPECT because a fatal ASSERT can only be
    // used in a function returning void. Waiting for the report matters: before it, the fake agent
    // may not yet be ready for what a test asks of it.
    agent_->ensure_agent_running();
    const auto id = held_agent_id();
    EXPECT_TRUE(id.has_value());
    if (!id) return 0;
    EXPECT_TRUE(wait_for_report(agent_dir, *id).has_value()) << "the agent did not report";
    return *id;
  }

  // Declared before agent_, so it is destroyed after it and the folder outlives the TrayAgent that
  // uses it.
  orvanta_test::TempDir temp_;
  // The agent of the tray under test, in the folder use_folder gave it.
  std::optional<TrayAgent> agent_;
};

// The working directory matters as well as the program: an agent found in dist must run in dist,
// not in the tray's folder.
TEST_F(TrayProcess, StartsTheAgentBesideTheTrayElseFromDistInTheAgentsOwnFolder) {
  struct Case {
    const char* name;
    bool beside;
    bool in_dist;
    const char* expected_dir;
  };
  const Case cases[] = {
      {"beside only", true, false, ""},
      {"dist only", false, true, "dist"},
      {"both: beside wins", true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvanta_test::TempDir base;
    use_folder(base.path());
    if (c.beside) install_fake_agent(base.path(), AGENT_NAME);
    if (c.in_dist) install_fake_agent(base.path() / "dist", AGENT_NAME);
    // Joined with "" a path gains a trailing separator, past which equivalent() on Windows does not see.
    const fs::path expected_dir = *c.expected_dir ? base.path() / c.expected_dir : base.path();

    agent_->ensure_agent_running();
    const auto id = held_agent_id();
    ASSERT_TRUE(id.has_value());
    const auto working_dir = wait_for_report(expected_dir, *id);
    ASSERT_TRUE(working_dir.has_value()) << "the agent did not report from " << expected_dir;
    // equivalent() asks whether both paths lead to the same folder, so a different spelling, for
    // instance through a symbolic link, does not fail the test.
    EXPECT_TRUE(fs::equivalent(*working_dir, expected_dir)) << *working_dir;
    EXPECT_EQ(agent_->find_agent_exe(), expected_dir / AGENT_NAME);
    EXPECT_TRUE(shown_boxes().empty());
    // Stopped inside the loop, while base still exists; the folder object ends with this
    // iteration.
    agent_->stop_agent();
  }
}

TEST_F(TrayProcess, SecondStartWhileTheAgentRunsDoesNothing) {
  install_fake_agent(temp_.path(), AGENT_NAME);
  const long long first = start_and_wait(temp_.path());

  agent_->ensure_agent_running();

  // A start that replaced the running agent would show as a different id here.
  EXPECT_EQ(held_agent_id(), first);
  EXPECT_TRUE(agent_->is_agent_running());
  EXPECT_EQ(tray_test::reported_ids(temp_.path()), std::vector<long long>{first});
  EXPECT_TRUE(shown_boxes().empty());
}

TEST_F(TrayProcess, StartsRacingFromSeveralThreadsLaunchOneAgent) {
  install_fake_agent(temp_.path(), AGENT_NAME);
  // A gate on a condition variable rather than std::latch: this compiler's
  // latch can miss its wake-up on Windows and hang the test.
  std::mutex gate;
  // The flag, not the notification, is what opens the gate: a thread that arrives after notify_all
  // finds it true and does not wait. Holding all four back until then makes their calls overlap as
  // closely as possible.
  std::condition_variable gate_opened;
  bool open = false;
  std::vector<std::thread> starters;
  for (int i = 0; i < 4; ++i)
    starters.emplace_back([&] {
      {
        std::unique_lock<std::mutex> lock(gate);
        gate_opened.wait(lock, [&] { return open; });
      }
      agent_->ensure_agent_running();
    });
  {
    std::lock_guard<std::mutex> lock(gate);
    open = true;
  }
  gate_opened.notify_all();
  // All starts must have returned before the agent is asked after and the reports are counted.
  for (auto& starter : starters) starter.join();

  const auto id = held_agent_id();
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(wait_for_report(temp_.path(), *id).has_value());
  EXPECT_EQ(tray_test::reported_ids(temp_.path()), std::vector<long long>{*id});
}

TEST_F(TrayProcess, StartAfterTheAgentEndedByItselfLaunchesANewOne) {
  install_fake_agent(temp_.path(), AGENT_NAME);
  const long long first = start_and_wait(temp_.path());
  tray_test::ask_to_end(temp_.path(), first);
  ASSERT_TRUE(wait_until([this] { return !agent_->is_agent_running(); }));

  const long long second = start_and_wait(temp_.path());

  EXPECT_NE(second, first);
  EXPECT_TRUE(agent_->is_agent_running());
}

TEST_F(TrayProcess, StopWithNothingStartedDoesNothingAndLeavesOtherAgentsAlone) {
  const fs::path agent = install_fake_agent(temp_.path(), AGENT_NAME);
  // An agent the tray did not start is not the tray's to stop.
  platform::StartResult other = platform::start_detached(agent, temp_.path());
  ASSERT_TRUE(other.started) << other.error;
  ASSERT_TRUE(wait_for_report(temp_.path(), other.process.id()).has_value());

  agent_->stop_agent();

  EXPECT_FALSE(held_agent_id().has_value());
  EXPECT_TRUE(shown_boxes().empty());
  EXPECT_TRUE(platform::process_running(other.process));
  // Stopped by the test itself, since the fixture's stop_agent does not touch an agent that the
  // tray did not start.
  platform::terminate_process(other.process);
  ASSERT_TRUE(wait_until([&] { return !platform::process_running(other.process); }));
}

TEST_F(TrayProcess, StopAsksTheAgentToStopAndTerminatesOnlyOneThatIgnoresItForgettingItEitherWay) {
  struct Case {
    const char* name;
    tray_test::StopRequests stop_requests;
    bool stopped_on_request;
  };
  const Case cases[] = {
      {"an agent that stops when asked", tray_test::StopRequests::honoured, true},
      {"an agent that ignores the request", tray_test::StopRequests::ignored, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvanta_test::TempDir base;
    use_folder(base.path());
    install_fake_agent(base.path(), AGENT_NAME, c.stop_requests);
    const long long id = start_and_wait(base.path());

    // A short limit keeps the case that ignores the request quick; the agent that honours it has
    // to finish within the same 300 ms.
    agent_->stop_agent(std::chrono::milliseconds(300));

    // Tells the two ways of ending apart: the agent leaves this trace when it ends on request, and
    // one that was terminated has none.
    EXPECT_EQ(tray_test::stopped_on_request(base.path(), id), c.stopped_on_request);
    EXPECT_FALSE(held_agent_id().has_value());
    EXPECT_FALSE(agent_->is_agent_running());
    // Ended and reaped: it is no longer a process of this one.
    EXPECT_TRUE(process_gone(id));
    EXPECT_TRUE(shown_boxes().empty());

    // Proves that the stopped agent was forgotten: the start must not take the old process for a
    // running one.
    const long long next = start_and_wait(base.path());
    EXPECT_NE(next, id) << "a later start launches a new agent";
    agent_->stop_agent(std::chrono::milliseconds(300));
  }
}

TEST_F(TrayProcess, StopWaitsForTheAgentWithoutHoldingUpTheOthers) {
  install_fake_agent(temp_.path(), AGENT_NAME);
  const long long id = start_and_wait(temp_.path());
  // Keeps the agent from finishing its stop until release(), so the time between request and end
  // lasts as long as the checks need.
  tray_test::HeldStop held(temp_.path());

  // Written by the stopper thread and read by this one, hence atomic. While it is false,
  // stop_agent has not returned.
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    agent_->stop_agent();
    stopped = true;
  });
  // The stopper may not have run yet; without this wait the checks below could see the agent still
  // in its running state.
  ASSERT_TRUE(wait_until([this] { return agent_->agent_run().kind == AgentRun::Kind::stopping; }));

  // While the agent finishes, the tray can still ask after it, and a start
  // does not launch a second one beside it.
  EXPECT_TRUE(agent_->is_agent_running());
  EXPECT_EQ(agent_->agent_run().pid, id);
  EXPECT_TRUE(fs::equivalent(agent_->agent_run().folder, temp_.path()));
  agent_->ensure_agent_running();
  EXPECT_EQ(tray_test::reported_ids(temp_.path()), std::vector<long long>{id});
  EXPECT_FALSE(stopped);

  // Released before the join, because the stopper returns only after the agent's end, and the
  // agent is to reach that end by itself.
  held.release();
  stopper.join();
  EXPECT_TRUE(tray_test::stopped_on_request(temp_.path(), id)) << "it was terminated before it had finished";
  EXPECT_EQ(agent_->agent_run().kind, AgentRun::Kind::none);
  EXPECT_FALSE(agent_->is_agent_running());
}

// Counts the callbacks of background stops, which run on another thread. It is shared by the tests
// below, so each sets it to 0 before the stops it counts.
std::atomic<int> STOPS_DONE{0};

TEST_F(TrayProcess, StopInTheBackgroundReturnsAtOnceAndTellsWhenTheAgentHasGone) {
  EXPECT_FALSE(agent_->stop_agent_in_background([] { ++STOPS_DONE; })) << "nothing to stop";
  install_fake_agent(temp_.path(), AGENT_NAME);
  const long long id = start_and_wait(temp_.path());
  STOPS_DONE = 0;
  {
    tray_test::HeldStop held(temp_.path());
    EXPECT_TRUE(agent_->stop_agent_in_background([] { ++STOPS_DONE; }));
    // Checked without polling: the state must already be stopping when the call returns, so that a
    // caller never sees the agent as running after it.
    EXPECT_EQ(agent_->agent_run().kind, AgentRun::Kind::stopping);
    // A second stop meanwhile tells of the same end.
    EXPECT_TRUE(agent_->stop_agent_in_background([] { ++STOPS_DONE; }));
    EXPECT_EQ(STOPS_DONE, 0);
  }
  // Leaving the block lets go of the held stop. Two calls were accepted, so two callbacks are due,
  // though there was one agent and one end.
  EXPECT_TRUE(wait_until([] { return STOPS_DONE == 2; }));
  EXPECT_TRUE(tray_test::stopped_on_request(temp_.path(), id));
  EXPECT_EQ(agent_->agent_run().kind, AgentRun::Kind::none);
}

TEST_F(TrayProcess, EndingWaitsForAStopStillOnItsWay) {
  install_fake_agent(temp_.path(), AGENT_NAME);
  const long long id = start_and_wait(temp_.path());
  STOPS_DONE = 0;
  ASSERT_TRUE(agent_->stop_agent_in_background([] { ++STOPS_DONE; }));

  // Destroying the TrayAgent must block until the background stop is through. That is why the
  // count, the trace and the process are checked right after it, without waiting.
  agent_.reset();

  EXPECT_EQ(STOPS_DONE, 1) << "the stop's thread outlived what it stops for";
  EXPECT_TRUE(tray_test::stopped_on_request(temp_.path(), id));
  EXPECT_TRUE(process_gone(id));
}

TEST_F(TrayProcess, AgentThatEndedByItselfIsSeenEndedWithItsExitStatus) {
  install_fake_agent(temp_.path(), AGENT_NAME);
  const long long id = start_and_wait(temp_.path());
  EXPECT_EQ(agent_->agent_run().kind, AgentRun::Kind::running);

  tray_test::ask_to_end(temp_.path(), id, 3);

  ASSERT_TRUE(wait_until([this] { return agent_->agent_run().kind == AgentRun::Kind::ended; }));
  // An agent that ended by itself stays held with its id and exit status until it is stopped or
  // replaced. ran_for is checked only for a plausible range, as the real time depends on the
  // machine.
  const AgentRun run = agent_->agent_run();
  EXPECT_EQ(run.pid, id);
  EXPECT_EQ(run.exit_status, 3);
  EXPECT_GT(run.ran_for, std::chrono::steady_clock::duration::zero());
  EXPECT_LT(run.ran_for, std::chrono::seconds(20));
  EXPECT_FALSE(agent_->is_agent_running());
}

TEST_F(TrayProcess, MissingAgentShowsABoxNamingBothPlacesTried) {
  // The folder is empty, so both lookups fail. The failure is told through the box alone, once,
  // and leaves no process held.
  agent_->ensure_agent_running();

  const std::string beside = platform::path_to_utf8(temp_.path() / AGENT_NAME);
  const std::string in_dist = platform::path_to_utf8(temp_.path() / "dist" / AGENT_NAME);
  const auto boxes = shown_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].first, "Orvanta tray");
  // The program file is called what this OS calls it.
  const std::string agent_kind = AGENT_NAME.ends_with(".exe") ? "the agent .exe" : "the agent program";
  EXPECT_EQ(boxes[0].second, "Orvanta agent executable not found.\n\nExpected '" + AGENT_NAME + "' in either:\n  - " +
                                 beside + "\n  - " + in_dist + "\n\nPlease move " + agent_kind + " there and restart.");
  EXPECT_FALSE(held_agent_id().has_value());
}

// Traces the lookup in steps. With only dist installed it finds dist; a copy put beside the tray
// later does not displace it; once the dist file is removed the search runs again and finds the
// one beside. With both gone find_agent_exe returns nothing, while agent_exe still gives the last
// path found.
TEST_F(TrayProcess, FindingRemembersTheAgentWhileItsFileExists) {
  const fs::path in_dist = install_fake_agent(temp_.path() / "dist", AGENT_NAME);
  EXPECT_EQ(agent_->find_agent_exe(), in_dist);

  const fs::path beside = install_fake_agent(temp_.path(), AGENT_NAME);
  EXPECT_EQ(agent_->find_agent_exe(), in_dist) << "the remembered one comes first";

  fs::remove(in_dist);
  EXPECT_EQ(agent_->find_agent_exe(), beside);

  fs::remove(beside);
  EXPECT_EQ(agent_->find_agent_exe(), std::nullopt);
  EXPECT_EQ(agent_->agent_exe(), beside) << "nothing found keeps the old value";
}

TEST_F(TrayProcess, AgentThatCannotBeStartedShowsTheReasonAndKeepsTheHeldProcess) {
  struct Case {
    const char* name;
    bool ended_agent_held;
  };
  for (const Case c : {Case{"nothing held", false}, Case{"an agent that ended by itself held", true}}) {
    SCOPED_TRACE(c.name);
    orvanta_test::TempDir base;
    use_folder(base.path());
    const fs::path agent = base.path() / AGENT_NAME;
    std::optional<long long> held;
    if (c.ended_agent_held) {
      install_fake_agent(base.path(), AGENT_NAME);
      held = start_and_wait(base.path());
      tray_test::ask_to_end(base.path(), *held);
      ASSERT_TRUE(wait_until([this] { return !agent_->is_agent_running(); }));
      fs::remove(agent);
    }
    orvanta_test::write_file(agent, "not a program\n");
    // The execute permission lets the failure come from the contents of the file and not from a
    // missing right to run it. The file exists, so the lookup succeeds and the start itself fails.
    fs::permissions(agent, fs::perms::owner_all, fs::perm_options::add);

    agent_->ensure_agent_running();

    const auto boxes = shown_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].first, "Orvanta tray");
    const std::string prefix = "Could not start Orvanta agent:\n\n";
    // rfind with position 0 can match only at the start, so this tests for the prefix. The reason
    // after it comes from the system and differs between platforms, so only its presence is
    // checked.
    EXPECT_EQ(boxes[0].second.rfind(prefix, 0), 0u) << boxes[0].second;
    EXPECT_GT(boxes[0].second.size(), prefix.size()) << "the reason is missing";
    // A failed start must not discard what was held: the ended agent keeps its id in the second
    // case, and in the first there is still nothing.
    EXPECT_EQ(held_agent_id(), held);
    agent_->stop_agent();
  }
}

}  // namespace
