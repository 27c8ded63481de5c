// Browser transcoding with encoder stand-ins: where the encoder is found and
// what start-up says about it, and every way the stage can end. The stand-ins
// are small programs built with the suite, so these tests run unchanged on
// Windows; the real encoder is exercised in test_transcode_real.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clip_names.h"
#include "fake_ffmpeg_mp4.h"
#include "mp4_check.h"
#include "platform.h"
#include "settings.h"
#include "test_support.h"
#include "transcode.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;
using orvanta::Json;
using orvanta_test::LogCapture;
using orvanta_test::read_file;
using orvanta_test::TempDir;
using orvanta_test::write_file;

namespace {

const char* const WARNING_LINE =
    "[FFMPEG] WARNING: ffmpeg not found. Clips will upload, but may not play nicely in browsers. "
    "Install ffmpeg or set 'ffmpeg_path' in config.json.\n";

// The media of a copy that a stand-in wrote with fake_mp4.
std::string media_of(const fs::path& copy) { return read_file(copy).substr(FAKE_MP4_HEADER_BYTES); }

fs::path stand_in(const std::string& name) {
  return orvanta_test::test_programs_dir() / "helpers" / platform::program_file_name(name);
}

std::string encoder_file() { return platform::program_file_name("ffmpeg"); }

void set_environment(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  // The last argument asks for an existing value to be replaced. With 0, a PATH that is already
  // set would stay as it was.
  setenv(name, value.c_str(), 1);
#endif
}

// The counterpart of set_environment, so that a variable meant for one run is not inherited by the
// programs of the next.
void unset_environment(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

// The program search path, replaced for one test and put back afterwards.
class ScopedSearchPath {
 public:
  explicit ScopedSearchPath(const fs::path& folder) {
    // Copied into a string before the change, because the pointer from getenv may no longer be
    // valid once the variable is set again.
    if (const char* old = std::getenv("PATH")) saved_ = old;
    set_environment("PATH", folder.string());
  }
  ~ScopedSearchPath() {
    // A PATH that did not exist before is removed again, not left behind with the test's folder in
    // it.
    if (saved_)
      set_environment("PATH", *saved_);
    else
      unset_environment("PATH");
  }
  // A copy would put PATH back a second time, perhaps while the first object still needs its
  // replacement in place.
  ScopedSearchPath(const ScopedSearchPath&) = delete;
  ScopedSearchPath& operator=(const ScopedSearchPath&) = delete;

 private:
  // Holds no value when PATH was not set at all, which the destructor treats differently from a
  // PATH that was set to something.
  std::optional<std::string> saved_;
};

// The settings, the agent's folder and the stage's choice, fresh for each test.
class TranscodeTest : public ::testing::Test {
 protected:
  // Runs before each TEST_F on a new fixture object, so a test may delete the clip, swap the
  // encoder or change config_ without affecting the next.
  void SetUp() override {
    base_ = root_.path() / "base";
    fs::create_directories(base_);
    // A blank in the folder name: the clip's path must reach the encoder as one argument.
    clips_ = root_.path() / "clips folder";
    fs::create_directories(clips_);
    src_ = clips_ / "office_pc_1_20250314_081502.mp4";
    // The name the stage is expected to derive from src_ by adding _h264 before the extension. It
    // is never passed in; the tests compare it with the path that comes back.
    out_ = clips_ / "office_pc_1_20250314_081502_h264.mp4";
    // This text is no MP4, so no length can be read from it. Tests that keep this content
    // therefore do not hold the copy to the recording's length.
    write_file(src_, "recorded clip");
  }

  // The first log line of a run that gets as far as the encoder. It is spelled out for the
  // fixture's src_ and out_ and does not fit any other clip.
  std::string transcoding_line() const {
    return "[FFMPEG] Transcoding office_pc_1_20250314_081502.mp4 -> office_pc_1_20250314_081502_h264.mp4\n";
  }

  // Directory iteration has no fixed order, so the result suits comparison with a list of one
  // file, as the tests use it. Comparing the whole folder also catches leftovers under names that
  // no test thought of.
  std::vector<fs::path> clips_folder_files() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(clips_)) files.push_back(entry.path().filename());
    return files;
  }

  TempDir root_;
  Json config_ = orvanta::default_config();
  fs::path base_;
  // The encoder comes first, then whether transcoding is wanted. Tests of other endings replace
  // only the encoder.
  orvanta::TranscodeChoice choice_{stand_in("fake_ffmpeg_ok"), true};
  fs::path clips_;
  fs::path src_;
  fs::path out_;
};

// ---- Locating the encoder -------------------------------------------------

enum class Found { SettingFile, SettingFolder, BesideAgent, SearchPath, None };

// What find_ffmpeg warns of: a setting that leads to no encoder.
enum class Warned { Nothing, FolderWithoutEncoder, NoFile };

// One row of the lookup table. The two flags say where a copy of the encoder is placed before the
// lookup. The last two members have defaults, so a row spells them out only when a warning is due
// or transcoding is off.
struct FindCase {
  const char* name;
  Json setting;  // "{file}", "{with_encoder}", "{without_encoder}", "{missing}" stand for fixture paths
  bool beside_agent;
  bool on_search_path;
  Found expected;
  Warned warned = Warned::Nothing;
  bool transcoding = true;
};

