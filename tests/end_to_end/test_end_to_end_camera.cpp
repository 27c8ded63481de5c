// The whole agent, window and all, under Xvfb, with a network camera in place
// of a device: ffmpeg serves a recorded room as an MJPEG stream on 127.0.0.1,
// the agent watches it through camera_url and sends its clips to the upload
// receiver. The stream is stopped and started again in the middle of a clip:
// the clip open then arrives, the log and the status file say that the camera
// was gone and came back, and monitoring goes on. A camera whose resolution
// is changed while it streams is watched at its new size. The agent is the helper
// quick_agent: the agent's own program with short waits of its healing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "display.h"
#include "platform.h"
#include "requests.h"
#include "test_end_to_end_support.h"
#include "test_support.h"

namespace {

using namespace orvanta_test;

const std::string KEY = "camera-road-key-17";

}  // namespace

TEST(EndToEndCamera, CameraThatIsGoneAndBackHasEveryClipArrive) {
  if (!have_program("Xvfb")) GTEST_SKIP() << "needs Xvfb (scripts/install-deps.sh installs it)";
  VirtualDisplay display;
  ASSERT_TRUE(display.started()) << display.error();

  TempDir root;
  const auto video = root.path() / "room.mp4";
  ASSERT_TRUE(make_room_video(video));
  const auto storage = root.path() / "storage";
  const Receiver receiver = start_receiver(storage, KEY);
  ASSERT_TRUE(receiver.process);
  const int port = free_port();
  auto stream = serve_stream(video, port);

  const auto agent_dir = root.path() / "agent";
  std::filesystem::create_directories(agent_dir);
  const auto agent_program = agent_dir / "orvanta_agent";
  std::filesystem::copy_file(test_programs_dir() / "helpers" / "quick_agent", agent_program);
  // The viewer's password is the camera's secret: no line, window or status shows it.
  const nlohmann::json config = {{"pc_id", "camera_pc"},
                                 {"upload_url", receiver.upload_url},
                                 {"api_key", KEY},
                                 {"verify_tls", false},
                                 {"camera_url", "http://viewer:s3cret@127.0.0.1:" + std::to_string(port) + "/cam"},
                                 {"min_motion_area", 500},
                                 {"record_idle_seconds", 1.0},
                                 {"max_clip_seconds", 2.0}};
  write_file(agent_dir / "config.json", config.dump(2));
  ChildProcess agent(agent_program, {});
  const auto status_file = agent_dir / "orvanta_status.json";
  const std::string camera = "Camera http://***@127.0.0.1:" + std::to_string(port) + "/cam";
  const std::string sent_line = "[UPLOAD] Deleted local file after success: ";

  // A clip arrives.
  ASSERT_TRUE(wait_on_the_road(agent, [&] { return count_of(agent.output(), sent_line) >= 1; })) << agent.output();
  EXPECT_TRUE(wait_until([&] {
    const auto status = read_status(status_file);
    return status && (*status)["state"] == "monitoring" && !(*status)["last_clip_sent"].is_null();
  }));

  // The stream stops just after a clip has opened.
  const std::size_t started = count_of(agent.output(), "[REC] Started ");
  ASSERT_TRUE(agent.wait_for_output([&](const std::string& out) { return count_of(out, "[REC] Started ") > started; }))
      << agent.output();
  stream.reset();
  const std::string gone_line = "[Orvanta] " + camera + " delivers no frames; opening it again.";
  ASSERT_TRUE(agent.wait_for_output([&](const std::string& out) { return out.find(gone_line) != std::string::npos; }))
      << agent.output();
  EXPECT_TRUE(wait_until([&] {
    const auto status = read_status(status_file);
    return status && (*status)["state"] == "attention" && (*status)["problem"] == "no_frames";
  })) << read_file(status_file);

  // The clip open when the stream stopped was finished then, and arrives.
  std::vector<std::string> lines = split_lines(agent.output());
  const auto gone = std::find(lines.begin(), lines.end(), gone_line);
  ASSERT_NE(gone, lines.end());
  // Of the recorder's lines, the last before it finished the clip last started.
  static const std::regex STARTED(R"(\[REC\] Started .*/(camera_pc_\d{8}_\d{6}(_\d+)?)\.mp4 \(motion_area=.*)");
  std::smatch found;
  const auto last_recorder_line = std::find_if(std::make_reverse_iterator(gone), lines.rend(),
                                               [](const std::string& line) { return line.rfind("[REC] ", 0) == 0; });
  ASSERT_NE(last_recorder_line, lines.rend());
  EXPECT_EQ(last_recorder_line->rfind("[REC] Stopping clip.", 0), 0u) << "the open clip went first:\n"
                                                                      << agent.output();
  const auto last_started = std::find_if(last_recorder_line, lines.rend(), [&](const std::string& line) {
    return std::regex_match(line, found, STARTED);
  });
  ASSERT_NE(last_started, lines.rend());
  const std::string open_clip = found[1].str() + "_h264.mp4";
  EXPECT_TRUE(wait_on_the_road(agent, [&] { return std::filesystem::exists(storage / "camera_pc" / open_clip); }))
      << open_clip << " did not arrive:\n"
      << agent.output();

  // The stream comes back: so do frames, monitoring and the clips.
  stream = serve_stream(video, port);
  const std::string back_line = "[Orvanta] " + camera + " delivers frames again.";
  ASSERT_TRUE(agent.wait_for_output([&](const std::string& out) { return out.find(back_line) != std::string::npos; }))
      << agent.output();
  EXPECT_TRUE(wait_until([&] {
    const auto status = read_status(status_file);
    return status && (*status)["state"] == "monitoring";
  })) << read_file(status_file);
  const std::size_t sent_before = count_of(agent.output(), sent_line);
  ASSERT_TRUE(wait_on_the_road(agent, [&] {
    const std::string out = agent.output();
    const auto back = out.find(back_line);
    return back != std::string::npos && out.find("[REC] Started ", back) != std::string::npos &&
           count_of(out, sent_line) > sent_before;
  })) << agent.output();

  EXPECT_EQ(count_of(agent.output(), gone_line), 1u);
  EXPECT_EQ(count_of(agent.output(), back_line), 1u);
  ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
  EXPECT_EQ(agent.wait_for_exit(), 0) << agent.output();
  EXPECT_NE(agent.output().find("[Orvanta] Stop requested by the system."), std::string::npos);
  for (const std::string& text : {agent.output(), read_file(agent_dir / "orvanta_agent.log"), read_file(status_file)}) {
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }
}

