// The real orvanta_agent program, copied into an empty folder as a user
// would install it: what it creates, what it logs, and that its window keeps
// it running until the window is closed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "display.h"
#include "test_end_to_end_support.h"
#include "test_support.h"

using orvanta_test::ChildProcess;
using orvanta_test::lines_in_order;
using orvanta_test::split_lines;
using orvanta_test::read_file;
using orvanta_test::TempDir;
using orvanta_test::write_file;

namespace {

int run_tool(const std::string& command) { return std::system(command.c_str()); }

std::filesystem::path install_agent(const std::filesystem::path& folder) {
  const auto program = folder / "orvanta_agent";
  std::filesystem::copy_file(orvanta_test::program_dir() / "orvanta_agent", program);
  return program;
}

// Waits until the agent's output (log and errors together) holds `wanted`.
bool wait_for(ChildProcess& agent, const std::string& wanted) {
  return agent.wait_for_output([&](const std::string& output) { return output.find(wanted) != std::string::npos; });
}

}  // namespace

TEST(AgentProgram, FirstStartCreatesItsFolderAndSettings) {
  TempDir dir;
  const auto program = install_agent(dir.path());
  // Run from the test's folder: the agent finds its own from its program file.
  ChildProcess agent(program, {});
  ASSERT_TRUE(wait_for(agent, "[Orvanta] Clips dir: ")) << agent.output();
  EXPECT_NE(agent.output().find("[Orvanta] Created default config.json.\n"), std::string::npos) << agent.output();
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "clips"));
  EXPECT_EQ(read_file(dir.path() / "config.json").substr(0, 28), "{\n  \"pc_id\": \"office_pc_1\",\n");
}

TEST(AgentProgram, ClipsFolderThatCannotBeCreatedEndsStartUpBeforeTheSettings) {
  TempDir dir;
  const auto program = install_agent(dir.path());
  write_file(dir.path() / "clips", "a file where the folder should be");
  ChildProcess agent(program, {});
  const int status = agent.wait_for_exit();
  EXPECT_NE(status, 0);
  EXPECT_NE(status, -1);
  EXPECT_NE(agent.output().find((dir.path() / "clips").string()), std::string::npos) << agent.output();
  EXPECT_EQ(agent.output().find("[Orvanta]"), std::string::npos) << "no settings were read: " << agent.output();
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
  ChildProcess agent(program, {});
  ASSERT_TRUE(wait_for(agent, "[Orvanta] ERROR: Cannot open camera index 97\n")) << agent.output();
  EXPECT_TRUE(lines_in_order(split_lines(agent.output()),
                             {
                                 "[Orvanta] Loaded config from " + (dir.path() / "config.json").string(),
                                 "[FFMPEG] Using ffmpeg at: ",
                                 "[Orvanta] Agent started. Watching for motion...",
                                 "[Orvanta] PC ID: office_pc_1",
                                 "[Orvanta] Upload: https://upload.example/api/upload.php (verify_tls=True)",
                                 "[Orvanta] Base dir: " + dir.path().string(),
                                 "[Orvanta] Clips dir: " + (dir.path() / "clips").string(),
                                 "[Orvanta] ERROR: Cannot open camera index 97",
                             }))
      << agent.output();

  // The monitoring task has ended; the window, and so the agent, stays.
  ASSERT_EQ(run_tool("xdotool search --sync --name '^Orvanta Monitoring$' > /dev/null"), 0);
  EXPECT_TRUE(agent.running());
  // Press "Stop Orvanta" as a user does: the button sits centred under the two labels.
  ASSERT_EQ(run_tool("xdotool search --name '^Orvanta Monitoring$' mousemove --window %1 140 81 click 1"), 0);
  EXPECT_EQ(agent.wait_for_exit(), 0) << agent.output();
  EXPECT_NE(agent.output().find("[Orvanta] Stop requested from GUI.\n"), std::string::npos) << agent.output();
}