// Each row rebuilds the places an encoder can be in, looks it up, and then checks the path found
// and the log together. The order of precedence shows in rows where several places hold an encoder
// and just one may win.
TEST_F(TranscodeTest, FindsTheEncoderInOrderAndLogsWhatItFound) {
  // Its name differs from the encoder's usual one, so only the setting can lead to it.
  const fs::path named_file = root_.path() / "chosen" / "my_encoder";
  const fs::path with_encoder = root_.path() / "with_encoder";
  const fs::path without_encoder = root_.path() / "without_encoder";
  const fs::path search_dir = root_.path() / "search";
  for (const auto& dir : {named_file.parent_path(), with_encoder, without_encoder, search_dir})
    fs::create_directories(dir);
  // Nothing checks that the named file is really an encoder.
  write_file(named_file, "any file");
  fs::copy_file(stand_in("fake_ffmpeg_ok"), with_encoder / encoder_file());
  fs::copy_file(stand_in("fake_ffmpeg_ok"), without_encoder / "not_the_encoder");
  // Hides whatever encoder the machine has installed. Without it, the row that expects none could
  // find a real one.
  const ScopedSearchPath search_path(search_dir);

  const std::vector<FindCase> cases = {
      {"setting names a file, ahead of all else", "{file}", true, true, Found::SettingFile},
      {"setting trimmed of white space", " \t{file} \n", true, true, Found::SettingFile},
      {"setting names a folder holding the encoder", "{with_encoder}", true, true, Found::SettingFolder},
      {"folder without the encoder, beside the agent", "{without_encoder}", true, true, Found::BesideAgent,
       Warned::FolderWithoutEncoder},
      {"folder without the encoder, search path", "{without_encoder}", false, true, Found::SearchPath,
       Warned::FolderWithoutEncoder},
      {"setting names nothing that exists", "{missing}", false, true, Found::SearchPath, Warned::NoFile},
      {"nothing that exists, while transcoding is off", "{missing}", false, true, Found::SearchPath, Warned::Nothing,
       false},
      {"blank setting", "   ", true, true, Found::BesideAgent},
      {"empty setting", "", true, false, Found::BesideAgent},
      {"false setting", false, false, true, Found::SearchPath},
      {"null setting", nullptr, false, true, Found::SearchPath},
      {"zero setting", 0, false, true, Found::SearchPath},
      {"empty array setting", Json::array(), false, true, Found::SearchPath},
      {"empty object setting", Json::object(), false, true, Found::SearchPath},
      {"no encoder anywhere", "{without_encoder}", false, false, Found::None, Warned::FolderWithoutEncoder},
  };

  // Replaces a token where it stands and keeps the text around it. The row with blanks around
  // {file} thus becomes a real path with the same blanks around it, which is what tests the
  // trimming.
  const auto fill_in = [&](std::string text) {
    const std::pair<const char*, fs::path> tokens[] = {{"{file}", named_file},
                                                       {"{with_encoder}", with_encoder},
                                                       {"{without_encoder}", without_encoder},
                                                       {"{missing}", root_.path() / "missing" / encoder_file()}};
    for (const auto& [token, path] : tokens) {
      const auto at = text.find(token);
      if (at != std::string::npos) text.replace(at, std::string(token).size(), platform::path_to_utf8(path));
    }
    return text;
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share both folders, so copies from the previous row go first. Removing a file that
    // is not there is no error, but copy_file without options fails if its target already exists.
    fs::remove(base_ / encoder_file());
    fs::remove(search_dir / encoder_file());
    if (c.beside_agent) fs::copy_file(stand_in("fake_ffmpeg_ok"), base_ / encoder_file());
    if (c.on_search_path) fs::copy_file(stand_in("fake_ffmpeg_ok"), search_dir / encoder_file());
    // Only text settings have tokens to fill in. The others keep their JSON type, so false, null,
    // 0 and the empty containers reach the lookup as themselves.
    config_["ffmpeg_path"] = c.setting.is_string() ? Json(fill_in(c.setting.get<std::string>())) : c.setting;
    config_["transcode_for_browser"] = c.transcoding;

    // Stays without a value for Found::None, which then has to equal the lookup's own empty
    // result.
    std::optional<fs::path> expected;
    switch (c.expected) {
      case Found::SettingFile:
        expected = named_file;
        break;
      case Found::SettingFolder:
        expected = with_encoder / encoder_file();
        break;
      case Found::BesideAgent:
        expected = base_ / encoder_file();
        break;
      case Found::SearchPath:
        expected = search_dir / encoder_file();
        break;
      case Found::None:
        break;
    }

    std::string warning;
    // Built only for rows that expect a warning. Those rows all have a text setting, so reading
    // the value back as a string cannot fail here. The message quotes the setting after its token
    // was filled in.
    if (c.warned != Warned::Nothing) {
      warning = std::string("[FFMPEG] WARNING: ffmpeg_path ") +
                (c.warned == Warned::NoFile ? "names no file: '" : "names a folder without " + encoder_file() + ": '") +
                config_["ffmpeg_path"].get<std::string>() + "'; looking for ffmpeg elsewhere.\n";
    }

    // Started after the row's files and settings are in place. The same capture covers both calls
    // below, so its text is first the lookup's warning alone and then that warning followed by the
    // start-up line.
    const LogCapture capture;
    const std::optional<fs::path> found =
        orvanta::find_ffmpeg(orvanta::configured_ffmpeg_path(config_), orvanta::transcoding_wanted(config_), base_);
    // Looking is silent, but for a setting that leads nowhere; the start-up line follows.
    EXPECT_EQ(capture.text(), warning);
    orvanta::log_ffmpeg_location(found, orvanta::transcoding_wanted(config_));
    EXPECT_EQ(found, expected);
    if (expected) {
      EXPECT_EQ(capture.text(), warning + "[FFMPEG] Using ffmpeg at: " + platform::path_to_utf8(*expected) + "\n");
    } else {
      EXPECT_EQ(capture.text(), warning + WARNING_LINE);
    }
    // The problem is the setting's, whether or not transcoding is wanted.
    EXPECT_EQ(orvanta::ffmpeg_path_problem(orvanta::configured_ffmpeg_path(config_)).has_value(),
              c.warned != Warned::Nothing || (!c.transcoding && c.setting == "{missing}"));
  }
}