// The user lends the camera to another program: a pause asked for through
// the request channel, as the tray asks, finishes the clip being recorded
// (which arrives) and closes the camera's stream, so that ffmpeg, which
// serves it to one client, ends; the status says paused, and until when.
// Resume brings monitoring back on a new stream, and a clip that arrives; a
// short timed pause ends by itself.
TEST(EndToEndCamera, PauseGivesTheCameraUpAndItsEndTakesItAgain) {
  if (!have_program("Xvfb")) GTEST_SKIP() << "needs Xvfb (scripts/install-deps.sh installs it)";
  VirtualDisplay display;
  ASSERT_TRUE(display.started()) << display.error();

  TempDir root;
  const auto video = root.path() / "room.mp4";
  ASSERT_TRUE(make_room_video(video));
  const auto storage = root.path() / "storage";
  const Receiver receiver = start_receiver(storage, KEY);
  ASSERT_TRUE(receiver.process);
  const int port = free_port();
  auto stream = serve_stream(video, port);

  const auto agent_dir = root.path() / "agent";
  std::filesystem::create_directories(agent_dir);
  const auto agent_program = agent_dir / "orvanta_agent";
  std::filesystem::copy_file(test_programs_dir() / "helpers" / "quick_agent", agent_program);
  const nlohmann::json config = {{"pc_id", "paused_pc"},
                                 {"upload_url", receiver.upload_url},
                                 {"api_key", KEY},
                                 {"verify_tls", false},
                                 {"transcode_for_browser", false},
                                 {"camera_url", "http://127.0.0.1:" + std::to_string(port) + "/cam"},
                                 {"min_motion_area", 500},
                                 {"record_idle_seconds", 1.0},
                                 {"max_clip_seconds", 30.0}};
  write_file(agent_dir / "config.json", config.dump(2));
  ChildProcess agent(agent_program, {});
  const auto status_file = agent_dir / "orvanta_status.json";
  const std::string sent_line = "[UPLOAD] Deleted local file after success: ";
  const std::string again_line = "[Orvanta] The pause is over; monitoring again.";
  const auto now = [] {
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };

  // A pause for 15 minutes in the middle of a clip.
  ASSERT_TRUE(agent.wait_for_output([](const std::string& out) {
    return out.find("[REC] Started ") != std::string::npos;
  })) << agent.output();
  const std::int64_t until = now() + 15 * 60;
  ASSERT_TRUE(orvanta::post_request(agent_dir, {orvanta::RequestKind::pause, until}));
  EXPECT_TRUE(wait_until([&] { return !stream->running(); })) << "the stream's connection stayed open";
  EXPECT_TRUE(wait_until([&] {
    const auto status = read_status(status_file);
    return status && (*status)["state"] == "paused" && (*status)["paused_by"] == "user" &&
           (*status)["until_unix"] == until && (*status)["until"].is_string();
  })) << read_file(status_file);
  EXPECT_TRUE(std::filesystem::exists(agent_dir / "orvanta_pause.json"));
  // The clip open at the pause was finished then, and arrives.
  ASSERT_TRUE(wait_on_the_road(agent, [&] { return count_of(agent.output(), sent_line) >= 1; })) << agent.output();
  const std::string output = agent.output();
  EXPECT_LT(output.rfind("[REC] Stopping clip."), output.find("[Orvanta] Paused until ")) << output;

  // Resume, on a stream served anew: monitoring, and a clip that arrives.
  stream = serve_stream(video, port);
  const std::size_t sent_before = count_of(agent.output(), sent_line);
  ASSERT_TRUE(orvanta::post_request(agent_dir, {orvanta::RequestKind::resume, 0}));
  ASSERT_TRUE(agent.wait_for_output([&](const std::string& out) { return out.find(again_line) != std::string::npos; }))
      << agent.output();
  EXPECT_TRUE(wait_until([&] {
    const auto status = read_status(status_file);
    return status && (*status)["state"] == "monitoring" && (*status)["until"].is_null();
  })) << read_file(status_file);
  EXPECT_FALSE(std::filesystem::exists(agent_dir / "orvanta_pause.json"));
  ASSERT_TRUE(wait_on_the_road(agent, [&] { return count_of(agent.output(), sent_line) > sent_before; }))
      << agent.output();

  // A pause of two seconds ends by itself.
  ASSERT_TRUE(orvanta::post_request(agent_dir, {orvanta::RequestKind::pause, now() + 2}));
  EXPECT_TRUE(wait_until([&] { return !stream->running(); })) << "the stream's connection stayed open";
  stream = serve_stream(video, port);
  ASSERT_TRUE(agent.wait_for_output([&](const std::string& out) { return count_of(out, again_line) == 2; }))
      << agent.output();
  const std::size_t started_before = count_of(agent.output(), "[REC] Started ");
  ASSERT_TRUE(agent.wait_for_output([&](const std::string& out) {
    return count_of(out, "[REC] Started ") > started_before;
  })) << agent.output();

  ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
  EXPECT_EQ(agent.wait_for_exit(), 0) << agent.output();
}

