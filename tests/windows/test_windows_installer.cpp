// The Windows installer (OrvantaSetup-{version}.exe, which
// scripts/windows-package.sh builds before the Windows tests run) as a
// deployment tool runs it: silently, for the user running the tests, into
// %LOCALAPPDATA%\Programs\Orvanta. Each test starts from and leaves no
// installation; the tests share that folder and the user's registry, so they
// run one at a time.
#include <windows.h>
#include <aclapi.h>
#include <objbase.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "settings.h"
#include "orvanta_version.h"
#include "platform.h"
#include "test_support.h"
#include "windows_programs.h"

namespace {

namespace fs = std::filesystem;
using namespace orvanta_test;

const wchar_t UNINSTALL_KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Orvanta";
const wchar_t RUN_KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// The installed program files, as the package has them.
const char* const PROGRAM_FILES[] = {"orvanta_tray.exe",   "orvanta_agent.exe",          "orvanta_check.exe",
                                     "orvanta_replay.exe", "orvanta_resend.exe",         "orvanta_upload_receiver.exe",
                                     "ffmpeg.exe",         "ffmpeg-COPYING.GPLv2.txt",   "README.txt",
                                     "LICENSE.txt",        "licenses\\curl-COPYING.txt", "uninstall.exe"};

fs::path known_folder(const KNOWNFOLDERID& id) {
  wchar_t* path = nullptr;
  if (SHGetKnownFolderPath(id, 0, nullptr, &path) != S_OK) return {};
  fs::path folder(path);
  CoTaskMemFree(path);
  return folder;
}

fs::path install_dir() { return known_folder(FOLDERID_LocalAppData) / "Programs" / "Orvanta"; }
fs::path start_menu_entry() { return known_folder(FOLDERID_Programs) / "Orvanta.lnk"; }
fs::path installer() { return program_dir().parent_path() / ("OrvantaSetup-" + std::string(ORVANTA_VERSION) + ".exe"); }

std::wstring wide(const std::string& text) { return platform::utf8_to_path(text).native(); }
std::string wide_to_utf8(const std::wstring& text) { return platform::path_to_utf8(fs::path(text)); }

// How a program ended: its status, and what it wrote to its standard error.
struct Outcome {
  long status = -1;
  std::string errors;
};

// Runs `program` with `arguments` as a command line of its own (no job, so
// that what it starts outlives it), in `working_dir` (the test's own when
// empty), and waits for it.
Outcome run_for_outcome(const fs::path& program, const std::wstring& arguments, const fs::path& working_dir = {},
                        DWORD* pid = nullptr) {
  TempDir dir;
  const fs::path errors = dir.path() / "errors.txt";
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  HANDLE errors_file = CreateFileW(errors.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  std::wstring command_line = L"\"" + program.native() + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdError = errors_file;
  PROCESS_INFORMATION child{};
  const bool started = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      working_dir.empty() ? nullptr : working_dir.c_str(), &startup, &child);
  CloseHandle(errors_file);
  if (!started) {
    ADD_FAILURE() << "cannot start " << platform::path_to_utf8(program) << ": " << GetLastError();
    return {};
  }
  CloseHandle(child.hThread);
  ProcessGuard guard(child.hProcess);
  if (pid) *pid = child.dwProcessId;
  Outcome outcome;
  outcome.status = guard.wait_for_exit();
  outcome.errors = read_file(errors);
  return outcome;
}

long run(const fs::path& program, const std::wstring& arguments, DWORD* pid = nullptr) {
  return run_for_outcome(program, arguments, {}, pid).status;
}

// The uninstaller copies itself to the temporary folder and works from there,
// so that it can delete itself: it is done when that copy is, and its status
// is the copy's.
long uninstall(const std::wstring& arguments, const fs::path& folder = install_dir()) {
  DWORD pid = 0;
  long status = run(folder / "uninstall.exe", arguments, &pid);
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  std::vector<ProcessGuard> copies;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == pid) copies.push_back(open_process(entry.th32ProcessID));
  }
  CloseHandle(snapshot);
  for (const ProcessGuard& copy : copies) status = copy.wait_for_exit();
  return status;
}

std::optional<std::wstring> registry_text(const wchar_t* key, const wchar_t* name) {
  wchar_t value[2048];
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(value);
}

