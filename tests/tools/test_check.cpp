// orvanta_check as the user runs it: settings files against the exact report,
// and the test upload against the real receiver.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta_version.h"
#include "platform.h"
#include "test_end_to_end_support.h"
#include "test_support.h"

namespace {

using namespace orvanta_test;

// Set up as it should be; nothing is sent anywhere without --upload.
const std::string GOOD = R"("upload_url": "https://clips.invalid/api/upload.php", "api_key": "k-7731")";

struct CheckRun {
  long long exit_status = -1;
  std::vector<std::string> lines;
  std::string output;
};

// The check on `folder`; `environment` is laid over the test's own (PATH, to
// leave the encoder out).
CheckRun run_check(const std::filesystem::path& folder, const std::vector<std::string>& options = {},
                   const std::map<std::string, std::string>& environment = {},
                   const std::filesystem::path& program = program_dir() / "orvanta_check") {
  std::vector<std::string> args = options;
  args.push_back(folder.string());
  if (environment.empty()) {
    const auto result = platform::run_program(program, args);
    EXPECT_TRUE(result.started) << result.error;
    return CheckRun{result.exit_status, split_lines(result.stdout_text), result.stdout_text + result.stderr_text};
  }
  ChildProcess check(program, args, environment);
  const int status = check.wait_for_exit();
  return CheckRun{status, split_lines(check.output()), check.output()};
}

// The lines this machine decides (its cameras, its encoder) are left out; the
// count of problems at the end must take the camera's into account.
std::vector<std::string> machine_independent(const CheckRun& run, int& camera_problems) {
  std::vector<std::string> kept;
  camera_problems = 0;
  for (const auto& line : run.lines) {
    if (line.rfind("Problem: camera ", 0) == 0) ++camera_problems;
    if (line.rfind("Camera", 0) == 0 || line.rfind("Problem: camera ", 0) == 0 || line.rfind("Encoder: ", 0) == 0) {
      continue;
    }
    kept.push_back(line);
  }
  return kept;
}

std::string problems_found(std::size_t count) {
  if (count == 0) return "No problems found.";
  return std::to_string(count) + (count == 1 ? " problem found." : " problems found.");
}

std::size_t problems_among(const std::vector<std::string>& lines) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [](const std::string& line) { return line.rfind("Problem: ", 0) == 0; }));
}

// "a", "b", ... "z", "10", "11", ...: short names that are no setting and near none.
std::string member_name(std::size_t number) {
  static const char DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string name;
  do {
    name.insert(name.begin(), DIGITS[number % 36]);
    number /= 36;
  } while (number > 0);
  return "m" + name;
}

struct SettingsCase {
  const char* name;
  std::string file;
  std::vector<std::string> report;  // the lines between "Checking ..." and the count of problems
};