// A camera_url naming a pipe whose writer sends a few seconds of a stream
// and then stops, keeping the pipe open: the agent's read then never
// returns. The clip open at that moment is finished whole and sent, the
// status says the camera delivers nothing, opening the pipe again (which
// hangs as well) holds nothing up, and the stop ends the agent in order.
TEST(EndToEndCamera, PipeWhoseWriterStopsInTheMiddleOfAClipHasTheClipArriveWhole) {
  if (!have_program("Xvfb")) GTEST_SKIP() << "needs Xvfb (scripts/install-deps.sh installs it)";
  VirtualDisplay display;
  ASSERT_TRUE(display.started()) << display.error();

  TempDir root;
  const auto video = root.path() / "room.mp4";
  ASSERT_TRUE(make_room_video(video));
  const auto storage = root.path() / "storage";
  const Receiver receiver = start_receiver(storage, KEY);
  ASSERT_TRUE(receiver.process);
  const auto pipe = root.path() / "camera.ts";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // The shell opens the pipe (once the agent opens it too), ffmpeg writes
  // three seconds of the room into it, and sleep then holds it open.
  ChildProcess writer("/bin/sh", {"-c",
                                  "exec 3>\"$0\"; /usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -i \"$1\" "
                                  "-t 3 -an -c:v mpeg2video -f mpegts pipe:3 && exec sleep 600",
                                  pipe.string(), video.string()});

  const auto agent_dir = root.path() / "agent";
  std::filesystem::create_directories(agent_dir);
  const auto agent_program = agent_dir / "orvanta_agent";
  std::filesystem::copy_file(test_programs_dir() / "helpers" / "quick_agent", agent_program);
  const nlohmann::json config = {
      {"pc_id", "camera_pc"},   {"upload_url", receiver.upload_url}, {"api_key", KEY},
      {"verify_tls", false},    {"transcode_for_browser", false},    {"camera_url", pipe.string()},
      {"min_motion_area", 500}, {"record_idle_seconds", 5.0},        {"max_clip_seconds", 60.0}};
  write_file(agent_dir / "config.json", config.dump(2));
  ChildProcess agent(agent_program, {});
  const auto status_file = agent_dir / "orvanta_status.json";

  const std::string gone_line = "[Orvanta] Camera " + pipe.string() + " delivers no frames; opening it again.";
  ASSERT_TRUE(agent.wait_for_output([&](const std::string& out) { return out.find(gone_line) != std::string::npos; }))
      << agent.output();
  EXPECT_TRUE(wait_until([&] {
    const auto status = read_status(status_file);
    return status && (*status)["state"] == "attention" && (*status)["problem"] == "no_frames";
  })) << read_file(status_file);

  // The one clip, open when the pipe fell silent, was finished then and arrives whole.
  std::smatch found;
  const std::string output = agent.output();
  ASSERT_EQ(count_of(output, "[REC] Started "), 1u) << output;
  ASSERT_TRUE(std::regex_search(output, found, std::regex(R"(\[REC\] Started .*/(camera_pc_\d{8}_\d{6}\.mp4))")));
  EXPECT_LT(output.find("[REC] Stopping clip."), output.find(gone_line));
  const auto arrived = storage / "camera_pc" / found[1].str();
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(arrived); }, std::chrono::seconds(60)))
      << arrived << " did not arrive:\n"
      << agent.output();
  const std::vector<std::string> boxes = top_level_boxes(arrived);
  EXPECT_NE(std::find(boxes.begin(), boxes.end(), "moov"), boxes.end());

  ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
  EXPECT_EQ(agent.wait_for_exit(), 0) << agent.output();
  const std::vector<std::string> lines = split_lines(agent.output());
  EXPECT_TRUE(lines_in_order(lines, {"[Orvanta] Stop requested by the system.", "[Orvanta] Agent stopped."}))
      << agent.output();
}

