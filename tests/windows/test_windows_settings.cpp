// The settings file as Windows users open it: CRLF line endings, and read
// back as written.
#include <gtest/gtest.h>

#include "platform.h"
#include "settings.h"
#include "test_support.h"

namespace {

TEST(WindowsSettings, MissingFileIsCreatedWithCrlfLineEndingsAndReloads) {
  orvanta_test::TempDir dir;
  const auto base = dir.path() / platform::utf8_to_path("Orvanta \xC3\xBC");
  std::filesystem::create_directories(base);
  const auto file = base / "config.json";

  {
    orvanta_test::LogCapture log;
    EXPECT_EQ(orvanta::load_config(base), orvanta::default_config());
    EXPECT_EQ(log.text(), "[Orvanta] Created default config.json.\n");
  }
  std::string expected;
  for (const char c : orvanta::default_config().dump(2)) {
    if (c == '\n') expected += '\r';
    expected += c;
  }
  const std::string written = orvanta_test::read_file(file);
  EXPECT_EQ(written, expected);
  EXPECT_EQ(written.substr(0, 3), "{\r\n");
  EXPECT_EQ(written.back(), '}');

  orvanta_test::LogCapture log;
  EXPECT_EQ(orvanta::load_config(base), orvanta::default_config());
  EXPECT_EQ(log.text(), "[Orvanta] Loaded config from " + platform::path_to_utf8(file) + "\n");
}

}  // namespace