TEST(Check, ReportsEveryProblemOfASettingsFile) {
  std::string many_members = "{" + GOOD;
  for (std::size_t i = 0; i < 96000; ++i) many_members += ",\"" + member_name(i) + "\":0";
  many_members += "}";
  ASSERT_LT(many_members.size(), 1u << 20) << "within the size the agent reads";
  std::vector<std::string> many_members_report;
  for (std::size_t i = 0; i < 50; ++i) {
    many_members_report.push_back("Problem: " + member_name(i) + ": no such setting, the agent ignores it");
  }
  many_members_report.push_back(
      "Problem: 95950 more members are no setting, and the agent ignores them (96000 in all)");

  // Masks live outside the checked folder, which the check must leave as it was.
  TempDir masks;
  const std::string left_half_ignored = (masks.path() / "left.pgm").string();
  write_file(left_half_ignored, "P2\n4 2\n255\n0 0 255 255\n0 0 255 255\n");
  const std::string not_a_mask = (masks.path() / "notes.txt").string();
  write_file(not_a_mask, "not a picture");

  const std::vector<SettingsCase> cases = {
      {"set up as it should be", "{" + GOOD + "}", {}},
      {"the motion rules it sets, each in a line",
       "{" + GOOD + R"(, "pre_record_seconds": 3, "min_motion_frames": 4, "ignore_light_changes": true,
                       "light_change_share": 0.75, "motion_mask": ")" +
           left_half_ignored + R"(", "motion_zones": [[0, 0.5, 1, 0.5]]})",
       {"Motion: clips begin 3 s before their motion (pre_record_seconds)",
        "Motion: a clip starts after 4 frames in a row with motion (min_motion_frames)",
        "Motion: a change of more than 75 % of the watched picture at once is taken for light, not motion "
        "(ignore_light_changes)",
        "Motion: 25 % of the picture is watched (the mask " + left_half_ignored + ", 4x2 and 1 zone)"}},
      {"motion rules out of their ranges",
       "{" + GOOD + R"(, "pre_record_seconds": 11, "min_motion_frames": 0, "motion_zones": [[0, 0, 2, 1]]})",
       {"Problem: setting 'pre_record_seconds' is 11, but must be 0 to 10",
        "Problem: setting 'min_motion_frames' is 0, but must be 1 to 30",
        "Problem: setting 'motion_zones' is [[0,0,2,1]], but must be a list of [x, y, width, height] in fractions "
        "of the picture, 0 to 1"}},
      {"a share of light without its rule",
       "{" + GOOD + R"(, "light_change_share": 0.5})",
       {"Warning: light_change_share is set, but ignore_light_changes is not true, so changes of light start clips "
        "as motion does"}},
      {"a mask that cannot be read",
       "{" + GOOD + R"(, "motion_mask": ")" + not_a_mask + R"("})",
       {"Problem: setting 'motion_mask' is " + not_a_mask +
        ", but that picture cannot be read (it is neither a PNG nor a PGM picture); the whole picture is watched"}},
      {"a mask and zones that watch nothing",
       "{" + GOOD + R"(, "motion_mask": ")" + left_half_ignored + R"(", "motion_zones": [[0, 0, 0.5, 1]]})",
       {"Problem: motion: nothing of the picture is watched (the mask " + left_half_ignored +
        ", 4x2 and 1 zone), so no clip is ever recorded"}},
      {"trailing comma",
       "{\n  \"fps\": 5,\n}",
       {"Problem: config.json: JSON error: parse error at line 3, column 1: syntax error while parsing object key - "
        "unexpected '}'; expected string literal; the agent uses the defaults"}},
      {"byte-order mark",
       "\xEF\xBB\xBF{" + GOOD + R"(, "fps": 0})",
       {"Problem: config.json: begins with a byte-order mark, so the agent reads none of it and uses the defaults; "
        "save it without one (Windows Notepad: Save As, Encoding \"UTF-8\", not \"UTF-8 with BOM\")",
        "Problem: setting 'fps' is 0, but must be 1 to 2147483647"}},
      {"unknown members",
       "{" + GOOD + R"(, "uploadurl": "https://clips.invalid/", "Min_Motion_Area": 900, "comment": "mine"})",
       {"Problem: uploadurl: no such setting, the agent ignores it; did you mean upload_url?",
        "Problem: Min_Motion_Area: no such setting, the agent ignores it; did you mean min_motion_area?",
        "Problem: comment: no such setting, the agent ignores it"}},
      {"96,000 unknown members: the first 50 and the count", many_members, many_members_report},
      {"a long name with an escape sequence: cut and escaped",
       "{" + GOOD + ", \"\\u001b[31m" + std::string(300, 'n') + "\": 1}",
       {"Problem: \\x1b[31m" + std::string(195, 'n') + "...: no such setting, the agent ignores it"}},
      {"quoted false",
       "{" + GOOD + R"(, "verify_tls": "false", "delete_after_upload": " No ", "transcode_for_browser": "true"})",
       {"Problem: verify_tls: \"false\" is text, and any text but \"\" reads as true; write false without quotes",
        "Problem: delete_after_upload: \" No \" is text, and any text but \"\" reads as true; write false without "
        "quotes"}},
      {"defaults in place",
       "{}",
       {"Problem: upload_url: still the default https://upload.example/api/upload.php; set the address of your "
        "upload service",
        "Problem: api_key: still the placeholder SET_A_KEY; set the key your upload service gave you"}},
      {"settings that cannot work",
       "{" + GOOD + R"(, "fps": 0, "max_clip_seconds": "soon"})",
       {"Problem: setting 'fps' is 0, but must be 1 to 2147483647",
        "Problem: setting 'max_clip_seconds' is not a number: soon"}},
      {"a camera_url of a scheme no camera uses",
       "{" + GOOD + R"(, "camera_url": "concat:/videos/a.mp4|/videos/b.mp4"})",
       {"Problem: setting 'camera_url' is concat:/videos/a.mp4|/videos/b.mp4, but must be a file path or a file:, "
        "http:, https:, rtsp:, rtsps:, rtmp:, udp: or tcp: address"}},
      {"the optional camera_url mistyped",
       "{" + GOOD + R"(, "Camera_URL": "rtsp://camera.lan/stream"})",
       {"Problem: Camera_URL: no such setting, the agent ignores it; did you mean camera_url?"}},
      {"a megabyte's value is cut",
       "{" + GOOD + ", \"fps\": \"" + std::string(1000000, '1') + "x\"}",
       {"Problem: setting 'fps' is not a whole number: " + std::string(200, '1') + "..."}},
      {"settings that work but are surely mistakes are warnings",
       "{" + GOOD + R"(, "fps": 1000, "max_clip_seconds": 0.5, "frame_width": 99999})",
       {"Warning: setting 'max_clip_seconds' is 0.5, under a second: a few seconds of motion make many short "
        "clips"}},
      {"an ffmpeg_path that names no file",
       "{" + GOOD + R"(, "ffmpeg_path": "/no/such/ffmpeg"})",
       {"Problem: ffmpeg_path: names no file: '/no/such/ffmpeg'; the agent looks for ffmpeg elsewhere"}},
      {"an ffmpeg_path that names no file, transcoding off",
       "{" + GOOD + R"(, "ffmpeg_path": "/no/such/ffmpeg", "transcode_for_browser": false})",
       {}},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    TempDir folder;
    write_file(folder.path() / "config.json", test_case.file);
    const CheckRun run = run_check(folder.path());
    int camera_problems = 0;
    std::vector<std::string> expected = {"Checking " + (folder.path() / "config.json").string()};
    expected.insert(expected.end(), test_case.report.begin(), test_case.report.end());
    const auto report = machine_independent(run, camera_problems);
    const std::size_t problems = problems_among(test_case.report);
    expected.push_back(problems_found(problems + static_cast<std::size_t>(camera_problems)));
    EXPECT_EQ(report, expected) << run.output.substr(0, 4000);
    EXPECT_EQ(run.exit_status, problems == 0 && camera_problems == 0 ? 0 : 1) << run.output.substr(0, 4000);
    // The check leaves nothing in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
  }
}

