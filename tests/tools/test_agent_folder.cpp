// The agent's folder as the real programs find it after things went wrong:
// clips left by a kill or a signal, tidied at the agent's next start; a
// config.json that is no file, which no program may wait on; and clips that
// stay their owner's alone under any umask.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "clip_writer.h"
#include "platform.h"
#include "test_end_to_end_support.h"
#include "test_support.h"

namespace {

using namespace orvanta_test;
namespace fs = std::filesystem;

// The window on Qt's offscreen platform: these tests never look at it.
const std::map<std::string, std::string> OFFSCREEN = {{"QT_QPA_PLATFORM", "offscreen"}};

fs::path install(const fs::path& folder, const fs::path& program) {
  const auto installed = folder / program.filename();
  fs::copy_file(program, installed);
  return installed;
}

bool wait_for(ChildProcess& program, const std::string& wanted) {
  return program.wait_for_output([&](const std::string& output) { return output.find(wanted) != std::string::npos; });
}

// A clip as the recorder writes it: `frames` of a square crossing grey, at 10 a second.
void record_clip(const fs::path& path, int frames) {
  cv::VideoWriter writer = orvanta::build_writer(path, 320, 240, 10);
  ASSERT_TRUE(writer.isOpened());
  cv::Mat frame(240, 320, CV_8UC3);
  for (int i = 0; i < frames; ++i) {
    frame.setTo(cv::Scalar(60, 60, 60));
    cv::rectangle(frame, cv::Rect(10 + 8 * i, 80, 60, 60), cv::Scalar(200, 200, 200), cv::FILLED);
    writer.write(frame);
  }
}

void cut_to(const fs::path& path, std::size_t bytes) { write_file(path, read_file(path).substr(0, bytes)); }

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

fs::perms permissions_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

// The umask of the test's process, and so of the programs it starts, for one test.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(umask(mask)) {}
  ~ScopedUmask() { umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

}  // namespace

// What a killed agent, a signal or a kill during a slow transcode, and a
// user's link leave in clips/, and what the next start of the agent makes of
// it: each unusable copy goes, its recording stays to be sent; a clip without
// a frame is named as lost, once; a clip with frames but no index is moved
// into clips/damaged/, once, and not counted as waiting; links and what they
// point to stay as they are.
TEST(AgentFolder, LeftoversAreTidiedOnceAtTheAgentsNextStart) {
  TempDir dir;
  const auto program = install(dir.path(), program_dir() / "orvanta_agent");
  write_file(dir.path() / "config.json", R"({"camera_index": 97, "upload_url": "http://127.0.0.1:9/api/upload.php"})");
  const auto clips = dir.path() / "clips";
  fs::create_directories(clips);
  const auto clip = [&](const std::string& name) { return clips / ("pc_20250314_" + name + ".mp4"); };

  struct Leftover {
    const char* what;
    std::vector<std::string> files;  // made by `make`
    std::function<void()> make;
    std::vector<std::string> kept;  // of `files`
    std::string line;               // what the start says, "" for nothing
  };
  const auto outside = dir.path() / "holiday.mp4";
  const std::vector<Leftover> leftovers = {
      {"a partial copy after a signal",
       {"080000.mp4", "080000_h264.mp4"},
       [&] {
         record_clip(clip("080000"), 20);
         record_clip(clip("080000_h264"), 20);
         cut_to(clip("080000_h264"), fs::file_size(clip("080000_h264")) / 2);
       },
       {"080000.mp4"},
       "[FFMPEG] Removed a transcoded copy that is not whole, its recording stays to be sent: " +
           clip("080000_h264").string()},
      {"a copy cut after its header by a kill",
       {"081000.mp4", "081000_h264.mp4"},
       [&] {
         record_clip(clip("081000"), 20);
         record_clip(clip("081000_h264"), 20);
         cut_to(clip("081000_h264"), 44);
       },
       {"081000.mp4"},
       "[FFMPEG] Removed a transcoded copy that is not whole, its recording stays to be sent: " +
           clip("081000_h264").string()},
      {"a copy that stops early",
       {"082000.mp4", "082000_h264.mp4"},
       [&] {
         record_clip(clip("082000"), 40);
         record_clip(clip("082000_h264"), 10);
       },
       {"082000.mp4"},
       "[FFMPEG] Removed a transcoded copy that plays shorter than its recording (1.0 s of 4.0 s), its recording "
       "stays to be sent: " +
           clip("082000_h264").string()},
      {"a recording killed after its header",
       {"083000.mp4"},
       [&] {
         record_clip(clip("083000"), 20);
         cut_to(clip("083000"), 44);
       },
       {},
       "[REC] Clip cut off before its first frame was written, removed; its recording is lost: " +
           clip("083000").string()},
      {"a recording killed with frames in it",
       {"084000.mp4"},
       [&] {
         record_clip(clip("084000"), 20);
         cut_to(clip("084000"), fs::file_size(clip("084000")) / 2);
       },
       {},
       "[Orvanta] A clip cut short cannot be sent; moved to clips/damaged/: pc_20250314_084000.mp4"},
      {"a sound pair",
       {"085000.mp4", "085000_h264.mp4"},
       [&] {
         record_clip(clip("085000"), 20);
         record_clip(clip("085000_h264"), 20);
       },
       {"085000.mp4", "085000_h264.mp4"},
       ""},
      {"links to a file that holds no frame",
       {"086000.mp4", "086000_h264.mp4"},
       [&] {
         write_file(outside, "");
         fs::create_symlink(outside, clip("086000"));
         fs::create_symlink(outside, clip("086000_h264"));
       },
       {"086000.mp4", "086000_h264.mp4"},
       ""},
  };
  std::vector<std::string> kept;
  std::vector<std::string> said;
  for (const auto& leftover : leftovers) {
    leftover.make();
    for (const auto& file : leftover.kept) kept.push_back("pc_20250314_" + file);
    if (!leftover.line.empty()) said.push_back(leftover.line);
  }
  kept.push_back("damaged");
  std::sort(kept.begin(), kept.end());

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "second start");
    ChildProcess agent(program, {}, OFFSCREEN);
    ASSERT_TRUE(wait_for(agent, "[Orvanta] ERROR: Cannot open camera index 97\n")) << agent.output();
    ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
    ASSERT_EQ(agent.wait_for_exit(), 0) << agent.output();
    std::vector<std::string> tidy_lines;
    for (const auto& line : split_lines(agent.output())) {
      if (line.rfind("[FFMPEG] Removed ", 0) == 0 || line.rfind("[REC] Clip cut off ", 0) == 0 ||
          line.rfind("[Orvanta] A clip cut short ", 0) == 0) {
        tidy_lines.push_back(line);
      }
    }
    // Named once: what was tidied is gone, and nothing else is touched.
    EXPECT_EQ(tidy_lines, start == 0 ? said : std::vector<std::string>{}) << agent.output();
    EXPECT_EQ(names_in(clips), kept);
    EXPECT_NE(agent.output().find("[Orvanta] 4 clips from earlier runs wait in clips/; \"Send waiting clips\" in the "
                                  "tray's menu sends them.\n"),
              std::string::npos)
        << agent.output();
    EXPECT_EQ(names_in(clips / "damaged"), std::vector<std::string>{"pc_20250314_084000.mp4"});
    EXPECT_TRUE(fs::is_symlink(clip("086000")));
    EXPECT_TRUE(fs::exists(outside));
  }
}

