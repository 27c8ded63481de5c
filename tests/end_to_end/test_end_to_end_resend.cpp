// Every clip arrives: the whole agent on a network camera (an MJPEG stream
// from ffmpeg) and the upload receiver, which goes away for a while and
// comes back on the same port. With resend_failed_clips every clip recorded
// arrives once and clips/ is empty at the end, also after the agent was
// killed while clips waited; without it the clips stay, the status says
// how many, and the user's ask sends them. The agent is the helper
// quick_agent: the agent's own program with short waits.
#include <signal.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "display.h"
#include "requests.h"
#include "test_end_to_end_support.h"
#include "test_support.h"

namespace {

using namespace orvanta_test;
namespace fs = std::filesystem;

const std::string KEY = "resend-road-key-23";

// The clip names that arrived at the receiver.
std::set<std::string> arrived(const fs::path& storage) {
  std::set<std::string> names;
  std::error_code error;
  for (fs::directory_iterator entry(storage / "resend_pc", error), end; !error && entry != end;
       entry.increment(error)) {
    if (entry->path().extension() == ".mp4") names.insert(entry->path().filename().string());
  }
  return names;
}

bool clips_folder_empty(const fs::path& agent_dir) {
  std::error_code error;
  for (fs::directory_iterator entry(agent_dir / "clips", error), end; !error && entry != end; entry.increment(error)) {
    if (entry->path().extension() == ".mp4") return false;
  }
  return true;
}

long long waiting_in_status(const fs::path& agent_dir) {
  const auto status = read_status(agent_dir / "orvanta_status.json");
  return status && (*status)["clips_waiting"].is_number_integer() ? (*status)["clips_waiting"].get<long long>() : -1;
}

class EndToEndResend : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_program("Xvfb")) GTEST_SKIP() << "needs Xvfb (scripts/install-deps.sh installs it)";
    display_.emplace();
    ASSERT_TRUE(display_->started()) << display_->error();
    ASSERT_TRUE(make_room_video(root_.path() / "room.mp4"));
    receiver_ = start_receiver(storage(), KEY);
    ASSERT_TRUE(receiver_.process);
    stream_port_ = free_port();
    stream_ = serve_stream(root_.path() / "room.mp4", stream_port_);
    fs::create_directories(agent_dir());
    fs::copy_file(test_programs_dir() / "helpers" / "quick_agent", agent_dir() / "orvanta_agent");
  }

  void write_config(bool resend) {
    nlohmann::json config = {{"pc_id", "resend_pc"},
                             {"upload_url", receiver_.upload_url},
                             {"api_key", KEY},
                             {"verify_tls", false},
                             {"camera_url", "http://127.0.0.1:" + std::to_string(stream_port_) + "/cam"},
                             {"min_motion_area", 500},
                             {"record_idle_seconds", 1.0},
                             {"max_clip_seconds", 2.0},
                             {"transcode_for_browser", false}};
    if (resend) config["resend_failed_clips"] = true;
    write_file(agent_dir() / "config.json", config.dump(2));
  }

  // The receiver goes away until `clips` clips could not be sent.
  void receiver_away_for(ChildProcess& agent, std::size_t clips, const std::string& failed_line) {
    const std::size_t before = count_of(agent.output(), failed_line);
    receiver_.process.reset();
    ASSERT_TRUE(wait_on_the_road(agent, [&] { return count_of(agent.output(), failed_line) >= before + clips; }))
        << agent.output();
  }

  void receiver_back() {
    receiver_ = start_receiver(storage(), KEY, {"--port", std::to_string(receiver_port())});
    ASSERT_TRUE(receiver_.process);
  }

  // The camera stops: the clip open then is finished, and no other begins.
  void camera_gone(ChildProcess& agent) {
    stream_.reset();
    ASSERT_TRUE(agent.wait_for_output([](const std::string& out) {
      return out.find("delivers no frames; opening it again.") != std::string::npos;
    })) << agent.output();
  }

  // Every clip recorded, by name, as the agent said it started them.
  static std::set<std::string> recorded(const std::string& output) {
    std::set<std::string> names;
    for (const std::string& line : split_lines(output)) {
      if (line.rfind("[REC] Started ", 0) != 0) continue;
      const std::string path = line.substr(14, line.find(" (motion_area=") - 14);
      names.insert(fs::path(path).filename().string());
    }
    return names;
  }

  int receiver_port() const { return std::stoi(receiver_.upload_url.substr(receiver_.upload_url.rfind(':') + 1)); }
  fs::path storage() const { return root_.path() / "storage"; }
  fs::path agent_dir() const { return root_.path() / "agent"; }

  TempDir root_;
  std::optional<VirtualDisplay> display_;
  Receiver receiver_;
  int stream_port_ = 0;
  std::unique_ptr<ChildProcess> stream_;
};