std::optional<DWORD> registry_number(const wchar_t* key, const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

// Whether any text value under `key`, at any depth, holds `needle`.
bool registry_holds(HKEY key, const std::wstring& needle) {
  for (DWORD index = 0;; ++index) {
    wchar_t name[16384];
    DWORD name_size = 16384;
    std::vector<BYTE> data(65536);
    DWORD data_size = static_cast<DWORD>(data.size());
    DWORD type = 0;
    const LONG read = RegEnumValueW(key, index, name, &name_size, nullptr, &type, data.data(), &data_size);
    if (read == ERROR_NO_MORE_ITEMS) break;
    if (read != ERROR_SUCCESS) continue;
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
      const std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), data_size / sizeof(wchar_t));
      if (text.find(needle) != std::wstring::npos) return true;
    }
  }
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    DWORD name_size = 256;
    const LONG read = RegEnumKeyExW(key, index, name, &name_size, nullptr, nullptr, nullptr, nullptr);
    if (read == ERROR_NO_MORE_ITEMS) break;
    if (read != ERROR_SUCCESS) continue;
    HKEY child = nullptr;
    if (RegOpenKeyExW(key, name, 0, KEY_READ, &child) != ERROR_SUCCESS) continue;
    const bool held = registry_holds(child, needle);
    RegCloseKey(child);
    if (held) return true;
  }
  return false;
}

// Where the Start menu entry leads.
fs::path shortcut_target(const fs::path& shortcut) {
  fs::path target;
  IShellLinkW* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link)))) {
    return target;
  }
  IPersistFile* file = nullptr;
  if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
    wchar_t path[MAX_PATH] = L"";
    if (SUCCEEDED(file->Load(shortcut.c_str(), STGM_READ)) && SUCCEEDED(link->GetPath(path, MAX_PATH, nullptr, 0))) {
      target = path;
    }
    file->Release();
  }
  link->Release();
  return target;
}

// Whether only the current user may open `file`: one entry in its access
// list, for the user's own account, and nothing inherited from its folder.
bool only_the_user_may_open(const fs::path& file) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr,
                            &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  bool only_user = acl && acl->AceCount == 1 && (control & SE_DACL_PROTECTED);
  if (only_user) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    BYTE user[256];
    DWORD size = sizeof user;
    only_user = GetAce(acl, 0, reinterpret_cast<void**>(&ace)) && ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
                GetTokenInformation(token, TokenUser, user, size, &size) &&
                EqualSid(&ace->SidStart, reinterpret_cast<TOKEN_USER*>(user)->User.Sid);
    CloseHandle(token);
  }
  LocalFree(descriptor);
  return only_user;
}

// config.json as the agent writes it at its first start, with `replaced`
// lines (a setting's default line, and the line in its place) swapped in.
std::string agent_settings_with(const std::vector<std::pair<std::string, std::string>>& replaced) {
  TempDir dir;
  LogCapture quiet;
  orvanta::load_config(dir.path());
  std::string text = read_file(dir.path() / orvanta::CONFIG_FILENAME);
  for (const auto& [from, to] : replaced) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  return text;
}

// The installed config.json, read.
orvanta::Json installed_settings() {
  return orvanta::Json::parse(read_file(install_dir() / "config.json"), nullptr, false);
}

// `text` with each `{name}` of `names` in it replaced.
std::wstring with_names(std::wstring text, const std::vector<std::pair<std::wstring, std::wstring>>& names) {
  for (const auto& [name, value] : names) {
    for (std::size_t at; (at = text.find(name)) != std::wstring::npos;) text.replace(at, name.size(), value);
  }
  return text;
}

// The whole text of a window or control of another process, asked of it
// (GetWindowText would give only the text it was made with).
std::wstring whole_text(HWND window) {
  std::wstring text(static_cast<std::size_t>(SendMessageW(window, WM_GETTEXTLENGTH, 0, 0)) + 1, L'\0');
  text.resize(
      static_cast<std::size_t>(SendMessageW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()))));
  return text;
}

// The visible top-level window of class `window_class` that process `pid` shows; null when none.
HWND window_of_process(DWORD pid, const wchar_t* window_class) {
  for (HWND window = nullptr; (window = FindWindowExW(nullptr, window, window_class, nullptr));) {
    if (pid_of(window) == pid && IsWindowVisible(window)) return window;
  }
  return nullptr;
}

