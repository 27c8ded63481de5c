// The Win32 platform layer against real child processes: the helper programs
// in helpers/ stand in for the encoder and for the agent.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform.h"
#include "settings.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using orvanta_test::TempDir;
using orvanta_test::wait_until;

fs::path helper(const std::string& name) {
  return orvanta_test::test_programs_dir() / "helpers" / platform::program_file_name(name);
}

// A folder and a program name that the ANSI code page and a bare command line
// would both get wrong.
fs::path copy_helper_to_awkward_place(const TempDir& dir, const std::string& name) {
  // The escapes spell UTF-8 bytes, U+00FC and U+2713 here, so the name reaches utf8_to_path the
  // same whatever character set the compiler assumes for the source.
  const fs::path folder = dir.path() / platform::utf8_to_path("folder with blanks \xC3\xBC \xE2\x9C\x93");
  fs::create_directories(folder);
  const fs::path copy = folder / platform::utf8_to_path(name + " copy \xC3\xA9.exe");
  fs::copy_file(helper(name), copy);
  return copy;
}

// Takes NUL as a terminator, not a separator: "a\0\0" gives {"a", ""}, so empty arguments survive,
// while text after the last NUL is dropped and empty input gives no parts.
std::vector<std::string> split_at_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  return parts;
}

// Sets an environment variable for one test and puts the old value back.
class ScopedVariable {
 public:
  // Only the pointer to the name is kept, so the name must outlive this object; the callers pass
  // literals.
  ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
    // With no buffer the call returns the size including the terminating NUL, or 0 when the
    // variable isn't set. In the latter case old_ stays empty.
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size > 0) {
      std::wstring old(size, L'\0');
      // The second call returns the length without the NUL, so the resize trims it: for "abc" the
      // size is 4 and the final length 3.
      old.resize(GetEnvironmentVariableW(name, old.data(), size));
      old_ = old;
    }
    SetEnvironmentVariableW(name, value.c_str());
  }
  // A null value removes the variable, which restores the state of one that was not set before.
  ~ScopedVariable() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

// Terminates a started process whatever the test's outcome.
class StartedProcess {
 public:
  explicit StartedProcess(platform::Process started) : process(std::move(started)) {}
  ~StartedProcess() {
    // Termination only begins when the call returns, so the wait lets the process really end
    // before a TempDir declared earlier tries to delete its program file. When terminate_process
    // reports false, as for a process that has already ended or was moved out, there is nothing to
    // wait for.
    if (platform::terminate_process(process)) WaitForSingleObject(process.native_handle(), 10000);
  }
  platform::Process process;
};

// The system refuses a handle value that is not open in this process. Values are reused, so the
// answer tells something only while no new handle has been made since the closing.
bool is_open(HANDLE handle) {
  DWORD flags = 0;
  return GetHandleInformation(handle, &flags) != 0;
}

TEST(OwnedHandle, ClosesWhatItHoldsWhenItEndsOrTakesAnotherAndNothingOnceMovedFrom) {
  const HANDLE first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const HANDLE second = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  {
    platform::OwnedHandle owner(first);
    platform::OwnedHandle moved_to(std::move(owner));
    EXPECT_FALSE(owner);
    EXPECT_EQ(moved_to.get(), first);
    { const platform::OwnedHandle ends(std::move(owner)); }
    EXPECT_TRUE(is_open(first)) << "the moved-from owner closed the handle";

    // The temporary owner gives up the second handle and then ends, so this one line checks both
    // that the old handle is closed and that the new one is not closed with the temporary.
    moved_to = platform::OwnedHandle(second);
    EXPECT_FALSE(is_open(first)) << "an owner given another handle kept the first open";
    EXPECT_TRUE(is_open(second));
  }
  EXPECT_FALSE(is_open(second)) << "the owner ended and left its handle open";
  EXPECT_FALSE(platform::OwnedHandle(INVALID_HANDLE_VALUE)) << "INVALID_HANDLE_VALUE is no handle";
}