// A config.json that is a FIFO would hold any program that opens it to read
// until something writes into it; a folder of that name cannot be read.
// Every program goes on at once and says why it did not read the settings.
TEST(AgentFolder, SettingsThatAreNoFileHoldNoProgram) {
  struct Case {
    const char* what;
    fs::path program;
    std::vector<std::string> args;  // "{folder}" stands for the agent's folder
    std::string said;               // "{file}" stands for the settings file; the program may go on after it
    bool ends = true;
  };
  const std::string failed = "[Orvanta] Failed to load config.json, using defaults: not a regular file: '{file}' is ";
  const std::vector<Case> cases = {
      {"the agent", program_dir() / "orvanta_agent", {}, failed + "{kind}\n", false},
      {"the replay", program_dir() / "orvanta_replay", {"no_video.mp4", "{folder}"}, failed + "{kind}\n"},
      {"the resend",
       program_dir() / "orvanta_resend",
       {"{folder}"},
       "orvanta_resend: config.json cannot be used (not a regular file: '{file}' is {kind}); orvanta_check tells "
       "more\n"},
      {"the check",
       program_dir() / "orvanta_check",
       {"{folder}"},
       "Problem: config.json: not a regular file: '{file}' is {kind}; the agent uses the defaults\n"},
  };
  for (const char* kind : {"a FIFO (named pipe)", "a folder"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + kind);
      TempDir dir;
      const auto settings = dir.path() / "config.json";
      if (std::string(kind) == "a folder") {
        fs::create_directory(settings);
      } else {
        ASSERT_EQ(mkfifo(settings.c_str(), 0600), 0);
      }
      // The agent reads the settings beside its own program file.
      const auto program = c.ends ? c.program : install(dir.path(), c.program);
      std::vector<std::string> args;
      for (std::string arg : c.args) args.push_back(arg == "{folder}" ? dir.path().string() : arg);
      std::string said = c.said;
      for (const auto& [token, value] : {std::pair<std::string, std::string>{"{file}", settings.string()},
                                         std::pair<std::string, std::string>{"{kind}", kind}}) {
        said.replace(said.find(token), token.size(), value);
      }
      ChildProcess run(program, args, OFFSCREEN);
      ASSERT_TRUE(wait_for(run, said)) << run.output();
      if (!c.ends) {
        ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
      }
      run.wait_for_exit();
      // A settings file that is there, of whatever kind, is never replaced.
      EXPECT_EQ(fs::is_directory(settings), std::string(kind) == "a folder");
      EXPECT_EQ(fs::is_fifo(settings), std::string(kind) != "a folder");
    }
  }
}