// The visible controls of class `control_class` somewhere within `window`, in their order.
std::vector<HWND> controls_of(HWND window, const wchar_t* control_class) {
  struct Search {
    const wchar_t* control_class;
    std::vector<HWND> found;
  } search{control_class, {}};
  EnumChildWindows(
      window,
      [](HWND control, LPARAM address) {
        auto* search = reinterpret_cast<Search*>(address);
        wchar_t name[64] = L"";
        GetClassNameW(control, name, 64);
        if (_wcsicmp(name, search->control_class) == 0 && IsWindowVisible(control)) search->found.push_back(control);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND installed_window(const wchar_t* window_class, const char* program) {
  return window_of(window_class, install_dir() / program, false);
}

class WindowsInstaller : public testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ASSERT_TRUE(fs::exists(installer())) << platform::path_to_utf8(installer())
                                         << " is missing: scripts/windows-package.sh builds it";
    remove_installation();
  }
  void TearDown() override {
    remove_installation();
    CoUninitialize();
  }

  // Whatever an earlier run left, here or where Settings > Apps says:
  // uninstalled with everything, then gone.
  static void remove_installation() {
    std::vector<fs::path> folders{install_dir()};
    if (const auto named = registry_text(UNINSTALL_KEY, L"InstallLocation")) folders.emplace_back(*named);
    for (const fs::path& folder : folders) {
      if (fs::exists(folder / "uninstall.exe")) uninstall(L"/S /PURGE", folder);
    }
    std::error_code ignored;
    fs::remove_all(install_dir(), ignored);
  }

  static void expect_running() {
    HWND tray_window = nullptr;
    EXPECT_TRUE(wait_until([&] { return (tray_window = installed_window(L"OrvantaTrayWindow", "orvanta_tray.exe")); },
                           PROGRAM_WAIT))
        << "the installed tray does not run";
    EXPECT_TRUE(
        wait_until([] { return installed_window(L"OrvantaMonitoringWindow", "orvanta_agent.exe"); }, PROGRAM_WAIT))
        << "the installed tray did not start the agent";
  }
};

}  // namespace

TEST_F(WindowsInstaller, SilentInstallWithSettingsPutsOrvantaInPlaceAndStartsIt) {
  // A value with a blank goes in quotes, as in any Windows command line.
  ASSERT_EQ(run(installer(),
                L"/S /UPLOAD_URL=https://upload.test/api/upload.php /API_KEY=\"K\u00e9y unique-4711\" "
                L"\"/PC_ID=Front desk \u00dc\""),
            0);

  for (const char* file : PROGRAM_FILES) EXPECT_TRUE(fs::is_regular_file(install_dir() / file)) << file;
  const fs::path config = install_dir() / "config.json";
  EXPECT_EQ(read_file(config),
            agent_settings_with({{"\"pc_id\": \"office_pc_1\"", "\"pc_id\": \"Front desk \\u00dc\""},
                                 {"\"upload_url\": \"https://upload.example/api/upload.php\"",
                                  "\"upload_url\": \"https://upload.test/api/upload.php\""},
                                 {"\"api_key\": \"SET_A_KEY\"", "\"api_key\": \"K\\u00e9y unique-4711\""}}));
  // wine keeps no access list of a file beyond its Unix permissions.
  if (!running_under_wine()) {
    EXPECT_TRUE(only_the_user_may_open(config));
  }

  const std::wstring tray = (install_dir() / "orvanta_tray.exe").native();
  EXPECT_EQ(registry_text(RUN_KEY, L"Orvanta"), L"\"" + tray + L"\"");
  EXPECT_TRUE(same_file(shortcut_target(start_menu_entry()), tray));
  EXPECT_EQ(registry_text(UNINSTALL_KEY, L"DisplayName"), L"Orvanta");
  EXPECT_EQ(registry_text(UNINSTALL_KEY, L"DisplayVersion"), wide(ORVANTA_VERSION));
  EXPECT_EQ(registry_text(UNINSTALL_KEY, L"Publisher"), L"Orvanta");
  EXPECT_EQ(registry_text(UNINSTALL_KEY, L"DisplayIcon"), tray + L",0");
  EXPECT_EQ(registry_text(UNINSTALL_KEY, L"InstallLocation"), install_dir().native());
  const std::wstring uninstaller = L"\"" + (install_dir() / "uninstall.exe").native() + L"\"";
  EXPECT_EQ(registry_text(UNINSTALL_KEY, L"UninstallString"), uninstaller);
  EXPECT_EQ(registry_text(UNINSTALL_KEY, L"QuietUninstallString"), uninstaller + L" /S");
  // In KiB, the programs at least.
  EXPECT_GT(registry_number(UNINSTALL_KEY, L"EstimatedSize").value_or(0),
            fs::file_size(install_dir() / "orvanta_agent.exe") / 1024);
  EXPECT_FALSE(registry_holds(HKEY_CURRENT_USER, L"unique-4711")) << "the API key is in the registry";
  expect_running();
}

