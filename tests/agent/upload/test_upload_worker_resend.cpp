// The upload worker sending clips again, against a real HTTPS service on
// 127.0.0.1: a busy service's clips arrive once each, in order, when it is
// back, with a line when a clip starts waiting and one when it is sent; a
// refused clip is not sent again until the settings change; the clips an
// earlier run left go at start; the waiting clips keep under their cap.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fake_ffmpeg_mp4.h"
#include "https_test_server.h"
#include "refused_clips.h"
#include "test_support.h"
#include "upload_worker.h"

namespace {

namespace fs = std::filesystem;
using orvanta_test::TestReply;
using orvanta_test::TestServer;

// A whole clip of `bytes` media bytes, last written `age` seconds ago.
fs::path make_clip(const fs::path& dir, const std::string& name, int age, std::size_t bytes = 16) {
  const fs::path path = dir / name;
  orvanta_test::write_file(path, fake_mp4(std::string(bytes, 'm')));
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age));
  return path;
}

std::vector<std::string> received_names(const TestServer& server) {
  std::vector<std::string> names;
  for (const auto& request : server.requests()) {
    for (const auto& part : request.parts) {
      if (!part.filename.empty()) names.push_back(part.filename);
    }
  }
  return names;
}

std::size_t lines_with(const std::vector<std::string>& lines, const std::string& text) {
  std::size_t count = 0;
  for (const auto& line : lines) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

// A worker on its own thread, with waits of a few milliseconds.
class RunningWorker {
 public:
  RunningWorker(const TestServer& server, const orvanta_test::TempDir& dir, bool resend,
                const std::string& key = "key-1", std::optional<std::uintmax_t> cap = std::nullopt) {
    work_.transcoding = orvanta::TranscodeChoice{std::nullopt, false};
    work_.target = orvanta::UploadTarget{server.url(), key, false, true, "office_pc_1"};
    work_.clips_dir = dir.path() / "clips";
    work_.refused_file = dir.path() / orvanta::REFUSED_CLIPS_FILE;
    work_.kept_file = dir.path() / orvanta::KEPT_CLIPS_FILE;
    work_.resend_failed_clips = resend;
    work_.max_waiting_bytes = cap;
    work_.policy.first_wait = 0.02;
    work_.policy.longest_wait = 0.1;
    work_.jitter = [] { return 0.0; };
    thread_ = std::thread([this] { orvanta::upload_worker(queue_, work_, health_); });
  }
  ~RunningWorker() {
    queue_.put(std::nullopt);
    thread_.join();
  }
  orvanta::UploadQueue& queue() { return queue_; }
  orvanta::Health& health() { return health_; }

 private:
  orvanta::UploadWork work_;
  orvanta::UploadQueue queue_;
  orvanta::Health health_;
  std::thread thread_;
};

TEST(ResendingWorker, ABusyServicesClipsArriveOnceEachInOrderWhenItIsBack) {
  orvanta_test::TempDir dir;
  fs::create_directories(dir.path() / "clips");
  TestServer server;
  server.set_reply(TestReply{503, "<html>busy</html>", "text/html", {}});
  std::atomic<int> posts{0};
  server.on_request([&](const orvanta_test::ReceivedRequest&) {
    // Back after a few refused tries.
    if (++posts == 6) server.set_reply(TestReply{});
  });
  orvanta_test::LogCapture log;
  {
    RunningWorker worker(server, dir, true);
    worker.queue().put(make_clip(dir.path() / "clips", "office_pc_1_a.mp4", 30));
    worker.queue().put(make_clip(dir.path() / "clips", "office_pc_1_b.mp4", 20));
    ASSERT_TRUE(orvanta_test::wait_until([&] { return fs::is_empty(dir.path() / "clips"); }));
    ASSERT_TRUE(orvanta_test::wait_until([&] { return worker.health().snapshot().clips_waiting == 0; }));
  }
  std::vector<std::string> accepted;
  const auto requests = server.requests();
  const std::vector<std::string> names = received_names(server);
  ASSERT_GE(names.size(), 6u);
  // The last two are the accepted ones: each clip once, oldest first.
  EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
            (std::vector<std::string>{"office_pc_1_a.mp4", "office_pc_1_b.mp4"}));
  const auto lines = log.lines();
  EXPECT_EQ(lines_with(lines, "waits to be sent again."), 2u) << log.text();
  EXPECT_EQ(lines_with(lines, "which waited to be sent again."), 2u) << log.text();
  EXPECT_EQ(lines_with(lines, "-> 503"), 2u) << "a line for each clip's first failure, none for the tries after";
}

TEST(ResendingWorker, ARefusedClipWaitsForOtherSettingsAndThenIsOfferedOnce) {
  orvanta_test::TempDir dir;
  fs::create_directories(dir.path() / "clips");
  TestServer server;
  server.set_reply(TestReply{401, R"({"ok": false, "error": "wrong api_key"})", "application/json", {}});
  make_clip(dir.path() / "clips", "office_pc_1_a.mp4", 10);
  {
    RunningWorker worker(server, dir, true);
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(20)));
  }
  EXPECT_TRUE(orvanta::RefusedClips(dir.path() / orvanta::REFUSED_CLIPS_FILE,
                                    orvanta::UploadTarget{server.url(), "key-1", false, true, "office_pc_1"})
                  .holds("office_pc_1_a.mp4"));
  // A start with the same settings leaves it alone, and sends the clip
  // beside it.
  server.set_reply(TestReply{});
  make_clip(dir.path() / "clips", "office_pc_1_b.mp4", 5);
  {
    RunningWorker worker(server, dir, true);
    ASSERT_TRUE(server.wait_for_requests(2, std::chrono::seconds(20)));
  }
  EXPECT_EQ(received_names(server), (std::vector<std::string>{"office_pc_1_a.mp4", "office_pc_1_b.mp4"}));
  EXPECT_TRUE(fs::exists(dir.path() / "clips" / "office_pc_1_a.mp4"));
  // A new key: offered again, once.
  {
    RunningWorker worker(server, dir, true, "key-2");
    ASSERT_TRUE(server.wait_for_requests(3, std::chrono::seconds(20)));
    ASSERT_TRUE(orvanta_test::wait_until([&] { return !fs::exists(dir.path() / "clips" / "office_pc_1_a.mp4"); }));
  }
  EXPECT_EQ(received_names(server).back(), "office_pc_1_a.mp4");
}