TEST_F(EndToEndResend, AServiceAwayForAWhileGetsEveryClipOnceWhenItIsBack) {
  write_config(true);
  ChildProcess agent(agent_dir() / "orvanta_agent", {});
  ASSERT_TRUE(wait_on_the_road(agent, [&] { return !arrived(storage()).empty(); })) << agent.output();
  receiver_away_for(agent, 2, "waits to be sent again.");
  EXPECT_TRUE(wait_until([&] {
    const auto status = read_status(agent_dir() / "orvanta_status.json");
    return status && (*status)["clips_waiting"].get<long long>() >= 2 && !(*status)["oldest_waiting"].is_null() &&
           (*status)["resend_failed_clips"] == true;
  }));
  receiver_back();
  camera_gone(agent);
  ASSERT_TRUE(wait_on_the_road(agent, [&] { return clips_folder_empty(agent_dir()); })) << agent.output();
  const std::set<std::string> clips = recorded(agent.output());
  EXPECT_EQ(arrived(storage()), clips) << agent.output();
  EXPECT_GE(count_of(agent.output(), "which waited to be sent again."), 2u);
  EXPECT_TRUE(wait_until([&] { return waiting_in_status(agent_dir()) == 0; }));
}

TEST_F(EndToEndResend, WithoutTheSettingClipsStayUntilTheUserAsks) {
  write_config(false);
  ChildProcess agent(agent_dir() / "orvanta_agent", {});
  ASSERT_TRUE(wait_on_the_road(agent, [&] { return !arrived(storage()).empty(); })) << agent.output();
  receiver_away_for(agent, 2, "[UPLOAD] Exception while uploading ");
  camera_gone(agent);
  receiver_back();
  EXPECT_TRUE(wait_until([&] {
    const auto status = read_status(agent_dir() / "orvanta_status.json");
    return status && (*status)["clips_waiting"].get<long long>() >= 2 && (*status)["resend_failed_clips"] == false;
  })) << read_file(agent_dir() / "orvanta_status.json");
  EXPECT_FALSE(clips_folder_empty(agent_dir())) << "nothing is sent again by itself";
  ASSERT_TRUE(orvanta::post_request(agent_dir(), {orvanta::RequestKind::send_waiting, 0}));
  ASSERT_TRUE(wait_on_the_road(agent, [&] { return clips_folder_empty(agent_dir()); })) << agent.output();
  EXPECT_EQ(arrived(storage()), recorded(agent.output()));
  EXPECT_TRUE(wait_until([&] { return waiting_in_status(agent_dir()) == 0; }));
}

TEST_F(EndToEndResend, ClipsLeftByAKilledAgentAreSentAtTheNextStart) {
  write_config(true);
  std::set<std::string> clips;
  {
    ChildProcess agent(agent_dir() / "orvanta_agent", {});
    ASSERT_TRUE(wait_on_the_road(agent, [&] { return !arrived(storage()).empty(); })) << agent.output();
    receiver_away_for(agent, 2, "waits to be sent again.");
    camera_gone(agent);
    ASSERT_TRUE(agent.wait_for_output(
        [](const std::string& out) { return out.find("[REC] Stopping clip.") != std::string::npos; }));
    kill(agent.pid(), SIGKILL);
    agent.wait_for_exit();
    clips = recorded(agent.output());
  }
  receiver_back();
  ChildProcess again(agent_dir() / "orvanta_agent", {});
  ASSERT_TRUE(again.wait_for_output([](const std::string& out) {
    return out.find("sent again, oldest first.") != std::string::npos;
  })) << again.output();
  ASSERT_TRUE(wait_on_the_road(again, [&] { return clips_folder_empty(agent_dir()); })) << again.output();
  // A clip cut off by the kill is moved aside as damaged; every whole one arrives.
  std::set<std::string> whole = clips;
  std::error_code error;
  for (fs::directory_iterator entry(agent_dir() / "clips" / "damaged", error), end; !error && entry != end;
       entry.increment(error)) {
    whole.erase(entry->path().filename().string());
  }
  EXPECT_EQ(arrived(storage()), whole) << again.output();
}

}  // namespace