TEST_F(WindowsInstaller, UpgradeOverARunningOrvantaReplacesTheSettingsGivenKeepsTheRestAndStartsItAgain) {
  ASSERT_EQ(run(installer(), L"/S /UPLOAD_URL=https://first.test/api/upload.php /API_KEY=first-key"), 0);
  expect_running();
  HWND old_tray = installed_window(L"OrvantaTrayWindow", "orvanta_tray.exe");
  HWND old_agent = installed_window(L"OrvantaMonitoringWindow", "orvanta_agent.exe");
  ASSERT_TRUE(old_tray && old_agent);
  ProcessGuard old_tray_process = open_process(pid_of(old_tray));
  ProcessGuard old_agent_process = open_process(pid_of(old_agent));
  // The user's own settings, and a clip that was not sent.
  write_file(install_dir() / "config.json",
             "{\r\n  \"upload_url\": \"https://mine.test/api/upload.php\",\r\n  \"api_key\": \"mine\",\r\n"
             "  \"fps\": 5\r\n}");
  write_file(install_dir() / "clips" / "office_pc_1_20260101_120000.mp4", "not sent");

  // A new key: the rest of the settings stays.
  ASSERT_EQ(run(installer(), L"/S /API_KEY=second-key"), 0);

  // Asked to exit as "Exit Orvanta" does: both ended by themselves.
  EXPECT_EQ(old_tray_process.wait_for_exit(), 0);
  EXPECT_EQ(old_agent_process.wait_for_exit(), 0);
  EXPECT_EQ(installed_settings(),
            orvanta::Json::parse(R"({"upload_url": "https://mine.test/api/upload.php", "api_key": "second-key",
                                     "fps": 5})"));
  EXPECT_EQ(read_file(install_dir() / "clips" / "office_pc_1_20260101_120000.mp4"), "not sent");
  EXPECT_NE(read_file(install_dir() / "orvanta_agent.log").find("[Orvanta] Stop requested from GUI."),
            std::string::npos);
  expect_running();
}

TEST_F(WindowsInstaller, UninstallRemovesProgramsAndEntriesAndKeepsTheUsersData) {
  ASSERT_EQ(run(installer(), L"/S /UPLOAD_URL=https://upload.test/api/upload.php /API_KEY=key"), 0);
  expect_running();
  write_file(install_dir() / "clips" / "office_pc_1_20260101_120000.mp4", "not sent");
  ProcessGuard tray = open_process(pid_of(installed_window(L"OrvantaTrayWindow", "orvanta_tray.exe")));

  ASSERT_EQ(uninstall(L"/S"), 0);

  EXPECT_EQ(tray.wait_for_exit(), 0) << "the tray was not asked to exit";
  for (const char* file : PROGRAM_FILES) EXPECT_FALSE(fs::exists(install_dir() / file)) << file;
  EXPECT_FALSE(fs::exists(install_dir() / "licenses"));
  EXPECT_FALSE(fs::exists(start_menu_entry()));
  EXPECT_FALSE(registry_text(RUN_KEY, L"Orvanta"));
  EXPECT_FALSE(registry_text(UNINSTALL_KEY, L"DisplayName"));
  for (const char* kept : {"config.json", "orvanta_agent.log", "clips\\office_pc_1_20260101_120000.mp4"}) {
    EXPECT_TRUE(fs::is_regular_file(install_dir() / kept)) << kept;
  }

  // What the uninstall kept is Orvanta's: an install into the folder again
  // takes it up as it is.
  const std::string settings = read_file(install_dir() / "config.json");
  ASSERT_EQ(run(installer(), L"/S"), 0);
  EXPECT_EQ(read_file(install_dir() / "config.json"), settings);
  expect_running();
}

