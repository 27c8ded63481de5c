// The POSIX platform layer against real programs of the system: what its
// owners give back, and what a child of run_program sees of the caller.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Falls back to a path under /bin without checking that it exists, so a program missing from both
// places shows up as a failed start in the test that runs it.
fs::path system_program(const std::string& name) {
  const std::optional<fs::path> found = platform::find_on_search_path(name);
  return found ? *found : fs::path("/bin") / name;
}

// F_GETFD changes nothing and fails for a number that is not open. A closed number can be given
// out again, so the tests ask before they open anything else.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The state letter /proc gives process `pid` ('Z' once it has ended and
// waits to be reaped); nothing once it is gone.
std::optional<char> process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return std::nullopt;
  // The name stands in parentheses and may itself hold ") ", so the last one is searched for: in
  // "42 (a) b) Z 1" it is at 8, and the state is at 10.
  const std::size_t after_name = text.rfind(") ");
  if (after_name == std::string::npos || after_name + 2 >= text.size()) return std::nullopt;
  return text[after_name + 2];
}

TEST(OwnedHandle, ClosesWhatItHoldsWhenItEndsOrTakesAnotherAndNothingOnceMovedFrom) {
  const int first = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int second = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  {
    // This block ends the last owner before the final check, which needs `second` closed by a
    // destructor and not by an assignment.
    platform::OwnedHandle owner(first);
    platform::OwnedHandle moved_to(std::move(owner));
    EXPECT_FALSE(owner);
    EXPECT_EQ(moved_to.get(), first);
    { const platform::OwnedHandle ends(std::move(owner)); }
    // By now an owner built from the emptied one has come and gone; had `owner` kept the number
    // after the first move, that would have closed it.
    EXPECT_TRUE(is_open(first)) << "the moved-from owner closed the descriptor";

    // The temporary ends with this statement, so `second` staying open also shows that the
    // assignment emptied it.
    moved_to = platform::OwnedHandle(second);
    EXPECT_FALSE(is_open(first)) << "an owner given another descriptor kept the first open";
    EXPECT_TRUE(is_open(second));
  }
  EXPECT_FALSE(is_open(second)) << "the owner ended and left its descriptor open";
}

TEST(Process, OwnerReapsItsEndedChildWhenItEndsButNotOnceMovedFrom) {
  orvanta_test::TempDir dir;
  platform::StartResult started = platform::start_detached(system_program("true"), dir.path());
  ASSERT_TRUE(started.started) << started.error;
  // Kept as a plain number because the owner's id reads 0 once it is moved from, while /proc must
  // still be asked about this child.
  const auto pid = static_cast<pid_t>(started.process.id());
  // Waits until the child has ended, leaving it to be reaped.
  siginfo_t ended{};
  // Without WNOWAIT this call would reap the child itself, and no 'Z' would be left for the owner
  // to clear.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT), 0);
  ASSERT_EQ(process_state(pid), 'Z');
  {
    const platform::Process moved_to(std::move(started.process));
    EXPECT_EQ(started.process.id(), 0);
    EXPECT_FALSE(platform::process_running(started.process));
    { const platform::Process ends(std::move(started.process)); }
    EXPECT_EQ(process_state(pid), 'Z') << "the moved-from owner reaped the child";
  }
  EXPECT_EQ(process_state(pid), std::nullopt) << "the owner ended and left its ended child unreaped";
}

TEST(PosixRunner, ChildGetsItsArgumentsUnreadAnEmptyInputAndNoneOfTheCallersDescriptors) {
  // Open across an exec, as any descriptor opened without O_CLOEXEC would be.
  const platform::OwnedHandle inheritable(open("/dev/null", O_RDONLY));
  ASSERT_TRUE(inheritable);
  // "self" is whichever process follows the path: the test in the check below, readlink itself in
  // the child. One path therefore shows the descriptor open here and absent there.
  const std::string own_descriptor = "/proc/self/fd/" + std::to_string(inheritable.get());
  ASSERT_TRUE(fs::is_symlink(own_descriptor));

  // printf reuses its format for each argument, so seven arguments give seven bars and the empty
  // one shows as "||". A death by a signal is expected as the negated signal number, -9 for
  // SIGKILL.
  const struct {
    const char* what;
    std::string program;
    std::vector<std::string> args;
    std::string stdout_text;
    std::string stderr_text;
    long long exit_status;
  } cases[] = {
      {"no shell reads the arguments",
       "printf",
       {"%s|", "two words", "$HOME", "*", ";", "", "\\", "'"},
       "two words|$HOME|*|;||\\|'|",
       "",
       0},
      {"standard input is empty", "cat", {}, "", "", 0},
      {"the caller's descriptor is not there", "readlink", {own_descriptor}, "", "", 1},
      {"both outputs and the status", "sh", {"-c", "echo out; echo err >&2; exit 3"}, "out\n", "err\n", 3},
      {"a death by a signal", "sh", {"-c", "kill -KILL $$"}, "", "", -9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const platform::RunResult result = platform::run_program(system_program(c.program), c.args);
    // `started` is separate from the exit status: the cases that end with 1, 3 or -9 must still
    // count as started.
    ASSERT_TRUE(result.started) << result.error;
    EXPECT_EQ(result.stdout_text, c.stdout_text);
    EXPECT_EQ(result.stderr_text, c.stderr_text);
    EXPECT_EQ(result.exit_status, c.exit_status);
  }
}

// The niceness /proc gives the process that reads its own stat file: field
// 19, the 17th after the program's name.
int niceness_in_stat(const std::string& stat) {
  // The text after the name begins at field 3, the state, so the 17th read leaves field 19 in
  // `field`. The text must be a whole stat line.
  std::istringstream fields(stat.substr(stat.rfind(") ") + 2));
  std::string field;
  for (int i = 0; i < 17; ++i) fields >> field;
  return std::stoi(field);
}

TEST(PosixRunner, BelowNormalPriorityRunsTheChildTenStepsNicerInTheIdleIoClass) {
  // A child inherits its parent's niceness, so the expected values are relative to the test's own.
  // 19 is the highest Linux allows: from 0 the child gets 10, from 12 it gets 19 and not 22.
  const int own_niceness = getpriority(PRIO_PROCESS, 0);
  const struct {
    bool below_normal_priority;
    int niceness;
    bool idle_io_class;
  } cases[] = {
      {false, own_niceness, false},
      {true, std::min(own_niceness + 10, 19), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.below_normal_priority ? "below normal" : "normal");
    const platform::RunOptions options{.below_normal_priority = c.below_normal_priority};

    const platform::RunResult stat = platform::run_program(system_program("cat"), {"/proc/self/stat"}, options);
    ASSERT_TRUE(stat.started) << stat.error;
    EXPECT_EQ(niceness_in_stat(stat.stdout_text), c.niceness) << stat.stdout_text;

    // With no arguments, ionice names its own I/O class.
    const platform::RunResult io_class = platform::run_program(system_program("ionice"), {}, options);
    ASSERT_TRUE(io_class.started) << io_class.error;
    // Compares two truths: a normal child passes with any text other than "idle", whatever class
    // ionice names.
    EXPECT_EQ(io_class.stdout_text == "idle\n", c.idle_io_class) << io_class.stdout_text;
  }
}

}  // namespace