TEST(ResendingWorker, ClipsLeftByAnEarlierRunGoAtStartOldestFirstOnlyWhenAskedFor) {
  orvanta_test::TempDir dir;
  const fs::path clips = dir.path() / "clips";
  fs::create_directories(clips);
  make_clip(clips, "office_pc_1_z.mp4", 300);
  make_clip(clips, "office_pc_1_a.mp4", 100);
  make_clip(clips, "office_pc_1_m.mp4", 200);
  // One being recorded: not whole, not sent.
  orvanta_test::write_file(clips / "office_pc_1_open.mp4", fake_mp4("x").substr(0, 20));
  TestServer server;
  {
    RunningWorker worker(server, dir, false);
    worker.queue().put(make_clip(clips, "office_pc_1_new.mp4", 0));
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(20)));
  }
  EXPECT_EQ(received_names(server), std::vector<std::string>{"office_pc_1_new.mp4"})
      << "without the setting, they wait";
  {
    RunningWorker worker(server, dir, true);
    ASSERT_TRUE(server.wait_for_requests(4, std::chrono::seconds(20)));
  }
  EXPECT_EQ(received_names(server), (std::vector<std::string>{"office_pc_1_new.mp4", "office_pc_1_z.mp4",
                                                              "office_pc_1_m.mp4", "office_pc_1_a.mp4"}));
  EXPECT_TRUE(fs::exists(clips / "office_pc_1_open.mp4"));
}

TEST(ResendingWorker, AClipTheLastStopClosedGoesAtStartInEveryMode) {
  orvanta_test::TempDir dir;
  const fs::path clips = dir.path() / "clips";
  fs::create_directories(clips);
  make_clip(clips, "office_pc_1_failed.mp4", 200);
  ASSERT_TRUE(orvanta::remember_kept_clip(dir.path() / orvanta::KEPT_CLIPS_FILE,
                                          make_clip(clips, "office_pc_1_kept.mp4", 100)));
  TestServer server;
  {
    RunningWorker worker(server, dir, false);
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(20)));
    ASSERT_TRUE(orvanta_test::wait_until([&] { return !fs::exists(clips / "office_pc_1_kept.mp4"); }));
  }
  EXPECT_EQ(received_names(server), std::vector<std::string>{"office_pc_1_kept.mp4"});
  EXPECT_TRUE(fs::exists(clips / "office_pc_1_failed.mp4")) << "a clip that failed waits for the user's ask";
  EXPECT_FALSE(fs::exists(dir.path() / orvanta::KEPT_CLIPS_FILE));
}

TEST(ResendingWorker, TheUsersAskSendsTheWaitingClipsWithoutTheSetting) {
  orvanta_test::TempDir dir;
  const fs::path clips = dir.path() / "clips";
  fs::create_directories(clips);
  TestServer server;
  server.set_reply(TestReply{503, "down", "text/plain", {}});
  RunningWorker worker(server, dir, false);
  worker.queue().put(make_clip(clips, "office_pc_1_a.mp4", 20));
  worker.queue().put(make_clip(clips, "office_pc_1_b.mp4", 10));
  ASSERT_TRUE(server.wait_for_requests(2, std::chrono::seconds(20)));
  ASSERT_TRUE(orvanta_test::wait_until([&] { return worker.queue().unfinished_clips() == 0; }));
  server.set_reply(TestReply{});
  worker.queue().ask_to_send_waiting();
  ASSERT_TRUE(orvanta_test::wait_until([&] { return fs::is_empty(clips); }));
  const std::vector<std::string> names = received_names(server);
  EXPECT_EQ(std::vector<std::string>(names.begin() + 2, names.end()),
            (std::vector<std::string>{"office_pc_1_a.mp4", "office_pc_1_b.mp4"}));
}

TEST(ResendingWorker, TheWaitingClipsKeepUnderTheirCapByLosingTheOldest) {
  orvanta_test::TempDir dir;
  const fs::path clips = dir.path() / "clips";
  fs::create_directories(clips);
  make_clip(clips, "office_pc_1_old.mp4", 300, 1000);
  make_clip(clips, "office_pc_1_mid.mp4", 200, 1000);
  make_clip(clips, "office_pc_1_new.mp4", 100, 1000);
  TestServer server;
  server.set_reply(TestReply{503, "down", "text/plain", {}});
  orvanta_test::LogCapture log;
  RunningWorker worker(server, dir, false, "key-1", 2200);
  ASSERT_TRUE(orvanta_test::wait_until([&] { return worker.health().snapshot().clips_dropped == 1; }));
  EXPECT_FALSE(fs::exists(clips / "office_pc_1_old.mp4"));
  EXPECT_TRUE(fs::exists(clips / "office_pc_1_mid.mp4"));
  EXPECT_TRUE(fs::exists(clips / "office_pc_1_new.mp4"));
  EXPECT_EQ(lines_with(log.lines(),
                       "Deleted the oldest waiting clip, office_pc_1_old.mp4, since the waiting clips "
                       "took more than max_waiting_mb."),
            1u);
}

}  // namespace