TEST(WindowsRunner, AwkwardArgumentsArriveExactlyAsPassed) {
  // Windows hands a child one command line, which the child splits again, so quoting decides what
  // arrives. An empty argument vanishes unless quoted. "C:\Program Files\clips\" needs quotes for
  // its blank, and then its last backslash must be doubled or it would escape the closing quote;
  // backslashes not followed by a quote must stay single.
  const std::vector<std::string> arguments = {
      "plain",
      "",
      "two words",
      "tab\there",
      "line\nbreak",
      "quote\"inside",
      "\"",
      "\"\"",
      "\"quoted at both ends\"",
      "trailing backslash\\",
      "trailing backslashes\\\\",
      "C:\\Program Files\\clips\\",
      "back\\\\\"slashes before a quote",
      "\\\\server\\share\\clip.mp4",
      "no\\special\\case",
      " leading and trailing blanks ",
      "caf\xC3\xA9 \xC3\xBC\xC3\xB1\xC3\xAF",
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
      "outside the BMP \xF0\x9F\x8E\xA5",
      "%PATH% & echo | more > out ^ !x!",
      "-movflags",
      "+faststart",
  };
  TempDir dir;
  const fs::path program = copy_helper_to_awkward_place(dir, "args_helper");

  // The first word picks the helper's mode and is not part of what it is expected to send back.
  std::vector<std::string> command = {"echo"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const platform::RunResult result = platform::run_program(program, command);

  ASSERT_TRUE(result.started) << result.error;
  EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
  EXPECT_EQ(split_at_nul(result.stdout_text), arguments);
}

TEST(WindowsRunner, FailingChildGivesItsStatusAndAllOfItsErrorOutput) {
  const platform::RunResult result = platform::run_program(helper("args_helper"), {"fail", "20"});

  ASSERT_TRUE(result.started) << result.error;
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.stdout_text, "");
  std::string expected;
  // The runner must pass the bytes on unchanged, so the carriage returns are expected too.
  for (int line = 1; line <= 20; ++line) expected += "error line " + std::to_string(line) + "\r\n";
  EXPECT_EQ(result.stderr_text, expected);
}

TEST(WindowsRunner, BelowNormalPriorityStartsTheChildInThatClass) {
  const struct {
    bool below_normal_priority;
    DWORD priority_class;
  } cases[] = {
      {false, NORMAL_PRIORITY_CLASS},
      {true, BELOW_NORMAL_PRIORITY_CLASS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.below_normal_priority ? "below normal" : "normal");
    // Without a priority flag Windows starts a child in the normal class, except when the parent
    // itself is idle or below normal; the first case therefore also depends on how the test
    // program was started.
    const platform::RunResult result =
        platform::run_program(helper("args_helper"), {"priority"}, {.below_normal_priority = c.below_normal_priority});
    ASSERT_TRUE(result.started) << result.error;
    // The helper's answer is compared as a decimal number: 32 for normal and 16384 for below
    // normal.
    EXPECT_EQ(result.stdout_text, std::to_string(c.priority_class));
  }
}

TEST(WindowsRunner, ChildFillingBothPipesDoesNotStall) {
  // 4 MiB on either stream is far more than a pipe buffers. A runner that read one pipe to its end
  // before touching the other would wait forever, with the child blocked writing to the unread
  // one.
  const std::size_t size = 4 * 1024 * 1024;
  const platform::RunResult result = platform::run_program(helper("args_helper"), {"flood", std::to_string(size)});

  ASSERT_TRUE(result.started) << result.error;
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.stdout_text.size(), size);
  EXPECT_EQ(result.stderr_text.size(), size);
}

