// Settings and log: the defaults file, the loader's outcomes, the conversion
// rules and the log line.
#include <gtest/gtest.h>

#include <thread>

#include "agent.h"
#include "platform.h"
#include "test_support.h"

using orvanta::Json;
using orvanta_test::LogCapture;
using orvanta_test::read_file;
using orvanta_test::TempDir;
using orvanta_test::write_file;

namespace {

std::string expected_default_file() {
  const std::string nl = platform::line_ending();
  return "{" + nl + "  \"pc_id\": \"office_pc_1\"," + nl +
         "  \"upload_url\": \"https://upload.example/api/upload.php\"," + nl + "  \"api_key\": \"SET_A_KEY\"," + nl +
         "  \"verify_tls\": true," + nl + "  \"camera_index\": 0," + nl + "  \"frame_width\": 640," + nl +
         "  \"frame_height\": 480," + nl + "  \"fps\": 10," + nl + "  \"min_motion_area\": 5000," + nl +
         "  \"record_idle_seconds\": 8.0," + nl + "  \"max_clip_seconds\": 30.0," + nl +
         "  \"delete_after_upload\": true," + nl + "  \"transcode_for_browser\": true," + nl +
         "  \"ffmpeg_path\": \"\"" + nl + "}";
}

}  // namespace

