// What every Windows program carries, read back with Windows' own resource
// and version functions: the icon at every size of the icon file, a version
// resource naming the program, and a manifest asking for the user's own
// rights; and --version printing the same version. The installer, built
// before the Windows tests run, carries its version, the icon and asInvoker
// too.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "orvanta_version.h"
#include "platform.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

struct Program {
  const char* name;
  const char* description;
  bool window;  // a window program, with no console
};

const Program PROGRAMS[] = {
    {"orvanta_agent", "Orvanta agent", true},         {"orvanta_tray", "Orvanta tray", true},
    {"orvanta_check", "Orvanta set-up check", false}, {"orvanta_replay", "Orvanta replay", false},
    {"orvanta_resend", "Orvanta resend", false},      {"orvanta_upload_receiver", "Orvanta upload receiver", false},
};

// The resource types, as the W functions take them.
const LPCWSTR ICON_GROUP = MAKEINTRESOURCEW(14);
const LPCWSTR MANIFEST = MAKEINTRESOURCEW(24);

const std::set<int> ICON_SIZES = {16, 24, 32, 48, 64, 128, 256};

// A program file's resources, loaded as data, never run.
class Resources {
 public:
  explicit Resources(const fs::path& file)
      : module_(LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
  ~Resources() {
    if (module_) FreeLibrary(module_);
  }
  Resources(const Resources&) = delete;
  Resources& operator=(const Resources&) = delete;
  bool loaded() const { return module_ != nullptr; }

  std::string bytes(LPCWSTR type, LPCWSTR name) const {
    HRSRC found = FindResourceW(module_, name, type);
    if (!found) return {};
    const auto* data = static_cast<const char*>(LockResource(LoadResource(module_, found)));
    return data ? std::string(data, SizeofResource(module_, found)) : std::string();
  }

  // The sizes of the first icon group, which Explorer shows as the file's icon.
  std::set<int> icon_sizes() const {
    std::string group;
    EnumResourceNamesW(
        module_, ICON_GROUP,
        [](HMODULE module, LPCWSTR, LPWSTR name, LONG_PTR found) -> BOOL {
          HRSRC resource = FindResourceW(module, name, ICON_GROUP);
          const auto* data = static_cast<const char*>(LockResource(LoadResource(module, resource)));
          *reinterpret_cast<std::string*>(found) = std::string(data, SizeofResource(module, resource));
          return FALSE;
        },
        reinterpret_cast<LONG_PTR>(&group));
    // A count after two words, then one entry of 14 bytes per image, whose
    // first byte is its width (0 for 256).
    std::set<int> sizes;
    if (group.size() < 6) return sizes;
    const unsigned count = static_cast<unsigned char>(group[4]) | static_cast<unsigned char>(group[5]) << 8;
    for (unsigned i = 0; i < count && 6 + 14 * (i + 1) <= group.size(); ++i) {
      const int width = static_cast<unsigned char>(group[6 + 14 * i]);
      sizes.insert(width == 0 ? 256 : width);
    }
    return sizes;
  }

 private:
  HMODULE module_;
};

// The version resource's text `name` and its fixed file version as "a.b.c.d".
struct VersionResource {
  std::string fixed_file_version;
  std::string product_name, description, file_version, product_version, company;
};

std::string text_value(const std::vector<char>& block, const wchar_t* name) {
  wchar_t* value = nullptr;
  UINT length = 0;
  const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  if (!VerQueryValueW(block.data(), path.c_str(), reinterpret_cast<void**>(&value), &length) || !value) return {};
  return platform::path_to_utf8(fs::path(std::wstring(value)));
}

VersionResource version_of(const fs::path& file) {
  VersionResource version;
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return version;
  std::vector<char> block(size);
  if (!GetFileVersionInfoW(file.c_str(), 0, size, block.data())) return version;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) && fixed) {
    version.fixed_file_version =
        std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
        std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionLS));
  }
  version.product_name = text_value(block, L"ProductName");
  version.description = text_value(block, L"FileDescription");
  version.file_version = text_value(block, L"FileVersion");
  version.product_version = text_value(block, L"ProductVersion");
  version.company = text_value(block, L"CompanyName");
  return version;
}

const std::string VERSION_QUAD = std::string(ORVANTA_VERSION) + ".0";

}  // namespace

TEST(WindowsResources, EveryProgramCarriesTheIconItsVersionAndAManifest) {
  for (const Program& program : PROGRAMS) {
    SCOPED_TRACE(program.name);
    const fs::path file = orvanta_test::program_dir() / platform::program_file_name(program.name);
    const Resources resources(file);
    ASSERT_TRUE(resources.loaded());
    EXPECT_EQ(resources.icon_sizes(), ICON_SIZES);

    const VersionResource version = version_of(file);
    EXPECT_EQ(version.product_name, "Orvanta");
    EXPECT_EQ(version.description, program.description);
    EXPECT_EQ(version.company, "Orvanta");
    EXPECT_EQ(version.file_version, ORVANTA_VERSION);
    EXPECT_EQ(version.product_version, ORVANTA_VERSION);
    EXPECT_EQ(version.fixed_file_version, VERSION_QUAD);

    const std::string manifest = resources.bytes(MANIFEST, MAKEINTRESOURCEW(1));
    EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"asInvoker\""), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"), std::string::npos);
    EXPECT_NE(manifest.find(">UTF-8</activeCodePage>"), std::string::npos);
    EXPECT_EQ(manifest.find(">PerMonitorV2, PerMonitor</dpiAwareness>") != std::string::npos, program.window);
  }
}

TEST(WindowsResources, VersionOptionPrintsTheVersionOfTheResource) {
  for (const Program& program : PROGRAMS) {
    SCOPED_TRACE(program.name);
    const fs::path file = orvanta_test::program_dir() / platform::program_file_name(program.name);
    const platform::RunResult ran = platform::run_program(file, {"--version"});
    ASSERT_TRUE(ran.started) << ran.error;
    EXPECT_EQ(ran.exit_status, 0);
    EXPECT_EQ(ran.stdout_text, std::string(program.name) + " " + version_of(file).file_version + "\r\n");
  }
}

TEST(WindowsResources, InstallerCarriesTheVersionTheIconAndAsInvoker) {
  const fs::path installer =
      orvanta_test::program_dir().parent_path() / ("OrvantaSetup-" + std::string(ORVANTA_VERSION) + ".exe");
  ASSERT_TRUE(fs::exists(installer)) << "scripts/windows-package.sh builds it";
  const VersionResource version = version_of(installer);
  EXPECT_EQ(version.product_name, "Orvanta");
  EXPECT_EQ(version.product_version, ORVANTA_VERSION);
  EXPECT_EQ(version.fixed_file_version, VERSION_QUAD);
  const Resources resources(installer);
  ASSERT_TRUE(resources.loaded());
  EXPECT_EQ(resources.icon_sizes(), ICON_SIZES);
  EXPECT_NE(resources.bytes(MANIFEST, MAKEINTRESOURCEW(1)).find("level=\"asInvoker\""), std::string::npos);
}