// Clips are webcam videos: the folder is its owner's alone and so is every
// recording and every transcoded copy, even when the agent runs with a umask
// that lets every user read what it makes, and a wider clips folder left
// from before is narrowed.
TEST(AgentFolder, ClipsAreTheirOwnersAloneUnderAnyUmask) {
  const ScopedUmask open_to_all(0);
  TempDir dir;
  fs::create_directories(dir.path() / "clips");
  fs::permissions(dir.path() / "clips", fs::perms::all);

  // A recording while it is being written, by the agent's own writer.
  const auto program = install(dir.path(), test_programs_dir() / "helpers" / "stand_in_agent");
  write_file(dir.path() / "config.json", R"({"camera_index": 97, "frame_width": 320, "frame_height": 240,
    "fps": 20, "min_motion_area": 500, "record_idle_seconds": 600.0, "max_clip_seconds": 600.0,
    "transcode_for_browser": false, "upload_url": "http://127.0.0.1:9/api/upload.php"})");
  {
    ChildProcess agent(program, {}, OFFSCREEN);
    ASSERT_TRUE(wait_for(agent, "[REC] Started ")) << agent.output();
    EXPECT_EQ(permissions_of(dir.path() / "clips"), fs::perms::owner_all);
    const auto recording = names_in(dir.path() / "clips");
    ASSERT_EQ(recording.size(), 1u);
    EXPECT_EQ(permissions_of(dir.path() / "clips" / recording[0]), fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
    ASSERT_EQ(agent.wait_for_exit(), 0) << agent.output();
  }

  // Copies, from the real encoder, which makes its file with the umask's mode.
  const auto video = dir.path() / "room.mp4";
  ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "color=c=0x505050:s=320x240:r=10:d=6", "-f", "lavfi", "-i",
                          "color=c=0xaaaaaa:s=60x60:r=10", "-filter_complex",
                          "[0][1]overlay=x='20+100*clip(t-1,0,2)':y=90:shortest=1:eval=frame", "-c:v", "libx264",
                          "-pix_fmt", "yuv420p", video.string()}));
  const auto trial = dir.path() / "trial";
  fs::create_directories(trial);
  write_file(trial / "config.json",
             R"({"upload_url": "http://127.0.0.1:9/api/upload.php", "record_idle_seconds": 1.0})");
  const auto replay = platform::run_program(program_dir() / "orvanta_replay", {video.string(), trial.string()});
  ASSERT_TRUE(replay.started) << replay.error;
  ASSERT_EQ(replay.exit_status, 0) << replay.stdout_text + replay.stderr_text;
  EXPECT_EQ(permissions_of(trial / "clips"), fs::perms::owner_all);
  const auto copies = names_in(trial / "clips");
  ASSERT_EQ(copies.size(), 1u) << replay.stdout_text;
  EXPECT_NE(copies[0].find("_h264.mp4"), std::string::npos) << copies[0];
  EXPECT_EQ(permissions_of(trial / "clips" / copies[0]), fs::perms::owner_read | fs::perms::owner_write);
}
