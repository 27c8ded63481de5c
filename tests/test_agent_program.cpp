// The real orvanta_agent program, copied into an empty folder as a user
// would install it: what it creates, what it logs, and that its window keeps
// it running until the window is closed.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "display.h"
#include "test_end_to_end_support.h"
#include "test_support.h"

using orvanta_test::ChildProcess;
using orvanta_test::lines_in_order;
using orvanta_test::probe_video_codec;
using orvanta_test::read_file;
using orvanta_test::split_lines;
using orvanta_test::TempDir;
using orvanta_test::write_file;

namespace {

int run_tool(const std::string& command) { return std::system(command.c_str()); }

std::filesystem::path install_agent(const std::filesystem::path& folder) {
  const auto program = folder / "orvanta_agent";
  std::filesystem::copy_file(orvanta_test::program_dir() / "orvanta_agent", program);
  return program;
}

// The agent program with a moving figure in place of the camera, built from
// the agent's own parts (tests/helpers/stand_in_agent.cpp).
std::filesystem::path install_stand_in(const std::filesystem::path& folder) {
  const auto program = folder / "stand_in_agent";
  std::filesystem::copy_file(orvanta_test::test_programs_dir() / "helpers" / "stand_in_agent", program);
  return program;
}

// Settings under which the stand-in's figure opens a clip at once and keeps
// it open until the agent stops; no real camera is touched.
const char* const MOVING_FIGURE_CONFIG = R"({"camera_index": 97, "frame_width": 320, "frame_height": 240,
  "fps": 20, "min_motion_area": 500, "record_idle_seconds": 600.0, "max_clip_seconds": 600.0,
  "transcode_for_browser": false, "upload_url": "http://127.0.0.1:9/api/upload.php"})";

// The window on Qt's offscreen platform, for the tests that never look at it.
const std::map<std::string, std::string> OFFSCREEN = {{"QT_QPA_PLATFORM", "offscreen"}};

// Waits until the agent's output (log and errors together) holds `wanted`.
bool wait_for(ChildProcess& agent, const std::string& wanted) {
  return agent.wait_for_output([&](const std::string& output) { return output.find(wanted) != std::string::npos; });
}

// The lines the agent itself wrote, without those of the libraries under it
// (Qt's and OpenCV's notes on standard error).
std::vector<std::string> agent_lines(const std::string& output) {
  std::vector<std::string> lines;
  for (const auto& line : split_lines(output)) {
    for (const char* start : {"[Orvanta] ", "[FFMPEG] ", "[REC] ", "[UPLOAD] ", "Orvanta: "}) {
      if (line.rfind(start, 0) == 0) {
        lines.push_back(line);
        break;
      }
    }
  }
  return lines;
}

std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
  return files;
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

TEST(AgentProgram, TerminationRequestInTheMiddleOfAClipStopsAsTheCloseBoxDoes) {
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    TempDir dir;
    const auto program = install_stand_in(dir.path());
    write_file(dir.path() / "config.json", MOVING_FIGURE_CONFIG);
    ChildProcess agent(program, {}, OFFSCREEN);
    ASSERT_TRUE(wait_for(agent, "[REC] Started ")) << agent.output();
    ASSERT_EQ(kill(agent.pid(), signal_number), 0);
    EXPECT_EQ(agent.wait_for_exit(), 0) << agent.output();
    const auto lines = agent_lines(agent.output());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Orvanta] Stop requested from GUI."), 1) << agent.output();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[Orvanta] Agent stopped.") << agent.output();
    // The clip open at the stop is finished: a whole file a player reads.
    const auto clips = files_in(dir.path() / "clips");
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(probe_video_codec(clips[0]), "mpeg4") << clips[0];
    // Also where a user without a console looks.
    EXPECT_NE(read_file(dir.path() / "orvanta_agent.log").find("[Orvanta] Stop requested from GUI."),
              std::string::npos);
  }
}

TEST(AgentProgram, LogFileHoldsEveryLineOfEachStartWithTheLocalTimeInFront) {
  TempDir dir;
  const auto program = install_agent(dir.path());
  struct Start {
    std::string config;
    std::string last_line;  // the agent has said all it will until it is stopped
  };
  const Start starts[] = {
      {R"({"camera_index": 97, "min_motion_area": "lots"})", "Orvanta: monitoring not started: "},
      {R"({"camera_index": 97})", "[Orvanta] ERROR: Cannot open camera index 97\n"},
  };
  std::vector<std::string> written;
  for (const auto& start : starts) {
    write_file(dir.path() / "config.json", start.config);
    ChildProcess agent(program, {}, OFFSCREEN);
    ASSERT_TRUE(wait_for(agent, start.last_line)) << agent.output();
    ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
    ASSERT_EQ(agent.wait_for_exit(), 0) << agent.output();
    const auto lines = agent_lines(agent.output());
    written.insert(written.end(), lines.begin(), lines.end());
  }
  std::vector<std::string> in_file;
  for (const auto& line : split_lines(read_file(dir.path() / "orvanta_agent.log"))) {
    // "2026-03-14 08:15:02 " in front of each line.
    ASSERT_GT(line.size(), 20u) << line;
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(line[0])) && line[4] == '-' && line[10] == ' ' &&
                line[13] == ':' && line[19] == ' ')
        << line;
    in_file.push_back(line.substr(20));
  }
  // Both starts, in the order written, standard error's lines among the others.
  EXPECT_EQ(in_file, written);
  EXPECT_TRUE(lines_in_order(in_file, {"Orvanta: monitoring not started: ", "[Orvanta] Stop requested from GUI.",
                                       "[Orvanta] Loaded config from ", "[Orvanta] ERROR: Cannot open camera index 97",
                                       "[Orvanta] Stop requested from GUI."}));
}

TEST(AgentProgram, SecondAgentInTheFolderDoesNotMonitorUntilTheFirstIsGone) {
  TempDir dir;
  const auto first_program = install_stand_in(dir.path());
  const auto agent_program = install_agent(dir.path());
  write_file(dir.path() / "config.json", MOVING_FIGURE_CONFIG);
  ChildProcess first(first_program, {}, OFFSCREEN);
  ASSERT_TRUE(wait_for(first, "[Orvanta] Agent started. Watching for motion...\n")) << first.output();

  ChildProcess second(agent_program, {}, OFFSCREEN);
  ASSERT_TRUE(
      wait_for(second, "[Orvanta] Not monitoring: another Orvanta agent is already watching from this folder.\n"))
      << second.output();
  EXPECT_EQ(second.output().find("Agent started."), std::string::npos) << second.output();
  ASSERT_EQ(kill(second.pid(), SIGTERM), 0);
  EXPECT_EQ(second.wait_for_exit(), 0);

  // The holder dies without a word: the OS lets go of its lock.
  ASSERT_EQ(kill(first.pid(), SIGKILL), 0);
  first.wait_for_exit();
  ChildProcess third(agent_program, {}, OFFSCREEN);
  ASSERT_TRUE(wait_for(third, "[Orvanta] Agent started. Watching for motion...\n")) << third.output();
  ASSERT_EQ(kill(third.pid(), SIGTERM), 0);
  EXPECT_EQ(third.wait_for_exit(), 0);
}