TEST(Settings, MissingFileIsCreatedWithTheDefaultsAndReloads) {
  TempDir dir;
  {
    LogCapture log;
    const Json config = orvanta::load_config(dir.path());
    EXPECT_EQ(config, orvanta::default_config());
    EXPECT_EQ(log.text(), "[Orvanta] Created default config.json.\n");
  }
  EXPECT_EQ(read_file(dir.path() / "config.json"), expected_default_file());
#ifndef _WIN32
  // It is to hold the api_key: its owner's alone.
  EXPECT_EQ(std::filesystem::status(dir.path() / "config.json").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif

  LogCapture log;
  const Json again = orvanta::load_config(dir.path());
  EXPECT_EQ(again, orvanta::default_config());
  EXPECT_EQ(log.text(), "[Orvanta] Loaded config from " + platform::path_to_utf8(dir.path() / "config.json") + "\n");
  std::vector<std::string> names;
  for (const auto& item : again.items()) names.push_back(item.key());
  EXPECT_EQ(names.size(), 14u);
  EXPECT_EQ(names.front(), "pc_id");
  EXPECT_EQ(names.back(), "ffmpeg_path");
}

TEST(Settings, MembersOfTheFileLieOverTheDefaultsInTheirPlaces) {
  TempDir dir;
  write_file(dir.path() / "config.json", R"({"extra": [1], "fps": 5, "pc_id": "caf\u00e9"})");
  LogCapture log;
  const Json config = orvanta::load_config(dir.path());
  EXPECT_EQ(config["fps"], 5);
  EXPECT_EQ(config["pc_id"], "caf\xC3\xA9");
  EXPECT_EQ(config["frame_width"], 640);
  std::vector<std::string> names;
  for (const auto& item : config.items()) names.push_back(item.key());
  ASSERT_EQ(names.size(), 15u);
  EXPECT_EQ(names[0], "pc_id");
  EXPECT_EQ(names[7], "fps");
  EXPECT_EQ(names[14], "extra");
}

TEST(Settings, FilesThatCannotBeUsedGiveTheDefaults) {
  struct Case {
    const char* what;
    std::string content;
    std::string log_start;  // empty: no line at all
  };
  const Case cases[] = {
      {"top-level array", "[1, 2]", ""},
      {"top-level number", "7", ""},
      {"syntax error", "{\"fps\": 5,", "[Orvanta] Failed to load config.json, using defaults: "},
      {"byte-order mark", "\xEF\xBB\xBF{\"fps\": 5}", "[Orvanta] Failed to load config.json, using defaults: "},
      {"not UTF-8", "{\"pc_id\": \"\xFF\"}", "[Orvanta] Failed to load config.json, using defaults: "},
      {"empty file", "", "[Orvanta] Failed to load config.json, using defaults: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir.path() / "config.json", c.content);
    LogCapture log;
    EXPECT_EQ(orvanta::load_config(dir.path()), orvanta::default_config());
    const auto lines = log.lines();
    if (c.log_start.empty()) {
      EXPECT_TRUE(lines.empty()) << log.text();
    } else {
      ASSERT_EQ(lines.size(), 1u) << log.text();
      EXPECT_EQ(lines[0].rfind(c.log_start, 0), 0u) << lines[0];
      EXPECT_GT(lines[0].size(), c.log_start.size()) << "the error is described";
    }
    // A file that is there is never rewritten.
    EXPECT_EQ(read_file(dir.path() / "config.json"), c.content);
  }
}

// Files made to hurt: nesting that would overflow the stack, sizes that would
// take long to load, and syntax errors whose token is the api_key. Each is
// refused as unreadable, and no error text quotes what the file holds.
TEST(Settings, HostileFilesAreBoundedAndTheirErrorsQuoteNothingOfThem) {
  const auto nested = [](std::size_t arrays) {
    return "{\"x\": " + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  const auto padded_to = [](std::size_t bytes) {
    const std::string frame = "{\"pad\": \"\"}";
    return "{\"pad\": \"" + std::string(bytes - frame.size(), 'a') + "\"}";
  };
  struct Case {
    const char* what;
    std::string content;
    bool loads;
    std::vector<std::string> error_holds;
  };
  const std::vector<Case> cases = {
      {"100,000 levels", nested(100000), false, {"JSON error: nested deeper than 64 levels"}},
      {"65 levels", nested(64), false, {"nested deeper than 64 levels"}},
      {"64 levels", nested(63), true, {}},
      {"one byte over 1 MiB", padded_to((1u << 20) + 1), false, {"larger than 1 MiB"}},
      {"1 MiB", padded_to(1u << 20), true, {}},
      {"unterminated key", "{\"api_key\": \"s3cr3t-value", false, {"line 1, column 26", "missing closing quote"}},
      {"key as a bare word", "{\"api_key\": s3cr3t}", false, {"line 1, column 13", "invalid literal"}},
      {"second text after the key",
       "{\n  \"fps\": 5,\n  \"api_key\": \"abc\" \"s3cr3t\"\n}",
       false,
       {"line 3, column 27", "expected '}'"}},
      {"number too large", "{\"fps\": 1e999}", false, {"number out of range at line 1, column 13"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir.path() / "config.json", c.content);
    const orvanta::SettingsFileRead read = orvanta::read_settings_file(dir.path() / "config.json");
    LogCapture log;
    const Json config = orvanta::load_config(dir.path());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    if (c.loads) {
      EXPECT_TRUE(read.json.has_value()) << read.error;
      EXPECT_EQ(lines[0].rfind("[Orvanta] Loaded config from ", 0), 0u) << lines[0];
      continue;
    }
    EXPECT_FALSE(read.json.has_value());
    EXPECT_EQ(config, orvanta::default_config());
    // The reader gives the very text the loader logs.
    EXPECT_EQ(lines[0], "[Orvanta] Failed to load config.json, using defaults: " + read.error);
    for (const auto& part : c.error_holds) EXPECT_NE(read.error.find(part), std::string::npos) << read.error;
    EXPECT_EQ(read.error.find("s3cr3t"), std::string::npos) << read.error;
    EXPECT_EQ(read.error.find("1e999"), std::string::npos) << read.error;
    EXPECT_LT(read.error.size(), 200u) << read.error;
  }
}

TEST(Settings, ManyMembersKeepTheirOrderAndARepeatedNameItsFirstPlace) {
  TempDir dir;
  // 100,000 names of four base-36 digits: just under 1 MiB.
  const auto name = [](int number) {
    std::string digits;
    for (int i = 0; i < 4; ++i, number /= 36) {
      digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[number % 36]);
    }
    return digits;
  };
  std::string content = "{\"fps\": 5";
  for (int i = 0; i < 100000; ++i) content += ",\"" + name(i) + "\":" + std::to_string(i % 10);
  content += ", \"fps\": 7}";
  ASSERT_LT(content.size(), 1u << 20);
  write_file(dir.path() / "config.json", content);
  LogCapture log;
  const Json config = orvanta::load_config(dir.path());
  ASSERT_EQ(config.size(), 14u + 100000u);
  EXPECT_EQ(config["fps"], 7);
  auto member = config.items().begin();
  std::advance(member, 7);
  EXPECT_EQ(member.key(), "fps");
  std::advance(member, 7);
  EXPECT_EQ(member.key(), "0000");
  EXPECT_EQ(config[name(99999)], 9);
}

TEST(Settings, UnwritableFolderLogsAndUsesTheDefaults) {
  TempDir dir;
  // A settings "file" that is a folder's child of a plain file cannot be
  // created, whoever runs the test.
  write_file(dir.path() / "not_a_folder", "x");
  LogCapture log;
  EXPECT_EQ(orvanta::load_config(dir.path() / "not_a_folder"), orvanta::default_config());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[Orvanta] Could not write default config.json: ", 0), 0u) << lines[0];
}

TEST(Settings, ConversionRules) {
  struct Case {
    Json value;
    bool truth;
    std::optional<long long> whole;
    std::optional<double> real;
    std::string text;
  };
  const Case cases[] = {
      {Json(false), false, 0, 0.0, "false"},
      {Json(true), true, 1, 1.0, "true"},
      {Json(nullptr), false, std::nullopt, std::nullopt, "null"},
      {Json(0), false, 0, 0.0, "0"},
      {Json(0.0), false, 0, 0.0, "0.0"},
      {Json(12), true, 12, 12.0, "12"},
      {Json(12.9), true, 12, 12.9, "12.9"},
      {Json(-12.9), true, -12, -12.9, "-12.9"},
      {Json(""), false, std::nullopt, std::nullopt, ""},
      {Json("false"), true, std::nullopt, std::nullopt, "false"},
      {Json(" 12 "), true, 12, 12.0, " 12 "},
      {Json("12.5"), true, std::nullopt, 12.5, "12.5"},
      {Json(" -3 "), true, -3, -3.0, " -3 "},
      {Json("12a"), true, std::nullopt, std::nullopt, "12a"},
      {Json("ten"), true, std::nullopt, std::nullopt, "ten"},
      {Json::array(), false, std::nullopt, std::nullopt, "[]"},
      {Json::array({0}), true, std::nullopt, std::nullopt, "[0]"},
      {Json::object(), false, std::nullopt, std::nullopt, "{}"},
      {Json::object({{"a", 1}}), true, std::nullopt, std::nullopt, "{\"a\":1}"},
      // The number readers' own words are no decimal numbers, nor is a second sign.
      {Json("nan"), true, std::nullopt, std::nullopt, "nan"},
      {Json(" inf "), true, std::nullopt, std::nullopt, " inf "},
      {Json("infinity"), true, std::nullopt, std::nullopt, "infinity"},
      {Json("-inf"), true, std::nullopt, std::nullopt, "-inf"},
      {Json("+-3"), true, std::nullopt, std::nullopt, "+-3"},
      {Json("+3"), true, 3, 3.0, "+3"},
      {Json("-.5"), true, std::nullopt, -0.5, "-.5"},
      // Whole numbers are not cut to 32 bits.
      {Json(3000000000LL), true, 3000000000LL, 3e9, "3000000000"},
      {Json("3000000000"), true, 3000000000LL, 3e9, "3000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(orvanta::truth_value(c.value), c.truth);
    EXPECT_EQ(orvanta::as_whole_number(c.value), c.whole);
    EXPECT_EQ(orvanta::as_real(c.value), c.real);
    EXPECT_EQ(orvanta::as_text(c.value), c.text);
  }
}

TEST(Settings, RealsAndInvalidUtf8AreWrittenReadably) {
  EXPECT_EQ(orvanta::format_real(5234.0), "5234.0");
  EXPECT_EQ(orvanta::format_real(6012.5), "6012.5");
  EXPECT_EQ(orvanta::format_real(0.1), "0.1");
  // Digits, a point and at least one digit after it, never an exponent.
  EXPECT_EQ(orvanta::format_real(100000.0), "100000.0");
  EXPECT_EQ(orvanta::format_real(1e21), "1000000000000000000000.0");
  EXPECT_EQ(orvanta::format_real(0.0001), "0.0001");
  EXPECT_EQ(orvanta::format_real(1.5e-7), "0.00000015");
  EXPECT_EQ(orvanta::to_valid_utf8("ok \xC3\xA9 \xFF end"), "ok \xC3\xA9 \xEF\xBF\xBD end");
  EXPECT_EQ(orvanta::to_valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Log, LinesFromManyThreadsNeverMix) {
  LogCapture log;
  orvanta::log("Orvanta", "first\nsecond");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Appended rather than "T" + std::to_string(t), of which GCC 12 warns
      // falsely (-Wrestrict).
      const std::string prefix = std::string("T").append(std::to_string(t));
      for (int i = 0; i < 200; ++i) orvanta::log(prefix, std::string(50, static_cast<char>('a' + t)));
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u + 800u);
  EXPECT_EQ(lines[0], "[Orvanta] first");
  EXPECT_EQ(lines[1], "second");
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const char letter = lines[i][5];
    EXPECT_EQ(lines[i], "[T" + std::to_string(letter - 'a') + "] " + std::string(50, letter));
  }
}

TEST(Settings, ClipsFolderIsCreatedWithItsParents) {
  TempDir dir;
  EXPECT_EQ(orvanta::create_clips_dir(dir.path() / "a" / "clips"), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a" / "clips"));
  EXPECT_EQ(orvanta::create_clips_dir(dir.path() / "a" / "clips"), std::nullopt) << "an existing folder is fine";
  write_file(dir.path() / "file", "x");
  EXPECT_NE(orvanta::create_clips_dir(dir.path() / "file" / "clips"), std::nullopt);
}