TEST_F(TranscodeTest, StartUpLineFollowsTheTranscodeSetting) {
  struct Case {
    const char* name;
    Json transcode_for_browser;
    bool found;
    std::string expected;
  };
  // No file is created at this path. The start-up line is built from the path it is handed, so the
  // test needs no encoder on disk.
  const fs::path encoder = base_ / encoder_file();
  const std::vector<Case> cases = {
      {"found, transcoding on", true, true, "[FFMPEG] Using ffmpeg at: " + platform::path_to_utf8(encoder) + "\n"},
      {"found, transcoding off", false, true, "[FFMPEG] Using ffmpeg at: " + platform::path_to_utf8(encoder) + "\n"},
      {"none, transcoding on", true, false, WARNING_LINE},
      {"none, the text \"false\" is a true value", "false", false, WARNING_LINE},
      {"none, transcoding off", false, false, ""},
      {"none, transcoding zero", 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_["transcode_for_browser"] = c.transcode_for_browser;
    const LogCapture capture;
    // The location is passed in directly, without a lookup. A found encoder is logged even with
    // transcoding off; a missing one is worth a warning only when transcoding is wanted.
    orvanta::log_ffmpeg_location(c.found ? std::optional<fs::path>(encoder) : std::nullopt,
                                 orvanta::transcoding_wanted(config_));
    EXPECT_EQ(capture.text(), c.expected);
  }
}

// ---- The transcoding stage ------------------------------------------------

TEST_F(TranscodeTest, SuccessRunsTheFixedCommandAndLeavesOnlyTheCopy) {
  const LogCapture capture;
  EXPECT_EQ(orvanta::transcode_to_h264(src_, choice_), out_);

  // The stand-in wrote each argument it received on a line of its own.
  const std::string src_text = platform::path_to_utf8(src_);
  const std::string out_text = platform::path_to_utf8(out_);
  EXPECT_EQ(media_of(out_), "-y\n-i\n" + src_text +
                                "\n-c:v\nlibx264\n-preset\nveryfast\n-crf\n28\n-pix_fmt\nyuv420p\n"
                                "-movflags\n+faststart\n" +
                                out_text + "\n");
  // Only the copy is left: the recording was deleted, and no temporary file stayed behind.
  EXPECT_EQ(clips_folder_files(), std::vector<fs::path>{out_.filename()});
  // The deletion is logged before the success line, so the order of the two messages is part of
  // what is checked.
  EXPECT_EQ(capture.text(), transcoding_line() +
                                "[FFMPEG] Deleted original (non-browser) file: office_pc_1_20250314_081502.mp4\n"
                                "[FFMPEG] Transcode successful: office_pc_1_20250314_081502_h264.mp4\n");
}

TEST_F(TranscodeTest, FailedEncoderLogsTheLastEightLinesOfItsErrorOutput) {
  struct Case {
    const char* name;
    std::string stderr_text;
    std::string tail;
  };
  std::string twenty_lines;
  for (int i = 1; i <= 20; ++i) twenty_lines += "line " + std::to_string(i) + "\n";
  // The second row has nine lines once CR, LF and CRLF each count as one break: the Input line,
  // the Stream line, six frames and the failure. Keeping eight drops only the Input line. In the
  // row of empty lines, a, seven empty lines and b also make nine, so a is dropped and all seven
  // empty ones stay.
  const std::vector<Case> cases = {
      {"20 lines: exactly the last 8", twenty_lines,
       "line 13\nline 14\nline 15\nline 16\nline 17\nline 18\nline 19\nline 20"},
      {"progress updates end at CR, a CRLF pair is one break",
       "Input #0\r\nStream #0:0\r\nframe=1\rframe=2\rframe=3\rframe=4\rframe=5\rframe=6\r\n"
       "Conversion failed!\r\n",
       "Stream #0:0\nframe=1\nframe=2\nframe=3\nframe=4\nframe=5\nframe=6\nConversion failed!"},
      {"fewer than 8 lines, no final break", "only\nthree\nlines", "only\nthree\nlines"},
      // A break ends the line before it: a final break adds no empty line.
      {"a final break adds no empty line", "a\nb\n", "a\nb"},
      // Empty lines are what the encoder wrote, and count like any other.
      {"empty lines inside are kept", "a\n\n\n\n\n\n\n\nb\n", "\n\n\n\n\n\n\nb"},
      {"nothing on standard error", "", ""},
  };

  choice_.encoder = stand_in("fake_ffmpeg_fail");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This stand-in echoes the clip it is given to standard error.
    write_file(src_, c.stderr_text);
    const LogCapture capture;
    EXPECT_EQ(orvanta::transcode_to_h264(src_, choice_), src_);
    // Each line of the tail on a line of its own, after the indent that
    // keeps it from passing for an event.
    std::string shown;
    for (const auto& line : orvanta_test::split_lines(c.tail)) shown += "  " + line + "\n";
    EXPECT_EQ(capture.text(),
              transcoding_line() + "[FFMPEG] ffmpeg exited with code 1\n" + "[FFMPEG] stderr (last lines):\n" + shown);
    // The recording must survive a failed run byte for byte, since it is the file that is then
    // sent.
    EXPECT_EQ(read_file(src_), c.stderr_text);
  }
}

