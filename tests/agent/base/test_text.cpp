// Text helpers: UTF-8 decoding and repair, the number forms the log writes,
// and the small pieces of text the rooms share.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "text.h"

namespace {

TEST(Text, Utf8SequencesAreDecodedAndEveryFormTheStandardForbidsIsRefused) {
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t length;  // 0: refused
    char32_t code_point;
  };
  const Case cases[] = {
      {"ASCII", "A", 1, U'A'},
      {"NUL", std::string(1, '\0'), 1, 0},
      {"two bytes", "\xC3\xA9", 2, 0xE9},
      {"three bytes", "\xE2\x82\xAC", 3, 0x20AC},
      {"four bytes", "\xF0\x9F\x98\x80", 4, 0x1F600},
      {"lowest of each length", "\xC2\x80", 2, 0x80},
      {"highest of three bytes", "\xEF\xBF\xBF", 3, 0xFFFF},
      {"highest code point", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"only the first sequence counts", "\xC3\xA9\xFF", 2, 0xE9},
      {"lone continuation byte", "\x80", 0, 0},
      {"overlong two bytes", "\xC0\xAF", 0, 0},
      {"overlong three bytes", "\xE0\x80\xAF", 0, 0},
      {"overlong four bytes", "\xF0\x80\x80\xAF", 0, 0},
      {"UTF-16 surrogate", "\xED\xA0\x80", 0, 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"lead byte beyond any", "\xF5\x80\x80\x80", 0, 0},
      {"cut short", "\xE2\x82", 0, 0},
      {"second byte no continuation", "\xC3(", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const orvanta::Utf8Character character = orvanta::decode_utf8(c.bytes, 0);
    EXPECT_EQ(character.length, c.length);
    if (c.length != 0) {
      EXPECT_EQ(character.code_point, c.code_point);
    }
    EXPECT_EQ(orvanta::is_valid_utf8(c.bytes), c.length == c.bytes.size());
  }
  // Decoding starts where it is told, and never reads past the end.
  const std::string text = "a\xC3\xA9\xE2\x82";
  EXPECT_EQ(orvanta::decode_utf8(text, 1).code_point, 0xE9u);
  EXPECT_EQ(orvanta::decode_utf8(text, 3).length, 0u);
}

TEST(Text, BytesThatAreNotUtf8BecomeOneReplacementCharacterEach) {
  EXPECT_EQ(orvanta::to_valid_utf8("ok \xC3\xA9 \xFF end"), "ok \xC3\xA9 \xEF\xBF\xBD end");
  EXPECT_EQ(orvanta::to_valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(orvanta::to_valid_utf8("cut \xE2\x82"), "cut \xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(orvanta::to_valid_utf8(""), "");
}

TEST(Text, RealsAreWrittenInTheirShortestExactFormOrToOneDecimal) {
  struct Case {
    double value;
    const char* shortest;
    const char* one_decimal;
  };
  const Case cases[] = {
      {5234.0, "5234.0", "5234.0"},
      {6012.5, "6012.5", "6012.5"},
      {0.1, "0.1", "0.1"},
      // Digits, a point and at least one digit after it, never an exponent.
      {100000.0, "100000.0", "100000.0"},
      {1e21, "1000000000000000000000.0", "1000000000000000000000.0"},
      {0.0001, "0.0001", "0.0"},
      {1.5e-7, "0.00000015", "0.0"},
      {29.97, "29.97", "30.0"},
      {-7.26, "-7.26", "-7.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shortest);
    EXPECT_EQ(orvanta::format_real(c.value), c.shortest);
    EXPECT_EQ(orvanta::one_decimal(c.value), c.one_decimal);
  }
  // The largest real has 309 digits before the point, and all are written.
  EXPECT_EQ(orvanta::one_decimal(1.7976931348623157e308).size(), 309u + 2u);
}

TEST(Text, ValuesAreQuotedCutAtTwoHundredWholeCharactersAndEscaped) {
  const std::string two_hundred(200, 'v');
  // 199 letters, then a two-byte letter as the 200th character and one more.
  const std::string letter_at_the_cut = std::string(199, 'v') + "\xC3\xA9" + "w";
  struct Case {
    const char* what;
    std::string value;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"short", "12", "12"},
      {"exactly 200 characters", two_hundred, two_hundred},
      {"201 characters", two_hundred + "x", two_hundred + "..."},
      {"a megabyte", std::string(1 << 20, 'x'), std::string(200, 'x') + "..."},
      {"cut after a whole letter", letter_at_the_cut, std::string(199, 'v') + "\xC3\xA9..."},
      {"control characters escaped after the cut", "\x1b[2J\n" + two_hundred,
       "\\x1b[2J\\n" + std::string(195, 'v') + "..."},
      {"bytes that are not UTF-8", "\xFF ok", "\xEF\xBF\xBD ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(orvanta::quoted_value(c.value), c.quoted);
  }
}

TEST(Text, WhiteSpaceIsTrimmedAndLineEndingsWrittenAsAsked) {
  EXPECT_EQ(orvanta::trim_white_space(" \t\r\n 12 a \f\v"), "12 a");
  EXPECT_EQ(orvanta::trim_white_space(" \t "), "");
  EXPECT_EQ(orvanta::trim_white_space(""), "");
  EXPECT_EQ(orvanta::with_line_endings("{\n  \"a\": 1\n}", "\r\n"), "{\r\n  \"a\": 1\r\n}");
  EXPECT_EQ(orvanta::with_line_endings("one\n\ntwo\n", "\n"), "one\n\ntwo\n");
}

TEST(Text, LinesEndAtEveryKindOfBreakAndABreakAtTheEndOpensNoLine) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(orvanta::lines_of("a\r\nb\rc\nd"), (Lines{"a", "b", "c", "d"}));
  EXPECT_EQ(orvanta::lines_of("frame=1\rframe=2\r"), (Lines{"frame=1", "frame=2"}));
  EXPECT_EQ(orvanta::lines_of("a\n\n\r\nb\n"), (Lines{"a", "", "", "b"}));
  EXPECT_EQ(orvanta::lines_of("\n"), (Lines{""}));
  EXPECT_EQ(orvanta::lines_of(""), Lines{});
}

}  // namespace