// What the check finds in the folder beside the settings: a config.json that
// is no file, a clips folder the agent cannot use, a link among the clips.
TEST(Check, ReportsWhatTheAgentCannotUseInItsFolder) {
  struct FolderCase {
    const char* name;
    std::function<void(const std::filesystem::path& folder)> make;
    std::vector<std::string> report;  // after "Checking ..."
  };
  const std::string GOOD_FILE = "{" + GOOD + "}";
  const std::vector<FolderCase> cases = {
      {"config.json is a FIFO",
       [](const std::filesystem::path& folder) { ASSERT_EQ(mkfifo((folder / "config.json").c_str(), 0600), 0); },
       {"Problem: config.json: not a regular file: '{folder}/config.json' is a FIFO (named pipe); the agent uses the "
        "defaults"}},
      {"config.json is a folder",
       [](const std::filesystem::path& folder) { std::filesystem::create_directory(folder / "config.json"); },
       {"Problem: config.json: not a regular file: '{folder}/config.json' is a folder; the agent uses the defaults"}},
      {"clips is a file",
       [&](const std::filesystem::path& folder) {
         write_file(folder / "config.json", GOOD_FILE);
         write_file(folder / "clips", "x");
       },
       {"Problem: clips: {folder}/clips is a file, not a folder; the agent would not start until it is moved away"}},
      {"a link among the clips",
       [&](const std::filesystem::path& folder) {
         write_file(folder / "config.json", GOOD_FILE);
         std::filesystem::create_directory(folder / "clips");
         write_file(folder / "elsewhere.mp4", "not a clip");
         std::filesystem::create_symlink(folder / "elsewhere.mp4", folder / "clips" / "pc_20250314_080000.mp4");
         write_file(folder / "clips" / "pc_20250314_081000.mp4", "a clip of its own");
       },
       {"Problem: clips: pc_20250314_080000.mp4 is a symbolic link; the agent and orvanta_resend never send what it "
        "points to"}},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    TempDir folder;
    test_case.make(folder.path());
    const CheckRun run = run_check(folder.path());
    int camera_problems = 0;
    std::vector<std::string> expected = {"Checking " + (folder.path() / "config.json").string()};
    for (std::string line : test_case.report) {
      const auto at = line.find("{folder}");
      if (at != std::string::npos) line.replace(at, 8, folder.path().string());
      expected.push_back(line);
    }
    const auto report = machine_independent(run, camera_problems);
    expected.push_back(problems_found(problems_among(test_case.report) + static_cast<std::size_t>(camera_problems)));
    EXPECT_EQ(report, expected) << run.output;
    EXPECT_EQ(run.exit_status, 1) << run.output;
  }
  // Nothing the check made in a clips folder it tried stays there.
  TempDir folder;
  write_file(folder.path() / "config.json", GOOD_FILE);
  std::filesystem::create_directory(folder.path() / "clips");
  run_check(folder.path());
  EXPECT_TRUE(std::filesystem::is_empty(folder.path() / "clips"));
}

