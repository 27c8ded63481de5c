// orvanta_check as the user runs it: settings files against the exact report,
// and the test upload against the real receiver.
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

CheckRun run_check(const std::filesystem::path& folder, const std::vector<std::string>& options = {}) {
  std::vector<std::string> args = options;
  args.push_back(folder.string());
  const auto result = platform::run_program(program_dir() / "orvanta_check", args);
  EXPECT_TRUE(result.started) << result.error;
  return CheckRun{result.exit_status, split_lines(result.stdout_text), result.stdout_text + result.stderr_text};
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

struct SettingsCase {
  const char* name;
  std::string file;
  std::vector<std::string> problems;
};

TEST(Check, ReportsEveryProblemOfASettingsFile) {
  const std::vector<SettingsCase> cases = {
      {"set up as it should be", "{" + GOOD + "}", {}},
      {"trailing comma",
       "{\n  \"fps\": 5,\n}",
       {"Problem: config.json: JSON error: parse error at line 3, column 1: syntax error while parsing object key - "
        "unexpected '}'; expected string literal; the agent uses the defaults"}},
      {"byte-order mark",
       "\xEF\xBB\xBF{" + GOOD + "}",
       {"Problem: config.json: begins with a byte-order mark, so the agent reads none of it and uses the defaults; "
        "save it without one (Windows Notepad: Save As, Encoding \"UTF-8\", not \"UTF-8 with BOM\")"}},
      {"unknown members",
       "{" + GOOD + R"(, "uploadurl": "https://clips.invalid/", "Min_Motion_Area": 900, "comment": "mine"})",
       {"Problem: uploadurl: no such setting, the agent ignores it; did you mean upload_url?",
        "Problem: Min_Motion_Area: no such setting, the agent ignores it; did you mean min_motion_area?",
        "Problem: comment: no such setting, the agent ignores it"}},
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
       {"Problem: setting 'fps' is 0, but must be 1 to 240",
        "Problem: setting 'max_clip_seconds' is not a number: soon"}},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    TempDir folder;
    write_file(folder.path() / "config.json", test_case.file);
    const CheckRun run = run_check(folder.path());
    int camera_problems = 0;
    std::vector<std::string> expected = {"Checking " + (folder.path() / "config.json").string()};
    expected.insert(expected.end(), test_case.problems.begin(), test_case.problems.end());
    const auto report = machine_independent(run, camera_problems);
    expected.push_back(problems_found(test_case.problems.size() + static_cast<std::size_t>(camera_problems)));
    EXPECT_EQ(report, expected) << run.output;
    EXPECT_EQ(run.exit_status, test_case.problems.empty() && camera_problems == 0 ? 0 : 1) << run.output;
    // The check writes nothing into the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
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
    std::string expected_line;
  };
  const std::vector<UploadCase> cases = {
      {"right key", key, "Upload: the test clip check_pc_check_"},
      {"wrong key", "not-" + key,
       "Problem: upload: the service refused the test clip (401 {\"ok\":false,\"error\":\"wrong api_key\"}); is "
       "api_key the service's key?"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    TempDir folder;
    write_file(folder.path() / "config.json", R"({"pc_id": "check_pc", "upload_url": ")" + receiver.upload_url +
                                                  R"(", "api_key": ")" + test_case.api_key +
                                                  R"(", "frame_width": 320, "frame_height": 240})");
    const CheckRun run = run_check(folder.path(), {"--upload"});
    int camera_problems = 0;
    const auto report = machine_independent(run, camera_problems);
    ASSERT_GE(report.size(), 3u) << run.output;
    EXPECT_EQ(report[report.size() - 2].rfind(test_case.expected_line, 0), 0u) << run.output;
    const bool accepted = test_case.api_key == key;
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

}  // namespace