// A program blocks once a pipe it writes to is full. Reading one stream to its end before turning
// to the other could therefore wait forever, and this much output on both would show it.
TEST_F(TranscodeTest, MegabytesOfOutputOnBothStreamsAreReadToTheEnd) {
  choice_.encoder = stand_in("fake_ffmpeg_chatty");
  const LogCapture capture;
  EXPECT_EQ(orvanta::transcode_to_h264(src_, choice_), src_);

  const std::vector<std::string> lines = capture.lines();
  // The transcoding line, the exit code, the heading and eight lines of tail.
  ASSERT_EQ(lines.size(), 11u) << capture.text();
  EXPECT_EQ(lines[1], "[FFMPEG] ffmpeg exited with code 3");
  EXPECT_EQ(lines[2], "[FFMPEG] stderr (last lines):");
  // The tail is the end of 4 MiB of progress lines, consecutive and whole.
  const int first = std::stoi(lines[3].substr(6, 7));
  // A progress line is 112 characters without the log's indent of two, so 4 MiB holds roughly
  // 37,000 of them. A number above 30000 shows that the tail comes from the end of the output and
  // not from an early part.
  EXPECT_GT(first, 30000);
  // Seven progress lines, because the eighth line of the tail is the closing one checked below.
  for (int i = 0; i < 7; ++i) {
    // Fourteen characters cover the indent, the word err, a number padded to seven digits and the
    // blank after it. If first is 37000, the second line has to begin with "  err 0037001 ".
    EXPECT_EQ(lines[3 + i].substr(0, 14),
              "  err " + std::string(7 - std::to_string(first + i).size(), '0') + std::to_string(first + i) + " ");
    EXPECT_EQ(lines[3 + i].size(), 114u);
  }
  EXPECT_EQ(lines[10], "  last words");
  EXPECT_TRUE(fs::exists(src_));
}

// No exit code is logged here, so the encoder's own report of success is not enough: the stage
// looks for the copy before it gives up the recording.
TEST_F(TranscodeTest, EncoderThatWritesNoFileLeavesTheClipAsRecorded) {
  choice_.encoder = stand_in("fake_ffmpeg_no_output");
  const LogCapture capture;
  EXPECT_EQ(orvanta::transcode_to_h264(src_, choice_), src_);
  EXPECT_EQ(capture.text(),
            transcoding_line() + "[FFMPEG] Transcode output file not found: " + platform::path_to_utf8(out_) + "\n");
  EXPECT_EQ(read_file(src_), "recorded clip");
}

TEST_F(TranscodeTest, EncoderThatCannotStartIsAnErrorNotAnExitStatus) {
  const fs::path not_a_program = root_.path() / platform::program_file_name("not_a_program");
  write_file(not_a_program, "just text");
  // Two ways of failing to start: a path with no file behind it, and a file that exists but holds
  // only text.
  const fs::path cases[] = {root_.path() / "no_such_encoder", not_a_program};
  for (const auto& program : cases) {
    SCOPED_TRACE(platform::path_to_utf8(program));
    choice_.encoder = program;
    const LogCapture capture;
    EXPECT_EQ(orvanta::transcode_to_h264(src_, choice_), src_);
    const std::vector<std::string> lines = capture.lines();
    // The transcoding line and one error line. An exit code or a stderr heading would add lines
    // and suggest that the encoder had run.
    ASSERT_EQ(lines.size(), 2u) << capture.text();
    EXPECT_EQ(lines[0] + "\n", transcoding_line());
    const std::string prefix = "[FFMPEG] Error running ffmpeg: ";
    // The wording after the prefix comes from the system and differs between platforms, so the
    // test asks only that there is some.
    EXPECT_EQ(lines[1].substr(0, prefix.size()), prefix);
    EXPECT_GT(lines[1].size(), prefix.size());
    EXPECT_EQ(read_file(src_), "recorded clip");
  }
}