TEST_F(WindowsInstaller, PurgeRemovesOrvantasFilesButNoneOfTheUsers) {
  struct Case {
    const char* what;
    bool users_files;
  };
  for (const Case& c : {Case{"with files of the user's", true}, Case{"with Orvanta's files alone", false}}) {
    SCOPED_TRACE(c.what);
    // No settings given: the agent's own first start writes its defaults.
    ASSERT_EQ(run(installer(), L"/S"), 0);
    expect_running();
    ASSERT_TRUE(wait_until([] { return fs::exists(install_dir() / "config.json"); }, PROGRAM_WAIT));
    EXPECT_EQ(read_file(install_dir() / "config.json"), agent_settings_with({}));
    // The clips the agent names so, a counter or the transcoded copy's
    // "_h264" added, in clips\ and in clips\damaged\.
    fs::create_directories(install_dir() / "clips" / "damaged");
    for (const char* clip : {"office_pc_1_20260101_120000.mp4", "office_pc_1_20260101_120000_2.mp4",
                             "Front desk_20260101_120000_h264.mp4", "damaged\\office_pc_1_20260101_120000.mp4"}) {
      write_file(install_dir() / "clips" / clip, "not sent");
    }
    write_file(install_dir() / "orvanta_agent.log.1", "an older log");
    // The user's: beside Orvanta's files, among its clips, among its programs.
    const std::vector<std::string> users_files{"clips\\damaged\\office_pc_1.mp4", "clips\\holiday.mp4",
                                               "clips\\office_pc_1_2026.mp4", "licenses\\mine.txt", "my notes.txt"};
    if (c.users_files) {
      for (const std::string& file : users_files) write_file(install_dir() / file, "mine");
    }

    ASSERT_EQ(uninstall(L"/S /PURGE"), 0);

    if (c.users_files) {
      std::vector<std::string> left;
      for (const auto& entry : fs::recursive_directory_iterator(install_dir())) {
        if (entry.is_regular_file())
          left.push_back(platform::path_to_utf8(entry.path().lexically_relative(install_dir())));
      }
      std::sort(left.begin(), left.end());
      EXPECT_EQ(left, users_files);
      fs::remove_all(install_dir());
    } else {
      EXPECT_FALSE(fs::exists(install_dir()));
    }
  }
}

TEST_F(WindowsInstaller, LongValuesArriveWhole) {
  struct Case {
    const char* what;
    std::string upload_url;
    std::string api_key;
  };
  // The installer's own strings hold 1023 characters.
  std::string two_byte_letters;
  for (int i = 0; i < 2048; ++i) two_byte_letters += "\xC3\xA9";
  const std::string url_start = "https://upload.test/api/upload.php?";
  for (const Case& c : {Case{"a key of 1500 characters", "https://upload.test/api/upload.php", std::string(1500, 'k')},
                        Case{"4096 bytes each, the key in letters of two bytes",
                             url_start + std::string(4096 - url_start.size(), 'u'), two_byte_letters}}) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = run_for_outcome(
        installer(), L"/S /UPLOAD_URL=" + wide(c.upload_url) + L" /API_KEY=" + wide(c.api_key) + L" /PC_ID=Desk 2");
    ASSERT_EQ(outcome.status, 0) << outcome.errors;
    const orvanta::Json settings = installed_settings();
    // Compared whole, but told apart by their lengths: a cut value would fill the screen.
    for (const auto& [setting, value] : {std::pair{"upload_url", c.upload_url}, std::pair{"api_key", c.api_key}}) {
      const std::string written = settings.value(setting, "");
      EXPECT_TRUE(written == value) << setting << " is " << written.size() << " bytes of " << value.size();
    }
    EXPECT_EQ(settings.value("pc_id", ""), "Desk 2");
    remove_installation();
  }
}

TEST_F(WindowsInstaller, SettingsFileIsLaidOverTheDefaultsAndTheCommandLineOverIt) {
  TempDir dir;
  const std::string long_key(3000, 'k');
  write_file(dir.path() / "settings.json", "{\"api_key\": \"" + long_key +
                                               "\", \"fps\": 5, \"pc_id\": \"From the file\", "
                                               "\"camera_url\": \"rtsp://camera.test/stream\"}");

  // A name relative to the folder the installer is started in.
  const Outcome outcome = run_for_outcome(installer(), L"/S /SETTINGS=settings.json /PC_ID=Desk", dir.path());

  ASSERT_EQ(outcome.status, 0) << outcome.errors;
  orvanta::Json expected = orvanta::default_config();
  expected["api_key"] = long_key;
  expected["fps"] = 5;
  expected["pc_id"] = "Desk";
  expected["camera_url"] = "rtsp://camera.test/stream";
  EXPECT_TRUE(installed_settings() == expected) << "the settings written are not the defaults with those given";
  expect_running();
}

