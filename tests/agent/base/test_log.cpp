// The log: one line per event whatever a message holds, lines from many
// threads never mix; and the log file beside the agent: the same lines as
// standard output and standard error, each with the local time in front, in
// the order written, rolled over when it has grown past 1 MiB, and never in
// the way when it cannot be opened.
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "log.h"
#include "orvanta_names.h"
#include "platform.h"
#include "test_support.h"

using orvanta_test::LogCapture;
using orvanta_test::read_file;
using orvanta_test::split_lines;
using orvanta_test::TempDir;
using orvanta_test::write_file;

namespace {

// The file's text with the platform's line endings read as "\n".
std::string log_file_text(const std::filesystem::path& dir) {
  std::string text = read_file(dir / orvanta::names::LOG_FILE);
  const std::string ending = platform::line_ending();
  std::string plain;
  for (std::size_t at = 0; at < text.size();) {
    if (text.compare(at, ending.size(), ending) == 0) {
      plain += '\n';
      at += ending.size();
    } else {
      plain += text[at++];
    }
  }
  return plain;
}

const std::regex STAMP("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} ");

// The line without its time stamp; the line unchanged when it has none.
std::string without_stamp(const std::string& line) { return std::regex_replace(line, STAMP, ""); }

}  // namespace

TEST(LogFile, HoldsStdoutAndStderrLinesInTheirOrderWithTheLocalTimeInFront) {
  TempDir dir;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  orvanta::open_log_file(dir.path());
  orvanta::log_with_lines("Orvanta", "first", "second");
  orvanta::report_error("monitoring not started: broken");
  orvanta::log("REC", "after the error");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Appended rather than "T" + std::to_string(t), of which GCC 12 warns
      // falsely (-Wrestrict).
      const std::string prefix = std::string("T").append(std::to_string(t));
      for (int i = 0; i < 100; ++i) orvanta::log(prefix, std::string(60, static_cast<char>('a' + t)));
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(err, "Orvanta: monitoring not started: broken\n");
  const auto out_lines = split_lines(out);
  ASSERT_EQ(out_lines.size(), 3u + 400u);
  EXPECT_EQ(out_lines[0], "[Orvanta] first");
  EXPECT_EQ(out_lines[2], "[REC] after the error");

  const auto file_lines = split_lines(log_file_text(dir.path()));
  ASSERT_EQ(file_lines.size(), out_lines.size() + 1);
  // A stamp opens every line but a continuation line, which a blank opens instead.
  EXPECT_TRUE(std::regex_search(file_lines[0], STAMP)) << file_lines[0];
  EXPECT_EQ(file_lines[1], "  second");
  EXPECT_EQ(without_stamp(file_lines[2]), "Orvanta: monitoring not started: broken");
  // The other lines exactly as standard output had them, in its order: the
  // threads' lines were never mixed or reordered.
  std::vector<std::string> file_without_error;
  for (std::size_t i = 0; i < file_lines.size(); ++i) {
    if (i == 2) continue;
    if (i != 1) {
      EXPECT_TRUE(std::regex_search(file_lines[i], STAMP)) << file_lines[i];
    }
    file_without_error.push_back(without_stamp(file_lines[i]));
  }
  EXPECT_EQ(file_without_error, out_lines);
}

TEST(LogFile, IsAppendedToAndRolledOverOnlyPastOneMebibyte) {
  struct Case {
    const char* what;
    std::uintmax_t size;
    bool rolled_over;
  };
  const Case cases[] = {
      {"small", 10, false},
      {"exactly 1 MiB", orvanta::LOG_ROLL_OVER_SIZE, false},
      {"one byte more", orvanta::LOG_ROLL_OVER_SIZE + 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string earlier(c.size - 1, 'x');
    write_file(dir.path() / orvanta::names::LOG_FILE, earlier + "\n");
    write_file(dir.path() / "orvanta_agent.log.1", "older\n");
    orvanta_test::LogCapture capture;
    orvanta::open_log_file(dir.path());
    orvanta::log("Orvanta", "new start");
    const auto lines = split_lines(log_file_text(dir.path()));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(without_stamp(lines.back()), "[Orvanta] new start");
    if (c.rolled_over) {
      EXPECT_EQ(lines.size(), 1u);
      EXPECT_EQ(read_file(dir.path() / "orvanta_agent.log.1"), earlier + "\n") << "the older one is replaced";
    } else {
      EXPECT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0], earlier);
      EXPECT_EQ(read_file(dir.path() / "orvanta_agent.log.1"), "older\n");
    }
  }
}

TEST(LogFile, ThatCannotBeOpenedIsReportedAndTheLogGoesOnWithoutIt) {
  TempDir dir;
  // A folder in the file's place: no user, however privileged, can open it as a file.
  std::filesystem::create_directory(dir.path() / orvanta::names::LOG_FILE);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  orvanta::open_log_file(dir.path());
  orvanta::log("Orvanta", "still here");
  orvanta::report_error("and this");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "[Orvanta] still here\n");
  const auto err_lines = split_lines(err);
  ASSERT_EQ(err_lines.size(), 2u) << err;
  EXPECT_EQ(
      err_lines[0].rfind(
          "Orvanta: cannot open the log file " + platform::path_to_utf8(dir.path() / orvanta::names::LOG_FILE), 0),
      0u)
      << err_lines[0];
  EXPECT_EQ(err_lines[1], "Orvanta: and this");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / orvanta::names::LOG_FILE));
}