// A deletion that fails does not spoil the copy. The stage logs the problem, still reports success
// and returns the copy, and the recording stays on disk beside it.
TEST_F(TranscodeTest, UndeletableClipKeepsBothFilesAndSendsTheCopy) {
  choice_.encoder = stand_in("fake_ffmpeg_keep_source");
  const LogCapture capture;
  EXPECT_EQ(orvanta::transcode_to_h264(src_, choice_), out_);
  const std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u) << capture.text();
  // Takes the place of the deletion line of a normal run. Only the part before the system's own
  // message is compared.
  const std::string prefix = "[FFMPEG] Could not delete original file " + platform::path_to_utf8(src_) + ": OS error: ";
  EXPECT_EQ(lines[1].substr(0, prefix.size()), prefix);
  EXPECT_EQ(lines[2], "[FFMPEG] Transcode successful: office_pc_1_20250314_081502_h264.mp4");
  EXPECT_TRUE(fs::exists(src_));
  EXPECT_EQ(media_of(out_), "encoded");
}

TEST_F(TranscodeTest, ClipGoesOutAsRecordedWhenTranscodingIsOffOrNoEncoder) {
  struct Case {
    const char* name;
    Json transcode_for_browser;
    bool encoder;
    bool transcoded;
  };
  // The setting's truth value decides, as the task reads it.
  const std::vector<Case> cases = {
      {"on", true, true, true},
      {"off", false, true, false},
      {"the text \"false\" is a true value", "false", true, true},
      {"zero", 0, true, false},
      {"empty text", "", true, false},
      {"null", nullptr, true, false},
      {"on, but no encoder", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_["transcode_for_browser"] = c.transcode_for_browser;
    // Built from the row and not taken from choice_, so that the setting passes through
    // transcoding_wanted just as the JSON value it is.
    const orvanta::TranscodeChoice choice{
        c.encoder ? std::optional<fs::path>(stand_in("fake_ffmpeg_ok")) : std::nullopt,
        orvanta::transcoding_wanted(config_)};
    // A row that transcodes deletes the clip and leaves a copy, so both are put back to the
    // starting state before each row.
    write_file(src_, "recorded clip");
    fs::remove(out_);
    const LogCapture capture;
    const fs::path sent = orvanta::transcode_to_h264(src_, choice);
    if (c.transcoded) {
      EXPECT_EQ(sent, out_) << capture.text();
      EXPECT_FALSE(fs::exists(src_));
    } else {
      EXPECT_EQ(sent, src_);
      // Skipping is silent: not even the transcoding line is logged.
      EXPECT_EQ(capture.text(), "");
      EXPECT_EQ(read_file(src_), "recorded clip");
      EXPECT_FALSE(fs::exists(out_));
    }
  }
}

TEST_F(TranscodeTest, SourceThatIsNoFileIsReportedAndNotEncoded) {
  const fs::path missing = clips_ / "office_pc_1_20250314_090000.mp4";
  const fs::path folder = clips_ / "office_pc_1_20250314_091500.mp4";
  // Something does exist at this path, so a check for existence alone would let it through. The
  // stage has to ask for a regular file.
  fs::create_directory(folder);
  for (const auto& src : {missing, folder}) {
    SCOPED_TRACE(platform::path_to_utf8(src));
    const LogCapture capture;
    EXPECT_EQ(orvanta::transcode_to_h264(src, choice_), src);
    EXPECT_EQ(capture.text(), "[FFMPEG] Source file not found for transcoding: " + platform::path_to_utf8(src) + "\n");
    // The stand-in would have written the copy had it run.
    EXPECT_FALSE(fs::exists(orvanta::transcoded_path(src)));
  }
}

}  // namespace

namespace {

// Whether the process `pid` (not a child of this one) ends within `limit`.
bool process_ends_within(unsigned long pid, std::chrono::seconds limit) {
#ifdef _WIN32
  // SYNCHRONIZE is the access right needed to wait on the process, and no other is asked for.
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!process) return true;  // already gone
  // The wait takes milliseconds, so a limit of 10 s is passed as 10000. Any result other than
  // WAIT_OBJECT_0, such as a timeout, counts as not ended.
  const bool ended = WaitForSingleObject(process, static_cast<DWORD>(limit.count() * 1000)) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
#else
  // Gone, or left only as a zombie for init to reap. Only /proc tells of a
  // process that is not one's child, and it cannot be waited on: polled.
  const auto alive = [&] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string id, name, state;
    return stat >> id >> name >> state && state != "Z";
  };
  // The steady clock keeps the limit right even if the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (alive()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
#endif
}

// ---- Copies that are not whole ----------------------------------------------