// Both ways of starting a program report a failure as the system's own
// description, with the program named, never as an exit status.
TEST(WindowsStart, UnstartableProgramIsAnErrorWithTheSystemsText) {
  TempDir dir;
  const fs::path not_a_program = dir.path() / "not a program.exe";
  orvanta_test::write_file(not_a_program, "plain text, no program");
  const struct {
    fs::path program;
    DWORD code;
  } cases[] = {
      {dir.path() / platform::utf8_to_path("missing \xC3\xBC.exe"), ERROR_FILE_NOT_FOUND},
      {dir.path() / "missing folder" / "ffmpeg.exe", ERROR_PATH_NOT_FOUND},
      {not_a_program, ERROR_BAD_EXE_FORMAT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::path_to_utf8(c.program));
    // For the missing file this is "[WinError 2] ", as ERROR_FILE_NOT_FOUND is 2.
    const std::string code = "[WinError " + std::to_string(c.code) + "] ";
    const std::string named = ": '" + platform::path_to_utf8(c.program) + "'";

    const platform::RunResult run = platform::run_program(c.program, {"-y"});
    EXPECT_FALSE(run.started);
    EXPECT_EQ(run.exit_status, -1);
    // run_program may put words before the code, so it is looked for anywhere; start_detached
    // below must begin with it.
    EXPECT_NE(run.error.find(code), std::string::npos) << run.error;
    EXPECT_NE(run.error.find(named), std::string::npos) << run.error;

    const platform::StartResult start = platform::start_detached(c.program, dir.path());
    EXPECT_FALSE(start.started);
    EXPECT_EQ(start.process.native_handle(), nullptr);
    EXPECT_EQ(start.error.rfind(code, 0), 0u) << start.error;
    // An error made only of the code and the quoted name would be exactly this long, so anything
    // longer has further text in it.
    EXPECT_GT(start.error.size(), code.size() + named.size()) << "no text from the system: " << start.error;
    EXPECT_NE(start.error.find(named), std::string::npos) << start.error;
  }
}