// The encoder is looked for as the agent looks for it, and beside the check
// itself when the check runs on a folder of its own: where a package keeps it.
TEST(Check, EncoderIsLookedForBesideTheAgentAndBesideTheCheck) {
  TempDir root;
  const auto empty_path = root.path() / "empty";
  const auto tool_dir = root.path() / "package";
  const auto folder = root.path() / "trial";
  for (const auto& dir : {empty_path, tool_dir, folder}) std::filesystem::create_directories(dir);
  std::filesystem::copy_file(program_dir() / "orvanta_check", tool_dir / "orvanta_check");
  const std::map<std::string, std::string> no_search_path = {{"PATH", empty_path.string()}};

  struct EncoderCase {
    const char* name;
    std::string settings;
    bool beside_check;
    std::string line;
  };
  const std::vector<EncoderCase> cases = {
      {"none, transcoding on", "{" + GOOD + "}", false,
       "Problem: encoder: none found, so clips go out as recorded and may not play in browsers; install ffmpeg, put "
       "it beside the agent or set ffmpeg_path"},
      {"none, transcoding off", "{" + GOOD + R"(, "transcode_for_browser": false})", false,
       "Encoder: none found; transcoding is off, so clips go out as recorded"},
      {"beside the check", "{" + GOOD + "}", true, "Encoder: " + (tool_dir / "ffmpeg").string()},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    write_file(folder / "config.json", test_case.settings);
    std::filesystem::remove(tool_dir / "ffmpeg");
    if (test_case.beside_check) {
      std::filesystem::copy_file(test_programs_dir() / "helpers" / "fake_ffmpeg_ok", tool_dir / "ffmpeg");
    }
    const CheckRun run = run_check(folder, {}, no_search_path, tool_dir / "orvanta_check");
    const bool found = std::find(run.lines.begin(), run.lines.end(), test_case.line) != run.lines.end();
    EXPECT_TRUE(found) << run.output;
  }
}