TEST_F(TranscodeTest, CopyThatIsNotWholeIsRemovedAndTheRecordingGoesOut) {
#ifdef _WIN32
  const std::string killed_code = "3221225477";  // 0xC0000005, unsigned
#else
  const std::string killed_code = "-9";  // SIGKILL
#endif
  struct Case {
    const char* encoder;
    std::string log_after_transcoding_line;
  };
  // The first encoder reports success, so only the check of the file itself can reveal the half
  // copy. For the other two the exit status decides, and no line about an incomplete file is
  // expected.
  const std::vector<Case> cases = {
      {"fake_ffmpeg_half_exit0",
       "[FFMPEG] Transcode output file is incomplete: " + platform::path_to_utf8(out_) + "\n"},
      {"fake_ffmpeg_half_exit1", "[FFMPEG] ffmpeg exited with code 1\n[FFMPEG] stderr (last lines):\n"},
      {"fake_ffmpeg_half_killed",
       "[FFMPEG] ffmpeg exited with code " + killed_code + "\n[FFMPEG] stderr (last lines):\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoder);
    choice_.encoder = stand_in(c.encoder);
    const LogCapture capture;
    EXPECT_EQ(orvanta::transcode_to_h264(src_, choice_), src_);
    EXPECT_EQ(capture.text(), transcoding_line() + c.log_after_transcoding_line);
    // The half copy has to be gone: under its final name it could be taken for a finished one.
    EXPECT_EQ(clips_folder_files(), std::vector<fs::path>{src_.filename()});
    EXPECT_EQ(read_file(src_), "recorded clip");
  }
}

// An encoder that stops early and still exits 0 leaves a whole MP4 that plays
// for a fraction of the clip: sending it and deleting the recording would
// lose the rest. The copy is held to the recording's length, as the movie
// headers of both give it.
TEST_F(TranscodeTest, CopyShorterThanItsRecordingIsRemovedAndTheRecordingGoesOut) {
  // The movie header takes a version, the units per second and a length in those units: 13000
  // units at 1000 per second are 13.0 s.
  const std::string thirteen_seconds = fake_mp4("recorded frames", fake_movie_header(0, 1000, 13000));
  struct Case {
    const char* name;
    std::string recording;
    // Version, units per second and length as text, or none for a copy without a movie header.
    const char* copy_movie_header;  // FAKE_COPY_MOVIE_HEADER
    std::string shortfall;          // empty: the copy is sent
  };
  // Seconds are length divided by units: 1035000 / 90000 is 11.5 s, which is 1.5 s short and
  // refused, while 7200 / 600 is 12.0 s, exactly one second short and still accepted. The rows
  // with a 64-bit header repeat the check with 13.0 s and 0.5 s.
  const std::vector<Case> cases = {
      {"half a second of thirteen", thirteen_seconds, "0 1000 500", "0.5 s of the clip's 13.0 s"},
      {"more than a second short", thirteen_seconds, "0 90000 1035000", "11.5 s of the clip's 13.0 s"},
      {"a second short at most", thirteen_seconds, "0 600 7200", ""},
      {"64-bit header, as long", thirteen_seconds, "1 90000 1170000", ""},
      {"64-bit header, far too short", thirteen_seconds, "1 90000 45000", "0.5 s of the clip's 13.0 s"},
      {"a copy with no length", thirteen_seconds, "none", "no length of the clip's 13.0 s"},
      {"a recording of unknown length holds the copy to nothing",
       fake_mp4("recorded frames", fake_movie_header(0, 1000, 0xFFFFFFFF)), "0 1000 500", ""},
  };
  choice_.encoder = stand_in("fake_ffmpeg_short");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(src_, c.recording);
    set_environment("FAKE_COPY_MOVIE_HEADER", c.copy_movie_header);
    const LogCapture capture;
    const fs::path sent = orvanta::transcode_to_h264(src_, choice_);
    unset_environment("FAKE_COPY_MOVIE_HEADER");
    if (c.shortfall.empty()) {
      EXPECT_EQ(sent, out_) << capture.text();
      EXPECT_EQ(clips_folder_files(), std::vector<fs::path>{out_.filename()});
      // The recording is already deleted at this point. Removing the copy too lets the next row
      // start with nothing but the recording it writes.
      fs::remove(out_);
      continue;
    }
    EXPECT_EQ(sent, src_);
    EXPECT_EQ(capture.text(), transcoding_line() + "[FFMPEG] Transcode output file is too short (" + c.shortfall +
                                  "), sending the clip as recorded: " + platform::path_to_utf8(out_) + "\n");
    EXPECT_EQ(clips_folder_files(), std::vector<fs::path>{src_.filename()});
    EXPECT_EQ(read_file(src_), c.recording);
  }
}

// The agent leaves with std::_Exit at its cut-off (and the tray may terminate
// it) while the upload worker waits on the encoder; the encoder must go with
// it: on Linux by its parent-death signal, on Windows with its job object.
TEST_F(TranscodeTest, EncoderEndsWithTheAgentThatRanIt) {
  // Given to the sleeper in the place of an output file. It writes its process id on the first
  // line, which is how the test learns which process to watch.
  const fs::path pid_file = root_.path() / "encoder.pid";
  // A separate program plays the agent, because the test cannot end its own process to see what
  // happens to the encoder. run_program returns once that program has ended.
  const platform::RunResult parent = platform::run_program(
      stand_in("encoder_parent"),
      {platform::path_to_utf8(stand_in("fake_ffmpeg_sleeper")), platform::path_to_utf8(pid_file)});
  ASSERT_TRUE(parent.started) << parent.error;
  ASSERT_EQ(parent.exit_status, 0) << parent.stderr_text;
  const std::string pid = read_file(pid_file).substr(0, read_file(pid_file).find('\n'));
  ASSERT_FALSE(pid.empty());
  // The kill is sent as the parent ends; the encoder is gone moments later,
  // never 30 s later.
  EXPECT_TRUE(process_ends_within(std::stoul(pid), std::chrono::seconds(10)))
      << "the encoder " << pid << " outlived the program that ran it";
}