TEST(WindowsStart, DetachedProgramRunsInItsFolderUntilTerminatedAndIsForgotten) {
  TempDir dir;
  const fs::path program = copy_helper_to_awkward_place(dir, "idle_helper");
  const fs::path folder = program.parent_path();

  // An inheritable pipe of the caller's: were it inherited, its read end
  // would not see the end of the pipe after the caller closed its write end.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE pipe_read = nullptr, pipe_write = nullptr;
  ASSERT_TRUE(CreatePipe(&pipe_read, &pipe_write, &inheritable, 0));

  platform::StartResult start = platform::start_detached(program, folder);
  ASSERT_TRUE(start.started) << start.error;
  // The guard takes the process over before the next assertion can leave the test, so the child is
  // ended even on a failure.
  StartedProcess agent(std::move(start.process));
  ASSERT_NE(agent.process.native_handle(), nullptr);
  EXPECT_EQ(agent.process.id(), static_cast<std::int64_t>(GetProcessId(agent.process.native_handle())));

  // The whole report: under load, wine has been seen to show the renamed file
  // before its content can be read.
  std::string report;
  // "console\n" ends both possible answers, "console" and "no console", so the wait ends with
  // either and the check below tells them apart.
  ASSERT_TRUE(wait_until([&] {
    report = fs::exists(folder / "started.txt") ? orvanta_test::read_file(folder / "started.txt") : "";
    return report.find("console\n") != std::string::npos;
  }));
  const std::string reported_folder = report.substr(0, report.find('\n'));
  // Compares the folders themselves, not their spelling, which may differ in case or short names.
  EXPECT_TRUE(fs::equivalent(platform::utf8_to_path(reported_folder), folder)) << report;
  EXPECT_NE(report.find("\nno console\n"), std::string::npos) << report;

  CloseHandle(pipe_write);
  DWORD available = 0;
  // Peeking fails with a broken pipe only when no write handle is left anywhere. A copy held by
  // the child would make it succeed with 0 bytes, which is proof only while the child lives, as
  // checked next.
  EXPECT_FALSE(PeekNamedPipe(pipe_read, nullptr, 0, nullptr, &available, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  CloseHandle(pipe_read);

  EXPECT_TRUE(platform::process_running(agent.process));
  EXPECT_TRUE(platform::terminate_process(agent.process));
  // The process may still count as running for a moment after the call, hence the polling.
  EXPECT_TRUE(wait_until([&] { return !platform::process_running(agent.process); }));
  EXPECT_FALSE(platform::terminate_process(agent.process));

  // Forgotten: the owner it was moved out of stands for none, and the one
  // that ends gives up the handle.
  const HANDLE handle = agent.process.native_handle();
  { const platform::Process forgotten(std::move(agent.process)); }
  // The value was saved before the move, since the member no longer holds it afterwards.
  EXPECT_FALSE(is_open(handle));
  EXPECT_EQ(agent.process.native_handle(), nullptr);
  EXPECT_EQ(agent.process.id(), 0);
  EXPECT_FALSE(platform::process_running(agent.process));
}

TEST(WindowsSearchPath, FindsCommandsAsTheShellDoesWithPathext) {
  TempDir dir;
  const fs::path tools = dir.path() / "tools";
  // A semicolon separates PATH entries, so this folder is found only if the quotes around its
  // entry are honoured.
  const fs::path quoted = dir.path() / "folder;with semicolon";
  for (const auto& folder : {tools, quoted}) fs::create_directories(folder);
  for (const auto& file :
       {tools / "tool.exe", tools / "both.com", tools / "both.exe", tools / "notes.txt", quoted / "other.cmd"}) {
    orvanta_test::write_file(file, "");
  }
  // The search has to get past a folder that doesn't exist and an empty entry before it reaches
  // the tools.
  const ScopedVariable path(
      L"PATH", (dir.path() / "missing").native() + L";;" + tools.native() + L";\"" + quoted.native() + L"\"");
  const ScopedVariable pathext(L"PATHEXT", L".COM;.EXE;.CMD");

  // "both" gives the .com file because .COM comes first in PATHEXT, and a full path without
  // extension is completed the same way. notes.txt exists, yet isn't found even by its full name,
  // as .TXT is not in PATHEXT.
  const struct {
    std::string name;
    std::optional<fs::path> found;
  } cases[] = {
      {"tool", tools / "tool.exe"},
      {"TOOL.EXE", tools / "tool.exe"},
      {"both", tools / "both.com"},
      {"other", quoted / "other.cmd"},
      {platform::path_to_utf8(tools / "tool"), tools / "tool.exe"},
      {"notes", std::nullopt},
      {"notes.txt", std::nullopt},
      {"missing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = platform::find_on_search_path(c.name);
    // Stops the test on a mismatch, so the expected path can be dereferenced below whenever one
    // was found.
    ASSERT_EQ(found.has_value(), c.found.has_value());
    if (found) {
      EXPECT_TRUE(found->is_absolute());
      EXPECT_TRUE(fs::equivalent(*found, *c.found)) << platform::path_to_utf8(*found);
    }
  }
}

TEST(WindowsPlace, ProgramStartedThroughALinkKnowsItsRealFile) {
  TempDir dir;
  const fs::path program = copy_helper_to_awkward_place(dir, "args_helper");
  const fs::path link = dir.path() / "link to the helper.exe";
  // Windows lets an account without the privilege make links only in
  // developer mode; wine reports success but makes none.
  const bool made = CreateSymbolicLinkW(link.c_str(), program.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  // This reads the attributes of the link and not of its target, so the reparse flag shows whether
  // a link was really made.
  const DWORD attributes = GetFileAttributesW(link.c_str());
  if (!made || attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    GTEST_SKIP() << "no file links can be made here";
  }

  const platform::RunResult result = platform::run_program(link, {"where"});
  ASSERT_TRUE(result.started) << result.error;
  // Compared as text, so the link's path fails here although it leads to the same file.
  EXPECT_EQ(result.stdout_text, platform::path_to_utf8(program));
}

TEST(WindowsPlace, BaseFolderIsTheFolderOfTheRunningProgram) {
  const fs::path base = orvanta::get_base_dir();
  EXPECT_TRUE(base.is_absolute());
  EXPECT_NE(base.native().rfind(LR"(\\?\)", 0), 0u) << platform::path_to_utf8(base);
  EXPECT_TRUE(fs::equivalent(base, orvanta_test::test_programs_dir())) << platform::path_to_utf8(base);
  EXPECT_TRUE(fs::exists(base / platform::program_file_name("test_windows")));
  EXPECT_FALSE(platform::computer_name().empty());
}

}  // namespace