// The set-up check opens camera_url as the agent does: a video file plays, an
// address where nothing answers is a problem, and neither shows a password.
TEST(EndToEndCamera, CheckOpensTheCameraUrlAsTheAgentDoes) {
  TempDir root;
  const auto video = root.path() / "room.mp4";
  ASSERT_TRUE(make_room_video(video));
  const std::string dead = "http://viewer:s3cret@127.0.0.1:" + std::to_string(free_port()) + "/cam";
  struct Case {
    std::string camera_url;
    std::string line;
  };
  const Case cases[] = {
      {video.string(), "Camera " + video.string() + ": delivers 320x240"},
      {dead, "Problem: camera http://***@127.0.0.1:" + dead.substr(dead.rfind(':') + 1) + " does not open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.camera_url);
    TempDir folder;
    write_file(folder.path() / "config.json", nlohmann::json{{"camera_url", c.camera_url}}.dump());
    const auto result = platform::run_program(program_dir() / "orvanta_check", {folder.path().string()});
    ASSERT_TRUE(result.started) << result.error;
    const auto lines = split_lines(result.stdout_text);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << result.stdout_text;
    EXPECT_EQ(result.stdout_text.find("camera_url: no such setting"), std::string::npos) << result.stdout_text;
    EXPECT_EQ(result.stdout_text.find("s3cret"), std::string::npos) << result.stdout_text;
  }
}

TEST(EndToEndCamera, CameraWhoseResolutionChangesIsWatchedAtTheNewSize) {
  if (!have_program("Xvfb")) GTEST_SKIP() << "needs Xvfb (scripts/install-deps.sh installs it)";
  VirtualDisplay display;
  ASSERT_TRUE(display.started()) << display.error();

  TempDir root;
  // Two seconds at 640x480, then the camera's resolution is changed.
  std::vector<std::string> pictures = make_jpeg_pictures(root.path(), "blue", "640x480", 20);
  const std::vector<std::string> smaller = make_jpeg_pictures(root.path(), "red", "320x240", 20);
  ASSERT_EQ(pictures.size() + smaller.size(), 40u);
  pictures.insert(pictures.end(), smaller.begin(), smaller.end());
  MjpegServer camera(pictures, std::chrono::milliseconds(100));
  const Receiver receiver = start_receiver(root.path() / "storage", KEY);
  ASSERT_TRUE(receiver.process);

  const auto agent_dir = root.path() / "agent";
  std::filesystem::create_directories(agent_dir);
  const auto agent_program = agent_dir / "orvanta_agent";
  std::filesystem::copy_file(test_programs_dir() / "helpers" / "quick_agent", agent_program);
  const nlohmann::json config = {{"pc_id", "camera_pc"},
                                 {"upload_url", receiver.upload_url},
                                 {"api_key", KEY},
                                 {"verify_tls", false},
                                 {"camera_url", camera.url()}};
  write_file(agent_dir / "config.json", config.dump(2));
  ChildProcess agent(agent_program, {});
  const std::string changed_line =
      "[Orvanta] The camera's picture changed from 640x480 to 320x240; monitoring starts again at the new size.";
  ASSERT_TRUE(agent.wait_for_output([&](const std::string& out) {
    return out.find(changed_line) != std::string::npos;
  })) << agent.output();
  EXPECT_EQ(count_of(agent.output(), "The camera's picture changed"), 1u) << agent.output();
}