// ---- The encoder's time limit and the copy's privacy ---------------------

TEST(TranscodeTimeLimit, TenTimesTheClipsLengthAndAtLeastTwoMinutes) {
  struct Case {
    std::optional<double> clip_seconds;
    long long limit;
  };
  // Ten times 12.01 s is 120.1 s, rounded up to 121. Five seconds would give 50 and are raised to
  // the minimum of 120, which an unknown length gets as well. The huge length is capped at 86400
  // s, one day.
  const Case cases[] = {{std::nullopt, 120}, {0.0, 120}, {5.0, 120}, {12.01, 121}, {30.0, 300}, {1e12, 86400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clip_seconds ? std::to_string(*c.clip_seconds) : "unknown");
    EXPECT_EQ(orvanta::encoder_time_limit({}, c.clip_seconds).count(), c.limit);
  }
}

// An encoder that never ends would hold every later upload: it is ended at
// its limit, and the clip goes out as recorded.
TEST_F(TranscodeTest, EncoderPastItsTimeLimitIsEndedAndTheClipGoesOutAsRecorded) {
  choice_.encoder = stand_in("fake_ffmpeg_sleeper");
  const LogCapture capture;
  // The limit passed here replaces the default. This recording has no readable length, so with the
  // default the test would wait two minutes for the same result.
  EXPECT_EQ(orvanta::transcode_to_h264(src_, choice_, {10.0, std::chrono::seconds(1)}), src_);
  EXPECT_EQ(capture.text(),
            transcoding_line() + "[FFMPEG] ffmpeg took longer than 1 s; ended it and sending the clip as recorded\n");
  // The sleeper writes into the copy before it waits, so this also shows that an unfinished copy
  // is removed after a timeout.
  EXPECT_EQ(clips_folder_files(), std::vector<fs::path>{src_.filename()});
  EXPECT_EQ(read_file(src_), "recorded clip");
}

