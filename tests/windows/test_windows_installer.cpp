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

#include <filesystem>
#include <optional>
#include <string>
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
const char* const PROGRAM_FILES[] = {
    "orvanta_tray.exe",   "orvanta_agent.exe",           "orvanta_check.exe", "orvanta_replay.exe",
    "orvanta_resend.exe", "orvanta_upload_receiver.exe", "ffmpeg.exe",        "ffmpeg-COPYING.GPLv2.txt",
    "README.txt",         "licenses\\curl-COPYING.txt",  "uninstall.exe"};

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

// Runs `program` with `arguments` as a command line of its own (no job, so
// that what it starts outlives it), and waits for it; its status.
long run(const fs::path& program, const std::wstring& arguments, DWORD* pid = nullptr) {
  std::wstring command_line = L"\"" + program.native() + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &child)) {
    ADD_FAILURE() << "cannot start " << platform::path_to_utf8(program) << ": " << GetLastError();
    return -1;
  }
  CloseHandle(child.hThread);
  ProcessGuard guard(child.hProcess);
  if (pid) *pid = child.dwProcessId;
  return guard.wait_for_exit();
}

// The uninstaller copies itself to the temporary folder and works from there,
// so that it can delete itself: it is done when that copy is.
long uninstall(const std::wstring& arguments) {
  DWORD pid = 0;
  const long status = run(install_dir() / "uninstall.exe", arguments, &pid);
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  std::vector<ProcessGuard> copies;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == pid) copies.push_back(open_process(entry.th32ProcessID));
  }
  CloseHandle(snapshot);
  for (const ProcessGuard& copy : copies) EXPECT_EQ(copy.wait_for_exit(), 0) << "the uninstaller failed";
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

  // Whatever an earlier run left: uninstalled with everything, then gone.
  static void remove_installation() {
    if (fs::exists(install_dir() / "uninstall.exe")) uninstall(L"/S /PURGE");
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

TEST_F(WindowsInstaller, UpgradeOverARunningOrvantaKeepsSettingsAndClipsAndStartsItAgain) {
  ASSERT_EQ(run(installer(), L"/S /UPLOAD_URL=https://first.test/api/upload.php /API_KEY=first-key"), 0);
  expect_running();
  HWND old_tray = installed_window(L"OrvantaTrayWindow", "orvanta_tray.exe");
  HWND old_agent = installed_window(L"OrvantaMonitoringWindow", "orvanta_agent.exe");
  ASSERT_TRUE(old_tray && old_agent);
  ProcessGuard old_tray_process = open_process(pid_of(old_tray));
  ProcessGuard old_agent_process = open_process(pid_of(old_agent));
  // The user's own settings, and a clip that was not sent.
  const std::string edited =
      "{\r\n  \"upload_url\": \"https://mine.test/api/upload.php\",\r\n  \"api_key\": \"mine\"\r\n}";
  write_file(install_dir() / "config.json", edited);
  write_file(install_dir() / "clips" / "office_pc_1_20260101_120000.mp4", "not sent");

  ASSERT_EQ(run(installer(), L"/S /UPLOAD_URL=https://second.test/api/upload.php /API_KEY=second-key"), 0);

  // Asked to exit as "Exit Orvanta" does: both ended by themselves.
  EXPECT_EQ(old_tray_process.wait_for_exit(), 0);
  EXPECT_EQ(old_agent_process.wait_for_exit(), 0);
  EXPECT_EQ(read_file(install_dir() / "config.json"), edited);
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
}

TEST_F(WindowsInstaller, PurgeRemovesOrvantasFilesButNotTheFolderWithAFileOfTheUsers) {
  struct Case {
    const char* what;
    bool users_file;
  };
  for (const Case& c : {Case{"with a file of the user's", true}, Case{"with Orvanta's files alone", false}}) {
    SCOPED_TRACE(c.what);
    // No settings given: the agent's own first start writes its defaults.
    ASSERT_EQ(run(installer(), L"/S"), 0);
    expect_running();
    ASSERT_TRUE(wait_until([] { return fs::exists(install_dir() / "config.json"); }, PROGRAM_WAIT));
    EXPECT_EQ(read_file(install_dir() / "config.json"), agent_settings_with({}));
    write_file(install_dir() / "clips" / "office_pc_1_20260101_120000.mp4", "not sent");
    write_file(install_dir() / "orvanta_agent.log.1", "an older log");
    if (c.users_file) write_file(install_dir() / "my notes.txt", "mine");

    ASSERT_EQ(uninstall(L"/S /PURGE"), 0);

    if (c.users_file) {
      std::vector<std::string> left;
      for (const auto& entry : fs::directory_iterator(install_dir())) {
        left.push_back(platform::path_to_utf8(entry.path().filename()));
      }
      EXPECT_EQ(left, std::vector<std::string>{"my notes.txt"});
      fs::remove(install_dir() / "my notes.txt");
    } else {
      EXPECT_FALSE(fs::exists(install_dir()));
    }
  }
}