TEST_F(WindowsInstaller, ValuesThatCannotArriveWholeFailTheInstallWithAMessage) {
  struct Case {
    const char* what;
    std::wstring options;  // {settings} names the settings file, {elsewhere} another folder
    const char* settings;  // the settings file's text; none when null
    std::string message;
  };
  std::wstring two_byte_letters;
  for (int i = 0; i < 2049; ++i) two_byte_letters += L"\u00e9";
  const std::wstring long_key(1500, L'k');
  TempDir dir;
  const std::vector<Case> cases{
      {"a key of 4097 bytes", L"/API_KEY=" + std::wstring(4097, L'k') + L" /PC_ID=Desk", nullptr,
       "The value of /API_KEY= is 4097 bytes long; the upload service takes at most 4096."},
      {"a key of 2049 letters of two bytes", L"/API_KEY=" + two_byte_letters, nullptr,
       "The value of /API_KEY= is 4098 bytes long"},
      {"an address that is none", L"/UPLOAD_URL=upload.test/api/upload.php", nullptr,
       "The value of /UPLOAD_URL= does not begin with https:// (or http://)"},
      {"a /D= beyond what the installer reads", L"/API_KEY=" + long_key + L" /D={elsewhere}", nullptr,
       "the installer reads 1023 of them, and not the /D= at its end"},
      {"a settings file that is not JSON", L"/SETTINGS={settings}", "{\"fps\": ", "cannot be read"},
      {"a settings file with a list", L"/SETTINGS={settings}", "[1, 2]", "holds no JSON object"},
      {"a settings file with a rate of 0", L"/SETTINGS={settings}", "{\"fps\": 0}",
       "The settings given cannot work: setting 'fps' is 0, but must be 1 to 2147483647."},
      {"a settings file with a key that is no text", L"/SETTINGS={settings}", "{\"api_key\": 5}",
       "setting 'api_key' is not a text in quotes."},
      {"a settings file that is not there", L"/SETTINGS={settings}", nullptr, "cannot be read"},
  };
  const fs::path settings = dir.path() / "settings.json";
  const fs::path elsewhere = dir.path() / "Elsewhere";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    fs::remove(settings, ignored);
    if (c.settings) write_file(settings, c.settings);

    const Outcome outcome = run_for_outcome(
        installer(),
        L"/S " + with_names(c.options, {{L"{settings}", settings.native()}, {L"{elsewhere}", elsewhere.native()}}));

    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.errors.find(c.message), std::string::npos) << outcome.errors;
    EXPECT_FALSE(fs::exists(install_dir()));
    EXPECT_FALSE(fs::exists(elsewhere));
    remove_installation();
  }
}

TEST_F(WindowsInstaller, SettingsPageShowsTheCommandLinesValuesWholeAndWritesWhatItHolds) {
  const std::wstring long_key(1500, L'k');
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  std::wstring command_line = L"\"" + installer().native() + L"\" /API_KEY=" + long_key;
  ASSERT_TRUE(CreateProcessW(installer().c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &child));
  CloseHandle(child.hThread);
  ProcessGuard setup(child.hProcess);
  HWND wizard = nullptr;
  ASSERT_TRUE(wait_until([&] { return (wizard = window_of_process(child.dwProcessId, L"#32770")); }, PROGRAM_WAIT));
  HWND next = GetDlgItem(wizard, IDOK);
  PostMessageW(next, BM_CLICK, 0, 0);

  // The package's terms, Orvanta's licence among them.
  ASSERT_TRUE(wait_until(
      [&] {
        for (const wchar_t* kind : {L"RichEdit20W", L"RichEdit20A", L"RICHEDIT50W"}) {
          for (HWND text : controls_of(wizard, kind)) {
            if (whole_text(text).find(L"MIT License") != std::wstring::npos) return true;
          }
        }
        return false;
      },
      PROGRAM_WAIT));
  PostMessageW(next, BM_CLICK, 0, 0);

  // The address, the key and the PC's name, once the page has filled them in.
  std::vector<HWND> fields;
  ASSERT_TRUE(wait_until(
      [&] {
        fields = controls_of(wizard, L"Edit");
        return fields.size() == 3 && !whole_text(fields[1]).empty() && !whole_text(fields[2]).empty();
      },
      PROGRAM_WAIT));
  EXPECT_EQ(whole_text(fields[0]), L"");
  EXPECT_TRUE(whole_text(fields[1]) == long_key) << whole_text(fields[1]).size() << " characters";
  SetWindowTextW(fields[0], L"https://upload.test/api/upload.php");
  SetWindowTextW(fields[2], L"At the door");
  PostMessageW(next, BM_CLICK, 0, 0);

  ASSERT_TRUE(wait_until([&] { return whole_text(next) == L"&Finish"; }, PROGRAM_WAIT));
  PostMessageW(next, BM_CLICK, 0, 0);
  EXPECT_EQ(setup.wait_for_exit(), 0);
  const orvanta::Json settings = installed_settings();
  EXPECT_EQ(settings.value("upload_url", ""), "https://upload.test/api/upload.php");
  EXPECT_TRUE(settings.value("api_key", "") == wide_to_utf8(long_key)) << "the key is not whole";
  EXPECT_EQ(settings.value("pc_id", ""), "At the door");
  EXPECT_EQ(settings.value("resend_failed_clips", false), true) << "the page's boxes are checked at first";
  EXPECT_EQ(settings.value("pre_record_seconds", 0), 3);
  EXPECT_EQ(settings.value("min_motion_frames", 0), 3);
  EXPECT_EQ(settings.value("ignore_light_changes", false), true);
}

