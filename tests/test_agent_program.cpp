// The real orvanta_agent program, copied into an empty folder as a user
// would install it: what it creates, what it logs, and that its window keeps
// it running until the window is closed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "display.h"
#include "test_support.h"

extern char** environ;

using orvanta_test::read_file;
using orvanta_test::TempDir;
using orvanta_test::write_file;

namespace {

// The agent started with its standard output (the log) on a pipe and its
// standard error in a file.
struct RunningAgent {
  pid_t pid = -1;
  int output = -1;
  std::string text;
};

RunningAgent start_agent(const std::filesystem::path& program, const std::filesystem::path& error_file) {
  int pipe_fds[2];
  EXPECT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  RunningAgent agent;
  const std::string path = program.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  EXPECT_EQ(posix_spawn(&agent.pid, path.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  agent.output = pipe_fds[0];
  return agent;
}

// Reads the agent's output until it holds `wanted`, the output ends, or 30 s pass.
bool read_until(RunningAgent& agent, const std::string& wanted) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (agent.text.find(wanted) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{agent.output, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t got = read(agent.output, buffer, sizeof buffer);
    if (got <= 0) return agent.text.find(wanted) != std::string::npos;
    agent.text.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

// The exit status, waiting at most 30 s; -1 when it is still running (then killed).
int wait_for_exit(RunningAgent& agent) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (waitpid(agent.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(agent.pid, SIGKILL);
      waitpid(agent.pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  read_until(agent, "\x01");  // the rest of its output
  close(agent.output);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool is_running(const RunningAgent& agent) {
  int status = 0;
  return waitpid(agent.pid, &status, WNOHANG) == 0;
}

// True when each text starts a line of `log`, in this order.
bool in_order(const std::string& log, const std::vector<std::string>& starts) {
  std::istringstream lines(log);
  std::size_t next = 0;
  for (std::string line; next < starts.size() && std::getline(lines, line);)
    if (line.rfind(starts[next], 0) == 0) ++next;
  return next == starts.size();
}

int run_tool(const std::string& command) { return std::system(command.c_str()); }

std::filesystem::path install_agent(const std::filesystem::path& folder) {
  const auto program = folder / "orvanta_agent";
  std::filesystem::copy_file(orvanta_test::program_dir() / "orvanta_agent", program);
  return program;
}

}  // namespace

TEST(AgentProgram, FirstStartCreatesItsFolderAndSettings) {
  TempDir dir;
  const auto program = install_agent(dir.path());
  // Run from elsewhere: the agent finds its folder from its own file.
  RunningAgent agent = start_agent(program, dir.path() / "stderr.txt");
  ASSERT_TRUE(read_until(agent, "[Orvanta] Clips dir: ")) << agent.text;
  kill(agent.pid, SIGKILL);
  wait_for_exit(agent);
  EXPECT_NE(agent.text.find("[Orvanta] Created default config.json.\n"), std::string::npos) << agent.text;
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "clips"));
  EXPECT_EQ(read_file(dir.path() / "config.json").substr(0, 28), "{\n  \"pc_id\": \"office_pc_1\",\n");
}

TEST(AgentProgram, ClipsFolderThatCannotBeCreatedEndsStartUpBeforeTheSettings) {
  TempDir dir;
  const auto program = install_agent(dir.path());
  write_file(dir.path() / "clips", "a file where the folder should be");
  TempDir elsewhere;
  RunningAgent agent = start_agent(program, elsewhere.path() / "stderr.txt");
  const int status = wait_for_exit(agent);
  EXPECT_NE(status, 0);
  EXPECT_NE(status, -1);
  const std::string error = read_file(elsewhere.path() / "stderr.txt");
  EXPECT_NE(error.find((dir.path() / "clips").string()), std::string::npos) << error;
  EXPECT_EQ(agent.text, "") << "no settings were read";
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.json"));
}

TEST(AgentProgram, WindowKeepsTheAgentUntilItsButtonIsPressed) {
  if (!orvanta_test::have_program("Xvfb") || !orvanta_test::have_program("xdotool")) {
    GTEST_SKIP() << "needs Xvfb and xdotool (scripts/install-deps.sh installs them)";
  }
  orvanta_test::VirtualDisplay display;
  ASSERT_TRUE(display.started()) << display.error();

  TempDir dir;
  const auto program = install_agent(dir.path());
  write_file(dir.path() / "config.json", R"({"camera_index": 97})");
  RunningAgent agent = start_agent(program, dir.path() / "stderr.txt");
  ASSERT_TRUE(read_until(agent, "[Orvanta] ERROR: Cannot open camera index 97\n")) << agent.text;
  EXPECT_TRUE(in_order(agent.text, {
                                        "[Orvanta] Loaded config from " + (dir.path() / "config.json").string(),
                                        "[FFMPEG] Using ffmpeg at: ",
                                        "[Orvanta] Agent started. Watching for motion...",
                                        "[Orvanta] PC ID: office_pc_1",
                                        "[Orvanta] Upload: https://upload.example/api/upload.php (verify_tls=True)",
                                        "[Orvanta] Base dir: " + dir.path().string(),
                                        "[Orvanta] Clips dir: " + (dir.path() / "clips").string(),
                                        "[Orvanta] ERROR: Cannot open camera index 97",
                                    }))
      << agent.text;

  // The monitoring task has ended; the window, and so the agent, stays.
  ASSERT_EQ(run_tool("xdotool search --sync --name '^Orvanta Monitoring$' > /dev/null"), 0);
  EXPECT_TRUE(is_running(agent));
  // Press "Stop Orvanta" as a user does: the button sits centred under the two labels.
  ASSERT_EQ(run_tool("xdotool search --name '^Orvanta Monitoring$' mousemove --window %1 140 81 click 1"), 0);
  EXPECT_EQ(wait_for_exit(agent), 0) << agent.text;
  EXPECT_NE(agent.text.find("[Orvanta] Stop requested from GUI.\n"), std::string::npos) << agent.text;
}
