// The settings file: reading it within its bounds, with errors that quote
// nothing of it, and writing a settings map in the file's layout.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "platform.h"
#include "settings.h"
#include "settings_file.h"
#include "test_support.h"

using orvanta::Json;
using orvanta_test::LogCapture;
using orvanta_test::read_file;
using orvanta_test::TempDir;
using orvanta_test::write_file;

// Files made to hurt: nesting that would overflow the stack, sizes that would
// take long to load, and syntax errors whose token is the api_key. Each is
// refused as unreadable, and no error text quotes what the file holds.
TEST(SettingsFile, HostileFilesAreBoundedAndTheirErrorsQuoteNothingOfThem) {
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

TEST(SettingsFile, ManyMembersKeepTheirOrderAndARepeatedNameItsFirstPlace) {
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

TEST(SettingsFile, IsWrittenInItsLayoutForItsOwnerAndReadsBackTheSame) {
  TempDir dir;
  Json settings = Json::object();
  settings["pc_id"] = "caf\xC3\xA9 \xF0\x9F\x98\x80";
  settings["record_idle_seconds"] = 8.0;
  settings["list"] = Json::array({1, "two"});
  const auto path = dir.path() / "config.json";
  EXPECT_EQ(orvanta::write_settings_file(path, settings), std::nullopt);

  const std::string nl = platform::line_ending();
  // Outside ASCII as \u escapes (outside the BMP as a UTF-16 pair), reals with
  // their point, no line break after the closing brace.
  EXPECT_EQ(read_file(path), "{" + nl + "  \"pc_id\": \"caf\\u00e9 \\ud83d\\ude00\"," + nl +
                                 "  \"record_idle_seconds\": 8.0," + nl + "  \"list\": [" + nl + "    1," + nl +
                                 "    \"two\"" + nl + "  ]" + nl + "}");
#ifndef _WIN32
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  const orvanta::SettingsFileRead read = orvanta::read_settings_file(path);
  ASSERT_TRUE(read.json.has_value()) << read.error;
  EXPECT_EQ(*read.json, settings);

  const auto unwritable = dir.path() / "missing" / "config.json";
  const auto error = orvanta::write_settings_file(unwritable, settings);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->rfind("OS error: ", 0), 0u) << *error;
  EXPECT_NE(error->find(platform::path_to_utf8(unwritable)), std::string::npos) << *error;
}