TEST(Check, TestUploadIsAcceptedOrRefusedByTheReceiver) {
  const std::string key = "check-key-5150";
  TempDir root;
  const auto storage = root.path() / "storage";
  const Receiver receiver = start_receiver(storage, key);
  ASSERT_TRUE(receiver.process);

  struct UploadCase {
    const char* name;
    std::string api_key;
    bool byte_order_mark;
    std::string expected_line;
  };
  const std::vector<UploadCase> cases = {
      {"right key", key, false, "Upload: the test clip check_pc_check_"},
      // The agent reads none of a file with a byte-order mark: the check
      // tests what the agent would do, and sends nothing.
      {"right key after a byte-order mark", key, true,
       "Problem: upload: not tried, since upload_url is still the default"},
      {"wrong key", "not-" + key, false,
       "Problem: upload: the service refused the test clip (401 {\"ok\":false,\"error\":\"wrong api_key\"}); is "
       "api_key the service's key?"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    TempDir folder;
    write_file(folder.path() / "config.json", (test_case.byte_order_mark ? "\xEF\xBB\xBF" : "") +
                                                  std::string(R"({"pc_id": "check_pc", "upload_url": ")") +
                                                  receiver.upload_url + R"(", "api_key": ")" + test_case.api_key +
                                                  R"(", "frame_width": 320, "frame_height": 240})");
    const CheckRun run = run_check(folder.path(), {"--upload"});
    int camera_problems = 0;
    const auto report = machine_independent(run, camera_problems);
    ASSERT_GE(report.size(), 3u) << run.output;
    EXPECT_EQ(report[report.size() - 2].rfind(test_case.expected_line, 0), 0u) << run.output;
    const bool accepted = test_case.api_key == key && !test_case.byte_order_mark;
    EXPECT_EQ(run.exit_status, accepted && camera_problems == 0 ? 0 : 1) << run.output;
    EXPECT_EQ(run.output.find(key), std::string::npos) << "the key shows:\n" << run.output;
  }
  // One test clip arrived, transcoded, under the name the check gives it.
  std::vector<std::string> stored;
  for (const auto& entry : std::filesystem::directory_iterator(storage / "check_pc")) {
    stored.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(std::regex_match(stored[0], std::regex(R"(check_pc_check_\d{8}_\d{6}_h264\.mp4)"))) << stored[0];
}

// The address is printed with its secrets hidden, as the log shows it.
TEST(Check, TestUploadShowsTheAddressWithoutItsSecrets) {
  TempDir folder;
  write_file(folder.path() / "config.json",
             R"({"pc_id": "check_pc", "api_key": "k-7731-secret", "frame_width": 320, "frame_height": 240,)"
             R"( "upload_url": "http://user:pa55w0rd@127.0.0.1:9/api/upload.php?api_key=q-7e1f0c9a"})");
  const CheckRun run = run_check(folder.path(), {"--upload"});
  int camera_problems = 0;
  const auto report = machine_independent(run, camera_problems);
  ASSERT_GE(report.size(), 3u) << run.output;
  EXPECT_EQ(report[report.size() - 2].rfind("Problem: upload: nothing answers at upload_url "
                                            "http://***@127.0.0.1:9/api/upload.php?api_key=*** (",
                                            0),
            0u)
      << run.output;
  for (const char* secret : {"pa55w0rd", "q-7e1f0c9a", "k-7731-secret"}) {
    EXPECT_EQ(run.output.find(secret), std::string::npos) << secret << " shows:\n" << run.output;
  }
}

// The command line every tool shares: --version and --help answered on
// standard output with 0, a command line it cannot take refused with the
// usage on standard error and 2.
TEST(ToolCommandLine, VersionHelpAndRefusalAreTheSameForEveryTool) {
  const std::map<std::string, std::string> usages = {
      {"orvanta_check",
       "Usage: orvanta_check [--cameras] [--upload] [FOLDER]\n"
       "Checks the agent's set-up in FOLDER (default: this program's folder): its\n"
       "config.json, its camera and its encoder. --cameras lists which cameras 0 to 9\n"
       "open; --upload sends a one-second test clip to upload_url.\n"},
      {"orvanta_replay",
       "Usage: orvanta_replay [--plot FILE.png] [--csv FILE] VIDEO [FOLDER]\n"
       "Runs Orvanta's monitoring on the frames of VIDEO, with FOLDER (default: this\n"
       "program's folder) as the agent's folder: its config.json and its clips folder.\n"
       "--plot draws the motion area of every frame against min_motion_area, with the\n"
       "recorded clips, as a PNG picture; --csv writes it as a table.\n"},
      {"orvanta_resend",
       "Usage: orvanta_resend [FOLDER]\n"
       "Offers the clips left in FOLDER/clips (default: this program's folder) to the\n"
       "upload service again, with the agent's settings from FOLDER/config.json.\n"},
  };
  // What a command line is answered with.
  enum class Answer { version, usage, refusal };
  const std::pair<std::vector<std::string>, Answer> cases[] = {
      {{"--version"}, Answer::version}, {{"a", "--version"}, Answer::version},   {{"--help"}, Answer::usage},
      {{"-h"}, Answer::usage},          {{"--no-such-option"}, Answer::refusal}, {{"a", "b", "c"}, Answer::refusal},
  };
  for (const auto& [name, usage] : usages) {
    for (const auto& [args, answer] : cases) {
      SCOPED_TRACE(name + " " + args.front());
      const auto ran = platform::run_program(program_dir() / name, args);
      ASSERT_TRUE(ran.started) << ran.error;
      EXPECT_EQ(ran.exit_status, answer == Answer::refusal ? 2 : 0);
      EXPECT_EQ(ran.stdout_text, answer == Answer::version ? name + " " + ORVANTA_VERSION + "\n"
                                 : answer == Answer::usage ? usage
                                                           : "");
      EXPECT_EQ(ran.stderr_text, answer == Answer::refusal ? usage : "");
    }
  }
}

}  // namespace
