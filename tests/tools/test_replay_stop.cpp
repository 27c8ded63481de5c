// The replay tool asked to end in the middle of a clip (Ctrl+C, or a
// termination request): it stops as the agent stops. Its video comes from
// ffmpeg through a named pipe at the video's own pace, so the replay is, like
// the agent on a camera, always in the middle of its recording when asked.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "test_end_to_end_support.h"
#include "test_support.h"

using orvanta_test::ChildProcess;
using orvanta_test::split_lines;
using orvanta_test::TempDir;
using orvanta_test::write_file;

namespace {

int count_starting(const std::vector<std::string>& lines, const std::string& start) {
  return static_cast<int>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(start, 0) == 0; }));
}

}  // namespace

TEST(ReplayStop, SignalInTheMiddleOfAClipFinishesItAndHandlesWhatIsQueued) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal_number));
    TempDir dir;
    // Clips of two seconds, so that one is queued before the stop; nothing
    // listens at the upload address, so each queued clip stays after its try.
    write_file(dir.path() / "config.json", R"({"min_motion_area": 500, "max_clip_seconds": 2.0,
      "transcode_for_browser": false, "upload_url": "http://127.0.0.1:9/api/upload.php"})");
    const auto feed = dir.path() / "feed.ts";
    ASSERT_EQ(mkfifo(feed.c_str(), 0600), 0) << std::strerror(errno);
    ChildProcess feeder("/usr/bin/ffmpeg",
                        {"-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "testsrc2=s=320x240:r=10",
                         "-t", "60", "-f", "mpegts", "-y", feed.string()});
    ChildProcess replay(orvanta_test::program_dir() / "orvanta_replay", {feed.string(), dir.path().string()});
    // A clip has been queued and the next one is open.
    ASSERT_TRUE(replay.wait_for_output([](const std::string& output) {
      const auto lines = split_lines(output);
      const auto stopping = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("[REC] Stopping clip. ", 0) == 0;
      });
      return stopping != lines.end() && count_starting({stopping, lines.end()}, "[REC] Started ") > 0;
    })) << replay.output();
    ASSERT_EQ(kill(replay.pid(), signal_number), 0);
    EXPECT_EQ(replay.wait_for_exit(), 0) << replay.output();

    const auto lines = split_lines(replay.output());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "[Orvanta] Agent stopped.") << replay.output();
    EXPECT_EQ(lines.back().rfind("[Replay] Clips: ", 0), 0u) << replay.output();
    // Every queued clip was tried before the end; the one open at the stop was
    // finished and kept, not queued.
    const int queued = count_starting(lines, "[REC] Stopping clip. ");
    EXPECT_EQ(count_starting(lines, "[UPLOAD] Exception while uploading "), queued) << replay.output();
    EXPECT_EQ(count_starting(lines, "[REC] Started "), queued + 1) << replay.output();
    int clips = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "clips")) {
      ++clips;
      EXPECT_EQ(orvanta_test::probe_video_codec(entry.path()), "mpeg4") << entry.path();
    }
    EXPECT_EQ(clips, queued + 1);
  }
}
