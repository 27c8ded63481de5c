// Settings: the defaults file, the loader's outcomes, the conversion rules
// and the clips folder.
#include <gtest/gtest.h>

#include "clip_names.h"
#include "platform.h"
#include "settings.h"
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

TEST(Settings, ClipsFolderIsCreatedWithItsParents) {
  TempDir dir;
  EXPECT_EQ(orvanta::create_clips_dir(dir.path() / "a" / "clips"), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a" / "clips"));
  EXPECT_EQ(orvanta::create_clips_dir(dir.path() / "a" / "clips"), std::nullopt) << "an existing folder is fine";
  write_file(dir.path() / "file", "x");
  EXPECT_NE(orvanta::create_clips_dir(dir.path() / "file" / "clips"), std::nullopt);
}
