// The tools and the upload receiver on Windows with folders whose names hold
// letters of two other code pages (German and Russian): each takes the
// folder from its UTF-16 command line and names it right in what it says;
// each prints its usage for /?, -h and --help; and orvanta_check's report
// reads right in a console, in one of its own (started as by a double click,
// where it then waits for a key) and in one it shares, whose code page it
// puts back.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform.h"
#include "test_support.h"
#include "windows_programs.h"

namespace {

namespace fs = std::filesystem;
using namespace orvanta_test;

const std::string FOLDER_NAME =
    "Orvanta Pr\xC3\xBC"
    "fung \xD0\xA2\xD0\xB5\xD1\x81\xD1\x82";

fs::path tool(const char* name) { return program_dir() / platform::program_file_name(name); }

std::string utf8(const fs::path& path) { return platform::path_to_utf8(path); }

// An agent's folder with that name: its settings (no camera wine has, an
// address where nothing listens) and an empty clips folder.
fs::path agent_folder(const TempDir& dir) {
  const fs::path folder = dir.path() / platform::utf8_to_path(FOLDER_NAME);
  fs::create_directories(folder / "clips");
  write_file(folder / "config.json",
             "{\r\n  \"pc_id\": \"wine_pc\",\r\n  \"upload_url\": \"https://127.0.0.1:9/api/upload.php\",\r\n"
             "  \"api_key\": \"key\",\r\n  \"transcode_for_browser\": false\r\n}");
  return folder;
}

// A console of this process's own, and handles to its screen and its input
// that stay usable after this process has let go of the console again.
struct Console {
  HANDLE screen = INVALID_HANDLE_VALUE;
  HANDLE input = INVALID_HANDLE_VALUE;
  Console() {
    FreeConsole();
    if (!AllocConsole()) return;
    screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
    input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, 0, nullptr);
  }
  ~Console() {
    if (screen != INVALID_HANDLE_VALUE) CloseHandle(screen);
    if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
    FreeConsole();
  }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // The text on the screen, its lines as the program wrote them: a line
  // longer than the console is wide goes on in the next row, and a row ends
  // in blanks where its line ended.
  std::wstring text() const {
    std::wstring text = L"\n";
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(screen, &info)) return text;
    for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
      std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
      DWORD read = 0;
      ReadConsoleOutputCharacterW(screen, row.data(), info.dwSize.X, COORD{0, y}, &read);
      const bool wrapped = !row.empty() && row.back() != L' ';
      row.resize(row.find_last_not_of(L' ') + 1);
      text += row;
      if (!wrapped) text += L'\n';
    }
    return text;
  }

  // Whether the screen shows `line` whole, as a line of its own.
  bool shows(const std::wstring& line) const { return text().find(L"\n" + line + L"\n") != std::wstring::npos; }

  void press_a_key() const {
    INPUT_RECORD key[2]{};
    for (INPUT_RECORD& record : key) {
      record.EventType = KEY_EVENT;
      record.Event.KeyEvent.wRepeatCount = 1;
      record.Event.KeyEvent.wVirtualKeyCode = VK_RETURN;
      record.Event.KeyEvent.uChar.UnicodeChar = L'\r';
    }
    key[0].Event.KeyEvent.bKeyDown = TRUE;
    DWORD written = 0;
    EXPECT_TRUE(WriteConsoleInputW(input, key, 2, &written));
  }
};

// Starts orvanta_check.exe on `folder` in this process's console, held
// until `go` runs, which it then does.
template <typename BeforeItRuns>
ProcessGuard start_check(const fs::path& folder, BeforeItRuns go) {
  std::wstring command_line = L"\"" + tool("orvanta_check").native() + L"\" \"" + folder.native() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                      &startup, &child)) {
    ADD_FAILURE() << "cannot start orvanta_check: " << GetLastError();
    return ProcessGuard();
  }
  go();
  ResumeThread(child.hThread);
  CloseHandle(child.hThread);
  return ProcessGuard(child.hProcess);
}

}  // namespace

