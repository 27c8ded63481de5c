// The real orvanta_agent program, copied into an empty folder as a user
// would install it: what it creates, what it logs, and that its window keeps
// it running until the window is closed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>

#include "display.h"
#include "orvanta_names.h"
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

// The agent cannot start, yet its window says why (test_window.cpp reads its
// texts); once the window is closed it ends with status 1.
TEST(AgentProgram, ClipsFolderThatCannotBeCreatedStopsStartUpBeforeTheSettingsAndKeepsTheWindow) {
  TempDir dir;
  const auto program = install_agent(dir.path());
  write_file(dir.path() / "clips", "a file where the folder should be");
  ChildProcess agent(program, {}, OFFSCREEN);
  ASSERT_TRUE(wait_for(agent, "Orvanta: cannot create the clips folder: ")) << agent.output();
  EXPECT_NE(agent.output().find((dir.path() / "clips").string()), std::string::npos) << agent.output();
  EXPECT_TRUE(agent.running()) << "the window stays until it is closed";
  ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
  EXPECT_EQ(agent.wait_for_exit(), 1);
  EXPECT_EQ(agent.output().find("config.json"), std::string::npos) << "no settings were read: " << agent.output();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.json"));
  // The status file says it too, for the tray: stopped, with the reason.
  const auto status = nlohmann::json::parse(read_file(dir.path() / "orvanta_status.json"));
  EXPECT_EQ(status["state"], "stopped");
  EXPECT_EQ(status["problem"], "clips_folder_not_made");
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

TEST(AgentProgram, TerminationRequestInTheMiddleOfAClipStopsAsTheCloseBoxDoesAndSaysWhoAsked) {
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
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Orvanta] Stop requested by the system."), 1) << agent.output();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "[Orvanta] Agent stopped.") << agent.output();
    // The clip open at the stop is finished: a whole file a player reads,
    // kept and not sent, and the log says so.
    const auto clips = files_in(dir.path() / "clips");
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(probe_video_codec(clips[0]), "mpeg4") << clips[0];
    EXPECT_EQ(lines[lines.size() - 2],
              "[REC] Clip kept, not sent: the agent stopped while it was recorded: " + clips[0].string());
    // Also where a user without a console looks.
    EXPECT_NE(read_file(dir.path() / "orvanta_agent.log").find("[Orvanta] Stop requested by the system."),
              std::string::npos);
  }
}

