// The settings table of the user's documentation is the one the code
// declares: every setting, its default and its meaning, in the table's order.
//
// When a setting is added or its description changes, regenerate the
// document's table from the code: run this test with
// ORVANTA_WRITE_SETTINGS_TABLE=1 in its environment, e.g.
//   ORVANTA_WRITE_SETTINGS_TABLE=1 build/tests/test_settings_docs
// which writes settings_table_markdown() in place of the table it finds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "settings_table.h"
#include "test_support.h"

namespace {

// Where a document holds its settings table, by byte offsets.
struct TablePlace {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The user's settings page holds the table between two marker lines; blank
// lines next to the markers are not the table's.
std::optional<TablePlace> between_markers(const std::string& text) {
  const std::string begins = "<!-- settings table begins -->\n";
  const std::string ends = "<!-- settings table ends -->";
  const std::size_t start = text.find(begins);
  if (start == std::string::npos) return std::nullopt;
  TablePlace place{start + begins.size(), text.find(ends, start)};
  if (place.end == std::string::npos) return std::nullopt;
  while (place.begin < place.end && text[place.begin] == '\n') ++place.begin;
  while (place.end > place.begin + 1 && text[place.end - 1] == '\n' && text[place.end - 2] == '\n') --place.end;
  return place;
}

// The README's "Settings (config.json)" section holds it as its first run of
// lines that begin with "|".
std::optional<TablePlace> under_readme_heading(const std::string& text) {
  const std::size_t heading = text.find("\n## Settings (config.json)\n");
  if (heading == std::string::npos) return std::nullopt;
  TablePlace place{text.find("\n|", heading), 0};
  if (place.begin == std::string::npos) return std::nullopt;
  ++place.begin;
  place.end = place.begin;
  while (place.end < text.size() && text[place.end] == '|') {
    const std::size_t line_end = text.find('\n', place.end);
    place.end = line_end == std::string::npos ? text.size() : line_end + 1;
  }
  return place;
}

}  // namespace

TEST(SettingsDocs, TheDocumentedTableIsTheDeclaredOne) {
  const std::filesystem::path source = ORVANTA_SOURCE_DIR;
  std::filesystem::path document = source / "docs" / "user" / "settings.md";
  auto find_table = between_markers;
  if (!std::filesystem::exists(document)) {
    document = source / "README.md";
    find_table = under_readme_heading;
  }
  std::string text = orvanta_test::read_file(document);
  const std::optional<TablePlace> place = find_table(text);
  ASSERT_TRUE(place) << document << " holds no settings table";

  const std::string declared = orvanta::settings_table_markdown();
  const char* write = std::getenv("ORVANTA_WRITE_SETTINGS_TABLE");
  if (write && std::string(write) == "1") {
    text.replace(place->begin, place->end - place->begin, declared);
    orvanta_test::write_file(document, text);
    return;
  }
  EXPECT_EQ(text.substr(place->begin, place->end - place->begin), declared)
      << document << " does not hold the declared settings; see this test's opening comment to regenerate it";
}