TEST(WindowsTools, EachTakesAFolderNamedOutsideTheCodePageAndNamesItRight) {
  TempDir dir;
  const fs::path folder = agent_folder(dir);
  // One second of a grey picture, the replay's video, in the same folder,
  // made by the package's ffmpeg.exe from raw frames (it reads no other
  // source of pictures).
  const fs::path frames = dir.path() / "frames.yuv";
  write_file(frames, std::string(160 * 120 * 3 / 2 * 10, '\x80'));
  const fs::path video = folder / platform::utf8_to_path("\xD0\xA2\xD0\xB5\xD1\x81\xD1\x82.mp4");
  const auto ffmpeg = platform::find_on_search_path("ffmpeg");
  ASSERT_TRUE(ffmpeg) << "ffmpeg.exe is not on the program search path";
  const platform::RunResult made =
      platform::run_program(*ffmpeg, {"-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p",
                                      "-s", "160x120", "-r", "10", "-i", utf8(frames), "-c:v", "libx264", utf8(video)});
  ASSERT_TRUE(made.started && made.exit_status == 0) << made.error << made.stderr_text;

  struct Case {
    const char* tool;
    std::vector<std::string> arguments;
    long long status;
    std::string said;  // a line of its standard output, or of its error output
    fs::path made;     // what it makes, or empty
  };
  const fs::path config = folder / "config.json";
  const fs::path storage = folder / platform::utf8_to_path("\xD0\xA2\xD0\xB5\xD1\x81\xD1\x82 storage");
  const fs::path no_cert = folder / "no cert.pem";
  const fs::path no_key = folder / "no key.pem";
  const Case cases[] = {
      {"orvanta_check", {utf8(folder)}, 1, "Checking " + utf8(config) + "\r\n", {}},
      {"orvanta_resend", {utf8(folder)}, 0, "0 sent, 0 refused, 0 not a whole file\r\n", {}},
      {"orvanta_replay", {utf8(video), utf8(folder)}, 0, "[Orvanta] Loaded config from " + utf8(config) + "\r\n", {}},
      // It makes its storage folder, then refuses certificates that are not there.
      {"orvanta_upload_receiver",
       {"--key", "k", "--storage", utf8(storage), "--cert", utf8(no_cert), "--cert-key", utf8(no_key)},
       1,
       "Cannot use the certificate " + utf8(no_cert) + " with the key " + utf8(no_key) + "\r\n",
       storage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    const platform::RunResult ran = platform::run_program(tool(c.tool), c.arguments);
    ASSERT_TRUE(ran.started) << ran.error;
    EXPECT_EQ(ran.exit_status, c.status) << ran.stdout_text << ran.stderr_text;
    EXPECT_NE((ran.stdout_text + ran.stderr_text).find(c.said), std::string::npos)
        << c.said << "not in:\n"
        << ran.stdout_text << ran.stderr_text;
    if (!c.made.empty()) {
      EXPECT_TRUE(fs::is_directory(c.made));
    }
  }
}

// The package puts ffmpeg.exe beside the tools: run on a folder of its own
// (a trial of min_motion_area, a check of a set-up), a tool finds it there,
// ahead of the program search path, and transcodes as the agent would.
TEST(WindowsTools, ToolsOnAFolderOfTheirOwnFindTheEncoderBesideThemselves) {
  TempDir dir;
  const fs::path folder = agent_folder(dir);
  write_file(folder / "config.json",
             "{\r\n  \"pc_id\": \"wine_pc\",\r\n  \"upload_url\": \"https://127.0.0.1:9/api/upload.php\",\r\n"
             "  \"api_key\": \"key\"\r\n}");
  const std::string beside = utf8(program_dir() / "ffmpeg.exe");
  ASSERT_TRUE(fs::exists(program_dir() / "ffmpeg.exe"));
  const platform::RunResult check = platform::run_program(tool("orvanta_check"), {utf8(folder)});
  ASSERT_TRUE(check.started) << check.error;
  EXPECT_NE(check.stdout_text.find("\r\nEncoder: " + beside + "\r\n"), std::string::npos) << check.stdout_text;
  const platform::RunResult replay =
      platform::run_program(tool("orvanta_replay"), {utf8(dir.path() / "no video.mp4"), utf8(folder)});
  ASSERT_TRUE(replay.started) << replay.error;
  EXPECT_NE(replay.stdout_text.find("[FFMPEG] Using ffmpeg at: " + beside + "\r\n"), std::string::npos)
      << replay.stdout_text;
}

TEST(WindowsTools, EachPrintsItsUsageWhenAskedForHelp) {
  for (const char* name : {"orvanta_check", "orvanta_replay", "orvanta_resend", "orvanta_upload_receiver"}) {
    for (const char* asks : {"/?", "-h", "--help"}) {
      SCOPED_TRACE(std::string(name) + " " + asks);
      const platform::RunResult ran = platform::run_program(tool(name), {asks});
      ASSERT_TRUE(ran.started) << ran.error;
      EXPECT_EQ(ran.exit_status, 0);
      EXPECT_EQ(ran.stdout_text.rfind("Usage: " + std::string(name), 0), 0u) << ran.stdout_text;
    }
  }
}

TEST(WindowsTools, CheckReportsInUtf8ToAConsoleAndWaitsForAKeyInAWindowOfItsOwn) {
  TempDir dir;
  const fs::path folder = agent_folder(dir);
  const std::wstring checking = L"Checking " + (folder / "config.json").native();
  const std::wstring prompt = L"Press a key to close this window.";

  // In a console it shares, as from a command prompt: no wait, and the
  // console's code page is back as it was.
  {
    Console console;
    ASSERT_NE(console.screen, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetConsoleOutputCP(850));
    ProcessGuard shared = start_check(folder, [] {});
    ASSERT_TRUE(shared.handle);
    EXPECT_EQ(shared.wait_for_exit(), 1);
    EXPECT_TRUE(console.shows(checking)) << platform::path_to_utf8(fs::path(console.text()));
    EXPECT_FALSE(console.shows(prompt));
    EXPECT_EQ(GetConsoleOutputCP(), 850u);
  }

  // In a console window of its own, as a double click starts it: this
  // process lets go of the console before the check runs, and watches it
  // through its handles.
  Console console;
  ASSERT_NE(console.screen, INVALID_HANDLE_VALUE);
  ProcessGuard own = start_check(folder, [] { FreeConsole(); });
  ASSERT_TRUE(own.handle);
  EXPECT_TRUE(wait_until([&] { return console.shows(prompt); }, PROGRAM_WAIT))
      << "it did not wait for a key; its console read:\n"
      << platform::path_to_utf8(fs::path(console.text()));
  EXPECT_TRUE(console.shows(checking));
  EXPECT_TRUE(own.running()) << "it did not wait for the key";
  console.press_a_key();
  EXPECT_EQ(own.wait_for_exit(), 1) << "a key did not end it";
}