TEST(AgentProgram, LogFileHoldsEveryLineOfEachStartWithTheLocalTimeInFront) {
  TempDir dir;
  const auto program = install_agent(dir.path());
  struct Start {
    std::string config;
    std::string last_line;  // the agent has said all it will until it is stopped
    int end_code;           // a setting that cannot work says so to the tray
  };
  const Start starts[] = {
      {R"({"camera_index": 97, "min_motion_area": "lots"})",
       "Orvanta: monitoring not started: ", orvanta::AGENT_END_SETTING},
      {R"({"camera_index": 97})", "[Orvanta] ERROR: Cannot open camera index 97\n", orvanta::AGENT_END_STOPPED},
  };
  std::vector<std::string> written;
  for (const auto& start : starts) {
    write_file(dir.path() / "config.json", start.config);
    ChildProcess agent(program, {}, OFFSCREEN);
    ASSERT_TRUE(wait_for(agent, start.last_line)) << agent.output();
    ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
    ASSERT_EQ(agent.wait_for_exit(), start.end_code) << agent.output();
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
  EXPECT_TRUE(lines_in_order(in_file, {"Orvanta: monitoring not started: ", "[Orvanta] Stop requested by the system.",
                                       "[Orvanta] Loaded config from ", "[Orvanta] ERROR: Cannot open camera index 97",
                                       "[Orvanta] Stop requested by the system."}));
}

// Two agents in one folder: the second takes no part of the first one's
// folder (it neither rolls the log, even one past its size, nor writes the
// status file) and only says that another agent runs; once the first is
// gone, the next agent is the folder's own again.
TEST(AgentProgram, SecondAgentInTheFolderLeavesTheFirstOnesLogAndStatusAlone) {
  TempDir dir;
  const auto first_program = install_stand_in(dir.path());
  const auto agent_program = install_agent(dir.path());
  write_file(dir.path() / "config.json", MOVING_FIGURE_CONFIG);
  const auto log_file = dir.path() / "orvanta_agent.log";
  const auto status_file = dir.path() / "orvanta_status.json";
  ChildProcess first(first_program, {}, OFFSCREEN);
  ASSERT_TRUE(wait_for(first, "[Orvanta] Agent started. Watching for motion...\n")) << first.output();
  ASSERT_TRUE(orvanta_test::wait_until([&] { return std::filesystem::exists(status_file); }));
  EXPECT_EQ(nlohmann::json::parse(read_file(status_file))["pid"], first.pid());
  // The first agent's log grows past the size at which a start rolls it over.
  {
    std::ofstream grow(log_file, std::ios::binary | std::ios::app);
    grow << std::string(1024 * 1024, 'x') << '\n';
  }

  ChildProcess second(agent_program, {}, OFFSCREEN);
  ASSERT_TRUE(
      wait_for(second, "[Orvanta] Not monitoring: another Orvanta agent is already watching from this folder.\n"))
      << second.output();
  ASSERT_EQ(kill(second.pid(), SIGTERM), 0);
  EXPECT_EQ(second.wait_for_exit(), orvanta::AGENT_END_ANOTHER_AGENT) << "the tray must not start it again";
  EXPECT_EQ(second.output().find("Agent started."), std::string::npos) << second.output();
  EXPECT_EQ(second.output().find("config"), std::string::npos) << "no settings read: " << second.output();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "orvanta_agent.log.1"));
  EXPECT_EQ(nlohmann::json::parse(read_file(status_file))["pid"], first.pid());

  // The first one's lines, before and after the second's, are all in the one file.
  ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
  EXPECT_EQ(first.wait_for_exit(), 0);
  std::vector<std::string> in_file;
  for (const auto& line : split_lines(read_file(log_file))) {
    if (line.size() > 20 && line[0] != 'x') in_file.push_back(line.substr(20));
  }
  EXPECT_TRUE(lines_in_order(in_file, {"[Orvanta] Agent started. Watching for motion...",
                                       "[Orvanta] Not monitoring: another Orvanta agent is already watching",
                                       "[Orvanta] Stop requested by the system.",
                                       "[Orvanta] Stop requested by the system.", "[Orvanta] Agent stopped."}))
      << read_file(log_file).substr(0, 2000);

  // The holder dies without a word: the OS lets go of its lock, and the next
  // agent holds it, rolls the long log over and keeps the status file.
  ChildProcess holder(first_program, {}, OFFSCREEN);
  ASSERT_TRUE(wait_for(holder, "[Orvanta] Agent started. Watching for motion...\n")) << holder.output();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "orvanta_agent.log.1"));
  ASSERT_EQ(kill(holder.pid(), SIGKILL), 0);
  holder.wait_for_exit();
  ChildProcess third(agent_program, {}, OFFSCREEN);
  ASSERT_TRUE(wait_for(third, "[Orvanta] Agent started. Watching for motion...\n")) << third.output();
  ASSERT_TRUE(orvanta_test::wait_until(
      [&] { return read_file(status_file).find("\"pid\": " + std::to_string(third.pid())) != std::string::npos; }));
  ASSERT_EQ(kill(third.pid(), SIGTERM), 0);
  EXPECT_EQ(third.wait_for_exit(), 0);
}

// Clips still on their way when the wait for the task runs out: a service
// that takes the connection and never answers holds the upload.
TEST(AgentProgram, StopWhoseWaitRunsOutSaysWhichClipsStayUnsent) {
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(silent, 16), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string upload_url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/api/upload.php";

  TempDir dir;
  const auto program = install_stand_in(dir.path());
  nlohmann::json config = nlohmann::json::parse(MOVING_FIGURE_CONFIG);
  config["max_clip_seconds"] = 0.3;
  config["upload_url"] = upload_url;
  write_file(dir.path() / "config.json", config.dump());
  ChildProcess agent(program, {}, OFFSCREEN);
  // The first clip is being sent; the second waits behind it.
  ASSERT_TRUE(agent.wait_for_output([](const std::string& output) {
    std::size_t stopped = 0;
    for (std::size_t at = 0; (at = output.find("[REC] Stopping clip.", at)) != std::string::npos; ++at) ++stopped;
    return stopped >= 2 && output.find("[UPLOAD] ") != std::string::npos;
  })) << agent.output();
  ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
  EXPECT_EQ(agent.wait_for_exit(), 0);
  close(silent);
  static const std::regex UNSENT(R"(\[Orvanta\] Stopped before (\d+) clips were sent; they stay in clips/\.)");
  std::smatch found;
  const std::string output = agent.output();
  ASSERT_TRUE(std::regex_search(output, found, UNSENT)) << output;
  EXPECT_GE(std::stoi(found[1]), 2);
  EXPECT_EQ(output.find("[Orvanta] Agent stopped."), std::string::npos) << "the task was cut off";
}
