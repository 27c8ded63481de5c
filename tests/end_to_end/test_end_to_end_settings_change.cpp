// A change of settings costs no clip: the whole agent on a network camera (an
// MJPEG stream from ffmpeg that never stops moving) and the upload receiver;
// while a clip records, the settings window's form saves a change the agent
// reads at its start, and the tray's own process control stops the agent
// (asked as its close box would, so that it finishes the open clip) and
// starts it again. Every clip either run recorded arrives. The agent keeps
// the clip open at its stop and sends it at its next start, which it does
// with resend_failed_clips alone: without it the clip waits in clips/ for
// the user's ask. The agent is the helper quick_agent: the agent's own
// program with short waits.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "display.h"
#include "orvanta_names.h"
#include "process_control.h"
#include "settings_form.h"
#include "test_end_to_end_support.h"
#include "test_support.h"

namespace {

using namespace orvanta_test;
namespace fs = std::filesystem;

const std::string KEY = "settings-change-key-28";

std::set<std::string> arrived(const fs::path& storage) {
  std::set<std::string> names;
  std::error_code error;
  for (fs::directory_iterator entry(storage / "change_pc", error), end; !error && entry != end;
       entry.increment(error)) {
    if (entry->path().extension() == ".mp4") names.insert(entry->path().filename().string());
  }
  return names;
}

// What the agent's log file says, both runs.
std::string agent_log(const fs::path& agent_dir) { return read_file(agent_dir / orvanta::names::LOG_FILE); }

// Every clip recorded, by name, as the agent said it started them.
std::set<std::string> recorded(const std::string& log) {
  std::set<std::string> names;
  const std::string started = "[REC] Started ";
  for (const std::string& line : split_lines(log)) {
    const std::size_t at = line.find(started);
    if (at == std::string::npos) continue;
    const std::size_t from = at + started.size();
    names.insert(fs::path(line.substr(from, line.find(" (motion_area=") - from)).filename().string());
  }
  return names;
}

// True while a clip is open: more started than stopped.
bool clip_records(const std::string& log) {
  return count_of(log, "[REC] Started ") > count_of(log, "[REC] Stopping clip.");
}

class EndToEndSettingsChange : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!have_program("Xvfb")) GTEST_SKIP() << "needs Xvfb (scripts/install-deps.sh installs it)";
    display_.emplace();
    ASSERT_TRUE(display_->started()) << display_->error();
    ASSERT_TRUE(make_room_video(root_.path() / "room.mp4"));
    receiver_ = start_receiver(root_.path() / "storage", KEY);
    ASSERT_TRUE(receiver_.process);
    stream_port_ = free_port();
    stream_ = serve_stream(root_.path() / "room.mp4", stream_port_);
    fs::create_directories(agent_dir());
    fs::copy_file(test_programs_dir() / "helpers" / "quick_agent", agent_dir() / orvanta_tray::AGENT_NAME);
    // Clips long enough to be open whenever the test looks.
    const nlohmann::json config = {{"pc_id", "change_pc"},
                                   {"upload_url", receiver_.upload_url},
                                   {"api_key", KEY},
                                   {"verify_tls", false},
                                   {"camera_url", "http://127.0.0.1:" + std::to_string(stream_port_) + "/cam"},
                                   {"min_motion_area", 500},
                                   {"record_idle_seconds", 5.0},
                                   {"max_clip_seconds", 120.0},
                                   {"transcode_for_browser", false},
                                   {"resend_failed_clips", GetParam()}};
    write_file(agent_dir() / orvanta::names::CONFIG_FILE, config.dump(2));
  }

  // The agent the tray's process control started is left running by it
  // when it goes, as the tray leaves it.
  void TearDown() override {
    if (agent_) agent_->stop_agent();
  }

  // ffmpeg serves one client: the agent started again is served anew.
  void serve_stream_again() {
    stream_.reset();
    stream_ = serve_stream(root_.path() / "room.mp4", stream_port_);
  }

  fs::path agent_dir() const { return root_.path() / "agent"; }

  TempDir root_;
  std::optional<VirtualDisplay> display_;
  Receiver receiver_;
  int stream_port_ = 0;
  std::unique_ptr<ChildProcess> stream_;
  std::unique_ptr<orvanta_tray::TrayAgent> agent_;
};

TEST_P(EndToEndSettingsChange, ASaveThatRestartsTheAgentWhileAClipRecordsCostsNoClip) {
  agent_ = std::make_unique<orvanta_tray::TrayAgent>(agent_dir(), orvanta_tray::ErrorBox{});
  orvanta_tray::TrayAgent& agent = *agent_;
  agent.ensure_agent_running();
  ASSERT_TRUE(agent.is_agent_running());
  ASSERT_TRUE(wait_until([&] { return clip_records(agent_log(agent_dir())); }, std::chrono::minutes(2)))
      << agent_log(agent_dir());

  orvanta_tray::SettingsForm form = orvanta_tray::load_settings_form(agent_dir() / orvanta::names::CONFIG_FILE);
  form.values["min_motion_area"] = "600";
  const orvanta_tray::FormSave save = orvanta_tray::save_settings_form(form);
  ASSERT_TRUE(save.saved) << save.error;
  ASSERT_TRUE(save.restart_needed);
  ASSERT_TRUE(clip_records(agent_log(agent_dir()))) << "the save comes while a clip records";
  const std::set<std::string> first_run = recorded(agent_log(agent_dir()));
  agent.stop_agent();
  serve_stream_again();
  agent.ensure_agent_running();

  // The clip open at the stop arrives, and the agent started again records;
  // the clip it has open at its own stop arrives once it starts again.
  ASSERT_TRUE(wait_until(
      [&] {
        const std::set<std::string> now = arrived(root_.path() / "storage");
        return std::includes(now.begin(), now.end(), first_run.begin(), first_run.end()) &&
               clip_records(agent_log(agent_dir())) && recorded(agent_log(agent_dir())).size() > first_run.size();
      },
      ROAD_LIMIT))
      << agent_log(agent_dir());
  agent.stop_agent();
  const std::set<std::string> both_runs = recorded(agent_log(agent_dir()));
  serve_stream_again();
  agent.ensure_agent_running();
  EXPECT_TRUE(wait_until(
      [&] {
        const std::set<std::string> now = arrived(root_.path() / "storage");
        return std::includes(now.begin(), now.end(), both_runs.begin(), both_runs.end());
      },
      ROAD_LIMIT))
      << agent_log(agent_dir());
}

INSTANTIATE_TEST_SUITE_P(SendingFailedClipsAgain, EndToEndSettingsChange, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

}  // namespace
