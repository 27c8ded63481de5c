// The status file: its members, no secret in it, written whole while a
// reader polls it, the writer thread's rhythm, and the count of waiting clips
// on a real folder.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "clip_names.h"
#include "orvanta_names.h"
#include "platform.h"
#include "status_file.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using orvanta::Health;
using orvanta::StatusSecrets;
using orvanta_test::TempDir;

std::string local_text(std::int64_t seconds) {
  const std::tm local = platform::local_time(static_cast<std::time_t>(seconds));
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

TEST(StatusFile, HoldsTheHealthItsTimesAndTheAgent) {
  std::int64_t now = 1710400000;
  Health health([&] { return now; });
  health.clips_waiting(2);
  now += 60;
  health.clip_recorded();
  now += 5;
  health.clip_refused(401, "invalid key");
  const nlohmann::ordered_json status =
      nlohmann::ordered_json::parse(orvanta::status_file_text(health.snapshot(), now + 7, 4242, {}));

  std::vector<std::string> names;
  for (const auto& member : status.items()) names.push_back(member.key());
  EXPECT_EQ(names, (std::vector<std::string>{"state", "message", "problem", "status", "paused_by", "until",
                                             "until_unix", "since", "camera", "clips_waiting", "last_clip_recorded",
                                             "last_clip_sent", "oldest_waiting", "next_try", "resend_failed_clips",
                                             "clips_dropped", "updated", "updated_unix", "pid"}));
  EXPECT_EQ(status["state"], "attention");
  EXPECT_EQ(status["message"], "The service refused the last clip: 401 invalid key");
  EXPECT_EQ(status["problem"], "upload_refused");
  EXPECT_EQ(status["status"], 401);
  EXPECT_TRUE(status["paused_by"].is_null());
  EXPECT_TRUE(status["until"].is_null());
  EXPECT_EQ(status["since"], local_text(1710400065));
  EXPECT_EQ(status["camera"], "camera 0");
  EXPECT_EQ(status["clips_waiting"], 3);
  EXPECT_EQ(status["last_clip_recorded"], local_text(1710400060));
  EXPECT_TRUE(status["last_clip_sent"].is_null());
  EXPECT_EQ(status["updated"], local_text(1710400072));
  EXPECT_EQ(status["updated_unix"], 1710400072);
  EXPECT_EQ(status["pid"], 4242);

  health.clip_accepted();
  const auto well = nlohmann::json::parse(orvanta::status_file_text(health.snapshot(), now, 4242, {}));
  EXPECT_EQ(well["state"], "monitoring");
  EXPECT_TRUE(well["problem"].is_null());
  EXPECT_TRUE(well["status"].is_null());
  EXPECT_EQ(well["last_clip_sent"], local_text(now));
}

TEST(StatusFile, ShowsNoKeyAndNoCredentials) {
  const StatusSecrets secrets{"k3y-0f-the-office", "https://uploader:upl0ad-pw@upload.example/api/upload.php",
                              "rtsp://camadmin:cam-pw-77@cam.local:554/live?token=t0ken-99"};
  // A service that echoes what it was sent, a system error that quotes an
  // address, and the camera's own address.
  const std::function<void(Health&)> shown[] = {
      [](Health& h) { h.clip_refused(403, "key k3y-0f-the-office is not valid for uploader:upl0ad-pw"); },
      [](Health& h) { h.writer_failed("cannot reach rtsp://camadmin:cam-pw-77@cam.local/?token=t0ken-99"); },
      [&](Health& h) { h.no_frames(); },
  };
  for (const auto& happen : shown) {
    Health health;
    health.set_camera_url(secrets.camera_url);
    happen(health);
    const std::string text = orvanta::status_file_text(health.snapshot(), 1710400000, 1, secrets);
    for (const char* secret : {"k3y-0f-the-office", "upl0ad-pw", "camadmin", "cam-pw-77", "t0ken-99"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
    EXPECT_EQ(nlohmann::json::parse(text)["camera"], "rtsp://***@cam.local:554/live?token=***");
  }
}

TEST(StatusFile, ReaderPollingWhileItIsRewrittenNeverSeesPartOfOne) {
  TempDir dir;
  const fs::path path = dir.path() / orvanta::names::STATUS_FILE;
  // Texts of different lengths, so that a reader of a file half written,
  // emptied, or of an old file's end behind a new beginning, would notice.
  Health health;
  const std::string short_text = orvanta::status_file_text(health.snapshot(), 1, 1, {});
  health.set_camera_url("http://cam.local/" + std::string(190, 'c'));
  health.clip_refused(500, std::string(190, 'r'));
  const std::string long_text = orvanta::status_file_text(health.snapshot(), 2, 1, {});
  ASSERT_TRUE(orvanta::write_status_file(path, short_text));

  std::atomic<bool> writing{true};
  int whole_reads = 0;
  std::vector<std::string> partial;
  // The reader polls as the tray does, only some hundred times as often: a
  // reader that never let go of the file would keep Windows from replacing it.
  std::thread reader([&] {
    for (; writing; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
      std::ifstream file(path, std::ios::binary);
      if (!file) continue;
      const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      if (text == short_text || text == long_text) {
        ++whole_reads;
      } else {
        partial.push_back(text);
      }
    }
  });
  int failed_writes = 0;
  for (int i = 0; i < 300; ++i) {
    if (!orvanta::write_status_file(path, i % 2 == 0 ? long_text : short_text)) ++failed_writes;
  }
  writing = false;
  reader.join();
  EXPECT_EQ(failed_writes, 0);
  EXPECT_TRUE(partial.empty()) << partial.size() << " partial reads, the first " << partial.front().size() << " bytes";
  EXPECT_GT(whole_reads, 0);
  EXPECT_EQ(orvanta_test::read_file(path), short_text);
  EXPECT_FALSE(fs::exists(dir.path() / "orvanta_status.json.tmp"));
}

TEST(StatusFile, AWriteThatCannotBeMadeSaysSoAndLeavesNothing) {
  TempDir dir;
  // A folder where the file should be: the rename cannot replace it.
  const fs::path taken = dir.path() / orvanta::names::STATUS_FILE;
  fs::create_directory(taken);
  EXPECT_FALSE(orvanta::write_status_file(taken, "{}"));
  EXPECT_FALSE(fs::exists(dir.path() / "orvanta_status.json.tmp"));
  EXPECT_FALSE(orvanta::write_status_file(dir.path() / "missing" / orvanta::names::STATUS_FILE, "{}"));
}

// What is in the temporary file's place is never written into: a link put
// there leads nowhere the agent writes, and a file left by a killed agent
// is replaced.
TEST(StatusFile, TheTemporaryFileIsNeverWrittenThroughWhatIsInItsPlace) {
  TempDir dir;
  const fs::path path = dir.path() / orvanta::names::STATUS_FILE;
  const fs::path temporary = dir.path() / "orvanta_status.json.tmp";
  const fs::path elsewhere = dir.path() / "elsewhere.txt";
  orvanta_test::write_file(elsewhere, "someone else's");
  struct Case {
    const char* name;
    bool link;
  };
  for (const Case& c : {Case{"a file left behind", false}, Case{"a link to another file", true}}) {
    SCOPED_TRACE(c.name);
    if (c.link) {
      std::error_code error;
      fs::create_symlink(elsewhere, temporary, error);
      if (error) GTEST_SKIP() << "no symbolic link can be made here: " << error.message();
    } else {
      orvanta_test::write_file(temporary, "{\"state\": \"mon");
    }
    ASSERT_TRUE(orvanta::write_status_file(path, "{\"state\": \"monitoring\"}\n"));
    EXPECT_EQ(orvanta_test::read_file(path), "{\"state\": \"monitoring\"}\n");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(orvanta_test::read_file(elsewhere), "someone else's");
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
  }
}

// Counts the writer's writes and lets the test wait for the next ones.
struct WriteCounter {
  std::mutex mutex;
  std::condition_variable written;
  int writes = 0;
  int failures = 0;

  std::function<void(bool)> callback() {
    return [this](bool wrote) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++writes;
        if (!wrote) ++failures;
      }
      written.notify_all();
    };
  }
  // Waits until `count` writes were made; false after a minute without.
  bool wait_for(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return written.wait_for(lock, std::chrono::minutes(1), [&] { return writes >= count; });
  }
};

nlohmann::json read_status(const fs::path& path) { return nlohmann::json::parse(orvanta_test::read_file(path)); }

TEST(StatusFileWriter, WritesAtOnceAndAtEveryChange) {
  TempDir dir;
  const fs::path path = dir.path() / orvanta::names::STATUS_FILE;
  Health health;
  WriteCounter counter;
  {
    // An interval no test waits out: every write here comes of a change.
    orvanta::StatusFileWriter writer(health, path, 77, {}, std::chrono::hours(1), counter.callback());
    ASSERT_TRUE(counter.wait_for(1));
    EXPECT_EQ(read_status(path)["state"], "monitoring");
    EXPECT_EQ(read_status(path)["pid"], 77);

    health.camera_not_opened();
    ASSERT_TRUE(counter.wait_for(2));
    EXPECT_EQ(read_status(path)["state"], "not_monitoring");

    health.camera_opened();
    health.clip_recorded();
    ASSERT_TRUE(counter.wait_for(3));
  }
  // The writer has gone with the last change written.
  const auto last = read_status(path);
  EXPECT_EQ(last["state"], "monitoring");
  EXPECT_EQ(last["clips_waiting"], 1);
  EXPECT_EQ(counter.failures, 0);
  health.no_frames();  // no writer follows any more
  EXPECT_EQ(read_status(path)["state"], "monitoring");
}

TEST(StatusFileWriter, LastWriteSaysTheAgentStoppedAndNothingFollowsIt) {
  TempDir dir;
  const fs::path path = dir.path() / orvanta::names::STATUS_FILE;
  std::atomic<std::int64_t> now{1710400000};
  Health health([&] { return now.load(); });
  WriteCounter counter;
  orvanta::StatusFileWriter writer(health, path, 77, {}, std::chrono::hours(1), counter.callback(),
                                   [&] { return now.load(); });
  ASSERT_TRUE(counter.wait_for(1));
  for (const long long waiting : {0LL, 1LL, 3LL}) {
    SCOPED_TRACE(waiting);
    now += 30;
    writer.write_stopped(waiting);
    const auto stopped = read_status(path);
    EXPECT_EQ(stopped["state"], "stopped");
    EXPECT_EQ(stopped["message"], waiting == 0   ? "Orvanta stopped"
                                  : waiting == 1 ? "Orvanta stopped; 1 clip waits in clips/"
                                                 : "Orvanta stopped; 3 clips wait in clips/");
    EXPECT_TRUE(stopped["problem"].is_null());
    EXPECT_EQ(stopped["since"], local_text(now));
    EXPECT_EQ(stopped["updated_unix"], now.load());
    EXPECT_EQ(stopped["clips_waiting"], waiting);
    EXPECT_EQ(stopped["pid"], 77);
  }
  health.no_frames();  // no writer follows any more
  EXPECT_EQ(read_status(path)["state"], "stopped");
  EXPECT_TRUE(read_status(path)["problem"].is_null());
}

TEST(StatusFile, AgentThatStopsWithAProblemKeepsItAsItsReason) {
  Health health([] { return 1710400000; });
  health.clip_refused(401, "invalid key");
  const auto stopped =
      nlohmann::json::parse(orvanta::stopped_status_file_text(health.snapshot(), 2, 1710400100, 77, {"", "", ""}));
  EXPECT_EQ(stopped["state"], "stopped");
  EXPECT_EQ(stopped["message"], "The service refused the last clip: 401 invalid key");
  EXPECT_EQ(stopped["problem"], "upload_refused");
  EXPECT_EQ(stopped["status"], 401);
  EXPECT_EQ(stopped["since"], local_text(1710400100));
  EXPECT_EQ(stopped["clips_waiting"], 2);
}

TEST(StatusFileWriter, RenewsTheFileEveryIntervalWithoutChanges) {
  TempDir dir;
  const fs::path path = dir.path() / orvanta::names::STATUS_FILE;
  Health health;
  WriteCounter counter;
  std::atomic<std::int64_t> now{5000};
  orvanta::StatusFileWriter writer(health, path, 1, {}, std::chrono::milliseconds(5), counter.callback(),
                                   [&] { return now++; });
  ASSERT_TRUE(counter.wait_for(4));
  const std::int64_t updated = read_status(path)["updated_unix"];
  EXPECT_GE(updated, 5003);
}

TEST(StatusFileWriter, TellsOfAWriteThatFailed) {
  TempDir dir;
  Health health;
  WriteCounter counter;
  orvanta::StatusFileWriter writer(health, dir.path() / "missing" / orvanta::names::STATUS_FILE, 1, {},
                                   std::chrono::hours(1), counter.callback());
  ASSERT_TRUE(counter.wait_for(1));
  std::lock_guard<std::mutex> lock(counter.mutex);
  EXPECT_EQ(counter.failures, 1);
}

TEST(WaitingClips, CountsEachClipOnceAndOnlyRealClipFiles) {
  TempDir dir;
  const fs::path clips = dir.path() / "clips";
  fs::create_directory(clips);
  for (const char* name : {"pc_20250314_081502.mp4", "pc_20250314_081502_h264.mp4",  // a recording and its copy
                           "pc_20250314_090000_h264.mp4",                            // a copy alone
                           "pc_20250314_100000.mp4", "notes.txt", "pc_20250314_110000.mp4.tmp", "pc_h264.MOV"}) {
    orvanta_test::write_file(clips / name, "data");
  }
  fs::create_directory(clips / "older.mp4");
  std::error_code no_links;
  fs::create_symlink(clips / "pc_20250314_100000.mp4", clips / "link.mp4", no_links);
  if (no_links) std::cout << "No symbolic links here (" << no_links.message() << "); counted without one\n";
  EXPECT_EQ(orvanta::count_waiting_clips(clips), 3);
  EXPECT_EQ(orvanta::count_waiting_clips(dir.path() / "missing"), 0);
}

}  // namespace