TEST_F(WindowsInstaller, AQuoteInAValueIsTheValuesOwn) {
  struct Case {
    std::wstring options;
    std::string api_key;
  };
  for (const Case& c :
       {Case{L"/API_KEY=ab\"cd /PC_ID=Desk", "ab\"cd"}, Case{L"/API_KEY=\"a b\"c\" /PC_ID=Desk", "a b\"c"}}) {
    SCOPED_TRACE(wide_to_utf8(c.options));
    const Outcome outcome = run_for_outcome(installer(), L"/S " + c.options + L" /UPLOAD_URL=https://upload.test/");
    ASSERT_EQ(outcome.status, 0) << outcome.errors;
    const orvanta::Json settings = installed_settings();
    EXPECT_EQ(settings.value("api_key", ""), c.api_key);
    EXPECT_EQ(settings.value("pc_id", ""), "Desk");
    EXPECT_EQ(settings.value("upload_url", ""), "https://upload.test/");
    remove_installation();
  }
}

TEST_F(WindowsInstaller, PurgeAsTheAdminWroteIt) {
  struct Case {
    const wchar_t* options;
    long status;
    bool data_stays;
  };
  for (const Case& c : {Case{L"/S /PURGE", 0, false}, Case{L"/S /PURGE=1", 0, false}, Case{L"/S /PURGE=0", 0, true},
                        Case{L"/S /PURGE=yes", 2, true}}) {
    SCOPED_TRACE(wide_to_utf8(c.options));
    ASSERT_EQ(run(installer(), L"/S /UPLOAD_URL=https://upload.test/api/upload.php /API_KEY=key"), 0);
    // What the running programs leave: a request to the agent, its preview.
    fs::create_directories(install_dir() / "requests");
    fs::create_directories(install_dir() / "preview");
    std::ofstream(install_dir() / "requests" / "0001767225600000-42-0.request") << R"({"request":"send_waiting"})";
    std::ofstream(install_dir() / "preview" / "preview.jpg") << "jpeg";

    EXPECT_EQ(uninstall(c.options), c.status);
    if (c.status == 0) {
      EXPECT_FALSE(fs::exists(install_dir() / "requests"));
      EXPECT_FALSE(fs::exists(install_dir() / "preview"));
    }

    EXPECT_EQ(fs::exists(install_dir() / "config.json"), c.data_stays);
    // A refused uninstall removes nothing.
    EXPECT_EQ(fs::exists(install_dir() / "uninstall.exe"), c.status != 0);
    remove_installation();
  }
}

TEST_F(WindowsInstaller, ASecondInstallIntoAnotherFolderIsRefused) {
  ASSERT_EQ(run(installer(), L"/S /UPLOAD_URL=https://upload.test/api/upload.php /API_KEY=key"), 0);
  TempDir dir;
  const fs::path elsewhere = dir.path() / "Orvanta";

  const Outcome outcome = run_for_outcome(installer(), L"/S /API_KEY=other /D=" + elsewhere.native());

  EXPECT_EQ(outcome.status, 5);
  EXPECT_NE(outcome.errors.find("Orvanta is installed in " + platform::path_to_utf8(install_dir()) + " already"),
            std::string::npos)
      << outcome.errors;
  EXPECT_FALSE(fs::exists(elsewhere));
  const std::wstring tray = (install_dir() / "orvanta_tray.exe").native();
  EXPECT_EQ(registry_text(RUN_KEY, L"Orvanta"), L"\"" + tray + L"\"");
  EXPECT_EQ(registry_text(UNINSTALL_KEY, L"InstallLocation"), install_dir().native());
  EXPECT_EQ(installed_settings().value("api_key", ""), "key");
  expect_running();
}