// A second agent in the folder must not take the running agent's log away,
// and a link in the log's place may lead anywhere: neither is touched.
TEST(LogFile, IsRolledOnlyWhenAllowedAndNeverWrittenThroughALink) {
  {
    SCOPED_TRACE("not allowed to roll");
    TempDir dir;
    const std::string earlier(orvanta::LOG_ROLL_OVER_SIZE + 1, 'x');
    write_file(dir.path() / orvanta::names::LOG_FILE, earlier + "\n");
    LogCapture capture;
    EXPECT_EQ(orvanta::open_log_file(dir.path(), orvanta::LogRollOver::never), std::nullopt);
    orvanta::log("Orvanta", "second agent");
    const auto lines = split_lines(log_file_text(dir.path()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], earlier);
    EXPECT_EQ(without_stamp(lines[1]), "[Orvanta] second agent");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "orvanta_agent.log.1"));
  }
  {
    SCOPED_TRACE("a link");
    TempDir dir;
    const auto target = dir.path() / "elsewhere.txt";
    write_file(target, "not a log\n");
    std::error_code error;
    std::filesystem::create_symlink(target, dir.path() / orvanta::names::LOG_FILE, error);
    if (error) GTEST_SKIP() << "no symbolic link can be made here: " << error.message();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto opened = orvanta::open_log_file(dir.path());
    orvanta::log("Orvanta", "not in the target");
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened);
    EXPECT_NE(opened->find("link"), std::string::npos) << *opened;
    EXPECT_NE(err.find("Orvanta: cannot open the log file "), std::string::npos) << err;
    EXPECT_EQ(read_file(target), "not a log\n");
  }
}

TEST(Log, LinesFromManyThreadsNeverMix) {
  LogCapture log;
  orvanta::log_with_lines("Orvanta", "first", "second");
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
  EXPECT_EQ(lines[1], "  second");
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const char letter = lines[i][5];
    EXPECT_EQ(lines[i], "[T" + std::to_string(letter - 'a') + "] " + std::string(50, letter));
  }
}

// Text from outside can neither end an event's line nor begin one of its own,
// nor reach the terminal as an escape sequence: on standard output, standard
// error and in the file alike.
TEST(Log, OutsideTextCannotForgeALineNorDriveTheTerminal) {
  const std::string forged = "2026-03-14 08:15:02 [UPLOAD] Deleted local file after success: /x.mp4";
  struct Case {
    const char* what;
    std::string message;
    std::string lines;  // for log_with_lines; the message alone when empty
    std::vector<std::string> written;
  };
  const std::vector<Case> cases = {
      {"line feed", "reply: ok\n" + forged, "", {"[UPLOAD] reply: ok\\n" + forged}},
      {"carriage return", "x\r[UPLOAD] y\r\n", "", {"[UPLOAD] x\\r[UPLOAD] y\\r\\n"}},
      {"escape and bell", "\x1b]0;title\x07\x1b[2J", "", {"[UPLOAD] \\x1b]0;title\\x07\\x1b[2J"}},
      {"tab, NUL and DEL", std::string("a\tb\0c\x7F", 6), "", {"[UPLOAD] a\\tb\\x00c\\x7f"}},
      {"C1 control and line separator",
       "a\xC2\x9B"
       "2J b\xE2\x80\xA8"
       "c",
       "",
       {"[UPLOAD] a\\u009b2J b\\u2028c"}},
      // They would show the line's text in another order than it has.
      {"direction marks, embeddings, overrides and isolates",
       "PC ID: desk\u202Egpj.exe \u200E\u200F\u202A\u202B\u202C\u202D \u2066\u2067\u2068\u2069",
       "",
       {"[UPLOAD] PC ID: desk\\u202egpj.exe \\u200e\\u200f\\u202a\\u202b\\u202c\\u202d "
        "\\u2066\\u2067\\u2068\\u2069"}},
      {"not UTF-8", "caf\xE9 \xC3\xA9", "", {"[UPLOAD] caf\xEF\xBF\xBD \xC3\xA9"}},
      {"a backslash stays", "C:\\Users\\x", "", {"[UPLOAD] C:\\Users\\x"}},
      {"lines shown line by line",
       "stderr (last lines):",
       "one\r\n" + forged + "\rthree\x1b[1m\n\nlast\n",
       {"[UPLOAD] stderr (last lines):", "  one", "  " + forged, "  three\\x1b[1m", "  ", "  last"}},
  };
  // One log file for all cases (on Windows an open file keeps its folder),
  // each case's lines read from where the one before ended.
  TempDir dir;
  {
    const LogCapture quiet;
    orvanta::open_log_file(dir.path());
  }
  std::size_t file_lines_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    if (c.lines.empty()) {
      orvanta::log("UPLOAD", c.message);
      orvanta::report_error(c.message);
    } else {
      orvanta::log_with_lines("UPLOAD", c.message, c.lines);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(split_lines(out), c.written);
    std::vector<std::string> in_file = c.written;
    if (c.lines.empty()) {
      const std::string error_line = "Orvanta: " + c.written[0].substr(std::string("[UPLOAD] ").size());
      EXPECT_EQ(err, error_line + "\n");
      in_file.push_back(error_line);
    }
    auto file_lines = split_lines(log_file_text(dir.path()));
    file_lines.erase(file_lines.begin(), file_lines.begin() + static_cast<std::ptrdiff_t>(file_lines_before));
    file_lines_before += file_lines.size();
    ASSERT_EQ(file_lines.size(), in_file.size()) << log_file_text(dir.path());
    for (std::size_t i = 0; i < file_lines.size(); ++i) {
      // Only an event's own line has a time stamp; a continuation line opens with a blank.
      EXPECT_EQ(std::regex_search(file_lines[i], STAMP), in_file[i][0] != ' ') << file_lines[i];
      EXPECT_EQ(without_stamp(file_lines[i]), in_file[i]);
    }
  }
}