#ifndef _WIN32
// While the encoder writes, the copy is already its owner's alone, whatever
// the umask: the stand-in writes into it and waits, and the test looks.
TEST_F(TranscodeTest, CopyIsTheOwnersAloneFromItsFirstByte) {
  choice_.encoder = stand_in("fake_ffmpeg_sleeper");
  // With this umask a file created in the ordinary way is readable by everyone. Setting it here
  // means that a stricter umask in the surrounding session cannot make the test pass by itself.
  const mode_t old_umask = umask(022);
  fs::path result;
  // The call blocks for as long as the sleeper runs, so it gets a thread of its own while the test
  // looks at the copy.
  std::thread transcoding([&] { result = orvanta::transcode_to_h264(src_, choice_); });
  std::string pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (pid.empty() && std::chrono::steady_clock::now() < deadline) {
    std::error_code ignored;
    const std::string written = fs::exists(out_, ignored) ? read_file(out_) : std::string();
    // Waits for the line break, since a process id read half-written would name some other process
    // when it is killed below.
    if (written.find('\n') != std::string::npos) pid = written.substr(0, written.find('\n'));
    if (pid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::error_code status_error;
  // Read while the encoder is still running. Once it is killed, the stage removes the copy and
  // there is no mode left to read.
  const fs::perms mode = fs::status(out_, status_error).permissions();
  // Ending the encoder is what lets the stage return soon. Without a process id nothing is killed,
  // and the join lasts until the stage's own time limit.
  if (!pid.empty()) kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
  // Joined before the first ASSERT, which leaves the function when it fails: destroying a thread
  // that is still joinable would end the whole test program. The join also makes it valid to read
  // result.
  transcoding.join();
  umask(old_umask);
  ASSERT_FALSE(pid.empty()) << "the stand-in never wrote into the copy";
  EXPECT_EQ(mode, fs::perms::owner_read | fs::perms::owner_write);
  // An encoder that was killed counts as failed, so the recording is what goes out.
  EXPECT_EQ(result, src_);
}
#endif

// ---- The whole-file check ---------------------------------------------------

TEST(Mp4Check, BoxSizesMustAddUpToTheFileAndTheThreeBoxesMustBeThere) {
  // MP4 stores numbers with the most significant byte first: 5008 is 0x1390 and becomes the bytes
  // 00 00 13 90.
  const auto be32 = [](std::uint32_t value) {
    std::string bytes;
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((value >> shift) & 0xFF);
    return bytes;
  };
  // A box's size includes its own header of eight bytes, four for the size and four for the type.
  // 5000 bytes of media therefore make a box of size 5008.
  const auto box = [&](const char* type, const std::string& content) {
    return be32(static_cast<std::uint32_t>(8 + content.size())) + type + content;
  };
  // The length is given because the text contains zero bytes, and a plain C string would end at
  // the first of them.
  const std::string ftyp = box("ftyp", std::string("isom\0\0\x02\0", 8));
  const std::string moov = box("moov", box("mvhd", std::string(100, '\0')));
  const std::string media(5000, 'm');
  const std::string whole = ftyp + moov + box("mdat", media);
  struct Case {
    const char* name;
    std::string bytes;
    bool whole;
  };
  // A size of 1 means that the real size follows the type as 64 bits: 16 bytes of header plus 5000
  // of media. A size of 4 cannot be right, as the header alone takes eight. The cut in a box
  // header keeps 16 + 4 bytes, which leaves a size with no type after it.
  const std::vector<Case> cases = {
      {"ftyp, moov, mdat", whole, true},
      {"index after the media, a free box between", ftyp + box("free", "") + box("mdat", media) + moov, true},
      {"64-bit mdat size", ftyp + moov + be32(1) + "mdat" + std::string(4, '\0') + be32(16 + media.size()) + media,
       true},
      {"last box runs to the end (size 0)", ftyp + moov + be32(0) + "mdat" + media, true},
      {"cut in the media", whole.substr(0, whole.size() - 1), false},
      {"cut in a box header", whole.substr(0, ftyp.size() + 4), false},
      {"bytes after the last box", whole + "xx", false},
      {"no moov", ftyp + box("mdat", media), false},
      {"no ftyp", moov + box("mdat", media), false},
      {"box smaller than its header", ftyp + moov + be32(4) + "mdat" + media, false},
      {"empty file", "", false},
      {"not an MP4 at all", "recorded clip", false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.path() / "clip.mp4", c.bytes);
    EXPECT_EQ(orvanta::is_whole_mp4(dir.path() / "clip.mp4"), c.whole);
  }
  // A file that cannot be opened is reported as not whole, without an exception.
  EXPECT_FALSE(orvanta::is_whole_mp4(dir.path() / "missing.mp4"));
}

}  // namespace

namespace {

// A movie's length as its header gives it, and what a file cut off right
// after its opening holds: nothing to keep.
TEST(Mp4Check, LengthComesFromTheMovieHeaderAndAnOpeningAloneHoldsNoMedia) {
  const std::string ftyp = fake_box("ftyp", std::string("isom\0\0\x02\0", 8));
  const std::string free_box = fake_box("free", "");
  // What OpenCV's writer has on disk before its first frame: the media box's
  // size is filled in only when the clip is closed.
  const std::string opening =
      fake_box("ftyp", std::string("isom\0\0\x02\0isomiso2mp41", 20)) + free_box + fake_big_endian(0, 4) + "mdat";
  // The ftyp box is 8 + 20 bytes, the free box 8, and the header of the media box 8, which makes
  // 44. One byte more would already be media.
  ASSERT_EQ(opening.size(), 44u);
  // 2500 units at 1000 per second, so 2.5 s.
  const std::string header = fake_movie_header(0, 1000, 2500);
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<double> seconds;
    bool no_media;
  };
  // Length and media are judged separately: a file with an index but no media box still has a
  // length and is not called empty. The cut at 30 bytes falls two bytes into the free box and
  // still counts as an opening. Content that is no MP4 is not declared empty either, because only
  // a recognised opening or an empty file is.
  const std::vector<Case> cases = {
      {"version 0", fake_mp4("media", header), 2.5, false},
      {"version 1", fake_mp4("media", fake_movie_header(1, 90000, 900000)), 10.0, false},
      {"index after the media", ftyp + fake_box("mdat", "media") + fake_box("moov", fake_box("udta", "") + header), 2.5,
       false},
      {"length not known", fake_mp4("media", fake_movie_header(0, 1000, 0xFFFFFFFF)), std::nullopt, false},
      {"no timescale", fake_mp4("media", fake_movie_header(0, 0, 2500)), std::nullopt, false},
      {"no movie header", fake_mp4("media"), std::nullopt, false},
      {"header cut short", ftyp + fake_box("moov", header.substr(0, 20)), std::nullopt, false},
      {"the writer's opening", opening, std::nullopt, true},
      {"cut inside the opening", opening.substr(0, 30), std::nullopt, true},
      {"nothing at all", "", std::nullopt, true},
      {"the opening and a frame", opening + "f", std::nullopt, false},
      {"an index but no media", ftyp + fake_box("moov", header), 2.5, false},
      {"not an MP4", "recorded clip", std::nullopt, false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.path() / "clip.mp4", c.bytes);
    // Exact comparison works because 2.5 and 10.0 have exact binary forms. An unknown length must
    // come back as no value, not as zero.
    EXPECT_EQ(orvanta::mp4_duration_seconds(dir.path() / "clip.mp4"), c.seconds);
    EXPECT_EQ(orvanta::holds_no_media(dir.path() / "clip.mp4"), c.no_media);
  }
  // An empty file holds no media, but a missing one is not reported that way, so a true result
  // means that a file was there and was read.
  EXPECT_FALSE(orvanta::holds_no_media(dir.path() / "missing.mp4"));
}

}  // namespace