TEST_F(WindowsInstaller, AnInstallIntoAFolderWithAnothersFilesIsRefused) {
  TempDir dir;
  const fs::path shared = dir.path() / "Shared";
  const std::vector<std::pair<std::string, std::string>> theirs{{"README.txt", "theirs"},
                                                                {"config.json", "{\"api_key\": \"theirs\"}"}};
  fs::create_directories(shared);
  for (const auto& [name, text] : theirs) write_file(shared / name, text);
  const std::string message = platform::path_to_utf8(shared) + " already holds files, and no installation of Orvanta.";
  const std::wstring options = L"/UPLOAD_URL=https://upload.test/api/upload.php /API_KEY=mine /D=" + shared.native();

  for (const bool silent : {true, false}) {
    SCOPED_TRACE(silent ? "silent" : "with its windows");
    if (silent) {
      const Outcome outcome = run_for_outcome(installer(), L"/S " + options);
      EXPECT_EQ(outcome.status, 4);
      EXPECT_NE(outcome.errors.find(message), std::string::npos) << outcome.errors;
    } else {
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION child{};
      std::wstring command_line = L"\"" + installer().native() + L"\" " + options;
      ASSERT_TRUE(CreateProcessW(installer().c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                 &startup, &child));
      CloseHandle(child.hThread);
      ProcessGuard setup(child.hProcess);
      // A message box, before any page.
      HWND box = nullptr;
      EXPECT_TRUE(wait_until(
          [&] {
            box = window_of_process(child.dwProcessId, L"#32770");
            return box && whole_text(GetDlgItem(box, 0xFFFF)).find(L"already holds files") != std::wstring::npos;
          },
          PROGRAM_WAIT));
      if (box) {
        EXPECT_NE(wide_to_utf8(whole_text(GetDlgItem(box, 0xFFFF))).find(message), std::string::npos);
        PostMessageW(box, WM_COMMAND, IDOK, 0);
      }
      EXPECT_EQ(setup.wait_for_exit(), 4);
    }

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(shared)) {
      left.push_back(platform::path_to_utf8(entry.path().filename()));
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"README.txt", "config.json"}));
    for (const auto& [name, text] : theirs) EXPECT_EQ(read_file(shared / name), text) << name;
    EXPECT_FALSE(registry_text(UNINSTALL_KEY, L"DisplayName"));
    remove_installation();
  }
}

TEST_F(WindowsInstaller, UninstallWaitsForOrvantasProgramsToEndAndKeepsTheFilesWhileOneRuns) {
  ASSERT_EQ(run(installer(), L"/S /UPLOAD_URL=https://upload.test/api/upload.php /API_KEY=key"), 0);
  expect_running();
  // An agent of the folder that has no window and does not end, as one that
  // faulted on its way out and is held by the system's crash report.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  const fs::path agent = install_dir() / "orvanta_agent.exe";
  std::wstring command_line = L"\"" + agent.native() + L"\"";
  ASSERT_TRUE(CreateProcessW(agent.c_str(), command_line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                             install_dir().c_str(), &startup, &child));
  CloseHandle(child.hThread);
  ProcessGuard held(child.hProcess);

  EXPECT_EQ(uninstall(L"/S"), 6);

  // Nothing was removed: not a file, not an entry.
  for (const char* file : PROGRAM_FILES) EXPECT_TRUE(fs::is_regular_file(install_dir() / file)) << file;
  EXPECT_TRUE(registry_text(UNINSTALL_KEY, L"DisplayName"));
  EXPECT_TRUE(registry_text(RUN_KEY, L"Orvanta"));
  ASSERT_TRUE(held.running());

  // The tray again, and the held agent ends once the uninstaller has asked
  // the tray to exit: the uninstall goes on when it has ended.
  ProcessGuard tray = start(install_dir() / "orvanta_tray.exe");
  expect_running();
  std::thread ender([&] {
    tray.wait_for_exit();
    TerminateProcess(held.handle, 1);
  });
  EXPECT_EQ(uninstall(L"/S"), 0);
  ender.join();

  for (const char* file : PROGRAM_FILES) EXPECT_FALSE(fs::exists(install_dir() / file)) << file;
  EXPECT_FALSE(registry_text(UNINSTALL_KEY, L"DisplayName"));
}
