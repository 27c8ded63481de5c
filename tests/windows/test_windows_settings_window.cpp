// The settings window on Win32, driven through the Win32 API as a user's keys
// and clicks drive it: fields shown from the file and saved back whole, with
// the members it does not show kept; wrong values refused in their words;
// Tab, Enter and Escape; the layout at 100 % and 150 %; the test upload
// through the real orvanta_check against a server on 127.0.0.1; the agent's
// preview drawn with its boxes, and a mask dragged on it. And the real tray,
// which opens the window by itself at its first start.
#include <windows.h>

#include <commctrl.h>
#include <windowsx.h>
#include <objbase.h>
#include <wincodec.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "https_test_server.h"
#include "json.h"
#include "platform.h"
#include "requests.h"
#include "settings_file.h"
#include "settings_form.h"
#include "settings_table.h"
#include "settings_window_win32.h"
#include "test_support.h"
#include "tray_menu.h"
#include "windows_programs.h"

namespace {

namespace fs = std::filesystem;
using Microsoft::WRL::ComPtr;
using orvanta::Json;
using orvanta_test::TempDir;
using orvanta_tray::settings_field_id;

// Handles this thread's messages as the tray's loop does, the settings
// window's keys first, until `condition` holds.
template <typename Condition>
bool pump_until(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return orvanta_test::wait_until(
      [&] {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
          if (orvanta_tray::settings_window_takes_message(message)) continue;
          TranslateMessage(&message);
          DispatchMessageW(&message);
        }
        return condition();
      },
      limit);
}

void pump() {
  pump_until([] { return true; });
}

fs::path write_config(const TempDir& dir, const Json& settings) {
  const fs::path path = dir.path() / "config.json";
  orvanta_test::write_file(path, orvanta::settings_file_text(settings));
  return path;
}

Json read_config(const TempDir& dir) { return *orvanta::read_settings_file(dir.path() / "config.json").json; }

// What a save told.
struct Saves {
  int count = 0;
  bool restart_needed = false;
};

HWND open_window(const TempDir& dir, Saves& saves) {
  const HWND window = orvanta_tray::open_settings_window(dir.path(), orvanta_test::program_dir() / "orvanta_check.exe",
                                                         [&saves](bool restart_needed) {
                                                           ++saves.count;
                                                           saves.restart_needed = restart_needed;
                                                         });
  pump();
  return window;
}

HWND item(HWND window, int id) { return GetDlgItem(window, id); }
HWND field(HWND window, const char* name) { return item(window, settings_field_id(name)); }

std::string text_of(HWND control) { return platform::path_to_utf8(fs::path(orvanta_test::text_of(control))); }

void type(HWND window, const char* name, const std::string& text) {
  SetWindowTextW(field(window, name), platform::utf8_to_path(text).c_str());
}

void click(HWND window, int id) {
  SendMessageW(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(item(window, id)));
  pump();
}

// A key pressed on `control`, through the message loop. Sent to the control
// rather than to the focus: tests of other programs on the same desktop may
// take the foreground meanwhile.
void press(HWND control, int key) {
  PostMessageW(control, WM_KEYDOWN, static_cast<WPARAM>(key), 1);
  PostMessageW(control, WM_KEYUP, static_cast<WPARAM>(key), 1 | (1u << 30) | (1u << 31));
  pump();
}

bool checked(HWND window, const char* name) { return Button_GetCheck(field(window, name)) == BST_CHECKED; }

void show_page(HWND window, orvanta_tray::FormPage page) {
  const HWND tabs = item(window, orvanta_tray::SETTINGS_TABS);
  TabCtrl_SetCurSel(tabs, static_cast<int>(page));
  NMHDR notice{tabs, static_cast<UINT_PTR>(orvanta_tray::SETTINGS_TABS), static_cast<UINT>(TCN_SELCHANGE)};
  SendMessageW(window, WM_NOTIFY, notice.idFrom, reinterpret_cast<LPARAM>(&notice));
}

std::int64_t now_unix() { return static_cast<std::int64_t>(std::time(nullptr)); }

struct Com {
  Com() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  ~Com() { CoUninitialize(); }
};

ComPtr<IWICImagingFactory> factory() {
  ComPtr<IWICImagingFactory> made;
  CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                   reinterpret_cast<void**>(made.GetAddressOf()));
  return made;
}

// A JPEG of one colour (BGR), as the agent writes its preview.
void write_jpeg(const fs::path& path, int width, int height, BYTE blue, BYTE green, BYTE red) {
  std::vector<BYTE> pixels;
  for (int i = 0; i < width * height; ++i) pixels.insert(pixels.end(), {blue, green, red});
  ComPtr<IWICStream> stream;
  ComPtr<IWICBitmapEncoder> encoder;
  ComPtr<IWICBitmapFrameEncode> frame;
  WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
  ASSERT_TRUE(SUCCEEDED(factory()->CreateStream(stream.GetAddressOf())));
  ASSERT_TRUE(SUCCEEDED(stream->InitializeFromFilename(path.c_str(), GENERIC_WRITE)));
  ASSERT_TRUE(SUCCEEDED(factory()->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, encoder.GetAddressOf())));
  ASSERT_TRUE(SUCCEEDED(encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache)));
  ASSERT_TRUE(SUCCEEDED(encoder->CreateNewFrame(frame.GetAddressOf(), nullptr)));
  ASSERT_TRUE(SUCCEEDED(frame->Initialize(nullptr)));
  ASSERT_TRUE(SUCCEEDED(frame->SetSize(width, height)));
  ASSERT_TRUE(SUCCEEDED(frame->SetPixelFormat(&format)));
  ASSERT_TRUE(SUCCEEDED(frame->WritePixels(height, width * 3, static_cast<UINT>(pixels.size()), pixels.data())));
  ASSERT_TRUE(SUCCEEDED(frame->Commit()));
  ASSERT_TRUE(SUCCEEDED(encoder->Commit()));
}

// A grey picture file's pixels, top row first; empty when it cannot be read.
std::vector<BYTE> read_grey(const fs::path& path, UINT& width, UINT& height) {
  ComPtr<IWICBitmapDecoder> decoder;
  ComPtr<IWICBitmapFrameDecode> frame;
  ComPtr<IWICFormatConverter> grey;
  if (FAILED(factory()->CreateDecoderFromFilename(path.c_str(), nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand,
                                                  decoder.GetAddressOf())) ||
      FAILED(decoder->GetFrame(0, frame.GetAddressOf())) ||
      FAILED(factory()->CreateFormatConverter(grey.GetAddressOf())) ||
      FAILED(grey->Initialize(frame.Get(), GUID_WICPixelFormat8bppGray, WICBitmapDitherTypeNone, nullptr, 0,
                              WICBitmapPaletteTypeCustom)) ||
      FAILED(grey->GetSize(&width, &height))) {
    return {};
  }
  std::vector<BYTE> pixels(static_cast<std::size_t>(width) * height);
  if (FAILED(grey->CopyPixels(nullptr, width, static_cast<UINT>(pixels.size()), pixels.data()))) return {};
  return pixels;
}

// The picture control as it draws itself, read back pixel by pixel.
struct Drawn {
  int width = 0;
  int height = 0;
  std::vector<BYTE> bgra;
  COLORREF at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
    return RGB(bgra[i + 2], bgra[i + 1], bgra[i]);
  }
};

Drawn draw(HWND control) {
  RECT client;
  GetClientRect(control, &client);
  Drawn drawn;
  drawn.width = client.right;
  drawn.height = client.bottom;
  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  format.bmiHeader.biWidth = drawn.width;
  format.bmiHeader.biHeight = -drawn.height;
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 32;
  format.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bitmap = CreateDIBSection(dc, &format, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(dc, bitmap);
  SendMessageW(control, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT);
  GdiFlush();
  drawn.bgra.assign(static_cast<BYTE*>(bits), static_cast<BYTE*>(bits) + drawn.width * drawn.height * 4);
  SelectObject(dc, old);
  DeleteObject(bitmap);
  DeleteDC(dc);
  return drawn;
}

bool near_colour(COLORREF colour, int red, int green, int blue) {
  return std::abs(GetRValue(colour) - red) < 40 && std::abs(GetGValue(colour) - green) < 40 &&
         std::abs(GetBValue(colour) - blue) < 40;
}

// Whether a line of that colour crosses the row `y` within a few pixels of `x`.
bool line_near(const Drawn& drawn, int x, int y, int red, int green, int blue) {
  for (int at = std::max(0, x - 3); at <= std::min(drawn.width - 1, x + 3); ++at) {
    if (near_colour(drawn.at(at, y), red, green, blue)) return true;
  }
  return false;
}

RECT rect_in(HWND window, HWND control) {
  RECT rect;
  GetWindowRect(control, &rect);
  MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

// The window's own controls that the page shows, in z-order (Tab's order).
std::vector<HWND> visible_controls(HWND window) {
  std::vector<HWND> controls;
  for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    if (IsWindowVisible(child)) controls.push_back(child);
  }
  return controls;
}

constexpr orvanta_tray::FormPage PAGES[] = {orvanta_tray::FormPage::upload, orvanta_tray::FormPage::camera,
                                            orvanta_tray::FormPage::motion, orvanta_tray::FormPage::clips};

}  // namespace

TEST(WindowsSettingsWindow, ShowsTheFileAndSavesItWholeKeepingWhatItDoesNotShow) {
  TempDir dir;
  Json file = Json::object();
  file["pc_id"] = "front_desk";
  file["upload_url"] = "https://clips.example.org/api/upload.php";
  file["api_key"] = "old key";
  file["verify_tls"] = true;
  file["camera_index"] = 1;
  file["max_clip_seconds"] = 30.0;
  file["my_note"] = "kept as it is";
  write_config(dir, file);
  Saves saves;
  const HWND window = open_window(dir, saves);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(orvanta_test::text_of(window), L"Orvanta settings");
  EXPECT_EQ(text_of(field(window, "upload_url")), "https://clips.example.org/api/upload.php");
  EXPECT_EQ(text_of(field(window, "api_key")), "old key");
  EXPECT_EQ(text_of(field(window, "pc_id")), "front_desk");
  EXPECT_TRUE(checked(window, "verify_tls"));
  // The configured camera is offered and chosen, whatever the system lists.
  const HWND cameras = field(window, "camera_index");
  const LRESULT chosen = SendMessageW(cameras, CB_GETCURSEL, 0, 0);
  wchar_t chosen_text[128] = {};
  SendMessageW(cameras, CB_GETLBTEXT, chosen, reinterpret_cast<LPARAM>(chosen_text));
  EXPECT_EQ(std::wstring(chosen_text).rfind(L"Camera 1", 0), 0u) << std::wstring(chosen_text).size();
  EXPECT_EQ(text_of(field(window, "max_clip_seconds")), "30.0");
  // The key is hidden until "Show" is ticked.
  EXPECT_NE(SendMessageW(field(window, "api_key"), EM_GETPASSWORDCHAR, 0, 0), 0);
  const int show = settings_field_id("api_key") + orvanta_tray::SHOW_BOX_OFFSET;
  Button_SetCheck(item(window, show), BST_CHECKED);
  click(window, show);
  EXPECT_EQ(SendMessageW(field(window, "api_key"), EM_GETPASSWORDCHAR, 0, 0), 0) << "\"Show\" left the key hidden";

  type(window, "upload_url", "https://127.0.0.1:8765/api/upload.php");
  type(window, "api_key", "new key");
  type(window, "pc_id", "");
  Button_SetCheck(field(window, "verify_tls"), BST_UNCHECKED);
  type(window, "max_clip_seconds", "20");
  type(window, "record_idle_seconds", "4.5");
  click(window, orvanta_tray::SETTINGS_SAVE);

  EXPECT_EQ(orvanta_tray::settings_window(), nullptr) << "the window stayed after saving";
  EXPECT_EQ(saves.count, 1);
  EXPECT_TRUE(saves.restart_needed);
  const Json saved = read_config(dir);
  EXPECT_EQ(saved["upload_url"], "https://127.0.0.1:8765/api/upload.php");
  EXPECT_EQ(saved["api_key"], "new key");
  EXPECT_EQ(saved["pc_id"], "");
  EXPECT_EQ(saved["verify_tls"], false);
  EXPECT_EQ(saved["camera_index"], 1);
  EXPECT_EQ(saved["max_clip_seconds"], 20.0);
  EXPECT_EQ(saved["record_idle_seconds"], 4.5);
  EXPECT_EQ(saved["my_note"], "kept as it is");
  // The written settings in the table's order, then what it does not know.
  std::vector<std::string> names;
  for (const auto& [name, value] : saved.items()) names.push_back(name);
  std::vector<std::string> expected;
  for (const orvanta::SettingDeclaration& setting : orvanta::SETTINGS) {
    if (setting.written) expected.emplace_back(setting.name);
  }
  expected.push_back("my_note");
  EXPECT_EQ(names, expected);
}

TEST(WindowsSettingsWindow, AWrongValueIsRefusedWithItsWordsAndTheFileStays) {
  struct Case {
    const char* field;
    const char* text;
    const char* said;
    orvanta_tray::FormPage page;
  };
  const Case cases[] = {
      {"max_clip_seconds", "0", "Longest clip (seconds): must be above 0", orvanta_tray::FormPage::clips},
      {"record_idle_seconds", "soon", "End after quiet (seconds): must be a number", orvanta_tray::FormPage::clips},
      {"min_motion_area", "-5", "Motion area: must be 0 or more", orvanta_tray::FormPage::motion},
      {"min_motion_area", "lots", "Motion area: must be a whole number", orvanta_tray::FormPage::motion},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.field) + " " + test.text);
    TempDir dir;
    write_config(dir, Json{{"upload_url", "https://clips.example.org/api/upload.php"}});
    const std::string before = orvanta_test::read_file(dir.path() / "config.json");
    Saves saves;
    const HWND window = open_window(dir, saves);
    type(window, test.field, test.text);
    click(window, orvanta_tray::SETTINGS_SAVE);
    ASSERT_EQ(orvanta_tray::settings_window(), window) << "a wrong value closed the window";
    EXPECT_EQ(text_of(item(window, orvanta_tray::SETTINGS_STATUS)), test.said);
    // Its page is shown.
    EXPECT_EQ(TabCtrl_GetCurSel(item(window, orvanta_tray::SETTINGS_TABS)), static_cast<int>(test.page));
    EXPECT_TRUE(IsWindowVisible(field(window, test.field)));
    EXPECT_EQ(orvanta_test::read_file(dir.path() / "config.json"), before);
    EXPECT_EQ(saves.count, 0);
    click(window, orvanta_tray::SETTINGS_CANCEL);
  }
}

TEST(WindowsSettingsWindow, ANetworkCameraNeedsItsAddressAndKeepsItsLoginApart) {
  TempDir dir;
  write_config(dir, Json{{"upload_url", "https://clips.example.org/api/upload.php"}});
  Saves saves;
  const HWND window = open_window(dir, saves);
  const HWND cameras = field(window, "camera_index");
  // The address and login count only for the network camera, the list's last entry.
  EXPECT_FALSE(IsWindowEnabled(field(window, orvanta::CAMERA_URL_SETTING)));
  SendMessageW(cameras, CB_SETCURSEL, SendMessageW(cameras, CB_GETCOUNT, 0, 0) - 1, 0);
  SendMessageW(window, WM_COMMAND, MAKEWPARAM(settings_field_id("camera_index"), CBN_SELCHANGE),
               reinterpret_cast<LPARAM>(cameras));
  EXPECT_TRUE(IsWindowEnabled(field(window, orvanta::CAMERA_URL_SETTING)));
  click(window, orvanta_tray::SETTINGS_SAVE);
  EXPECT_EQ(text_of(item(window, orvanta_tray::SETTINGS_STATUS)), "Network camera address: must be a camera address");

  type(window, orvanta::CAMERA_URL_SETTING, "rtsp://192.168.1.20/stream");
  type(window, orvanta_tray::CAMERA_USER_FIELD, "viewer");
  type(window, orvanta_tray::CAMERA_PASSWORD_FIELD, "p@ss");
  click(window, orvanta_tray::SETTINGS_SAVE);
  EXPECT_EQ(orvanta_tray::settings_window(), nullptr);
  EXPECT_EQ(read_config(dir)[orvanta::CAMERA_URL_SETTING], "rtsp://viewer:p%40ss@192.168.1.20/stream");

  // Shown again apart.
  const HWND again = open_window(dir, saves);
  EXPECT_EQ(text_of(field(again, orvanta::CAMERA_URL_SETTING)), "rtsp://192.168.1.20/stream");
  EXPECT_EQ(text_of(field(again, orvanta_tray::CAMERA_USER_FIELD)), "viewer");
  EXPECT_EQ(text_of(field(again, orvanta_tray::CAMERA_PASSWORD_FIELD)), "p@ss");
  click(again, orvanta_tray::SETTINGS_CANCEL);
}

TEST(WindowsSettingsWindow, TabWalksTheFieldsEnterSavesAndEscapeCancels) {
  TempDir dir;
  write_config(dir, Json{{"upload_url", "https://clips.example.org/api/upload.php"}});
  Saves saves;
  HWND window = open_window(dir, saves);
  // Each label stands right before its input, as screen readers and the
  // mnemonics pair them, and Tab goes from field to field in page order (as
  // the dialog manager that IsDialogMessage runs finds the next one).
  const std::vector<HWND> order = {field(window, "upload_url"), field(window, "api_key"),
                                   item(window, settings_field_id("api_key") + orvanta_tray::SHOW_BOX_OFFSET),
                                   field(window, "pc_id"), field(window, "verify_tls")};
  for (std::size_t i = 1; i < order.size(); ++i) {
    EXPECT_EQ(GetNextDlgTabItem(window, order[i - 1], FALSE), order[i]) << "Tab " << i;
  }
  for (const orvanta_tray::FormPage page : PAGES) {
    show_page(window, page);
    std::set<wchar_t> mnemonics;
    for (HWND control : visible_controls(window)) {
      const std::wstring text = orvanta_test::text_of(control);
      wchar_t control_class[16] = L"";
      GetClassNameW(control, control_class, 16);
      const auto at = text.find(L'&');
      if (std::wstring(control_class) == L"Static" && at != std::wstring::npos) {
        const HWND next = GetWindow(control, GW_HWNDNEXT);
        EXPECT_TRUE(GetWindowLongW(next, GWL_STYLE) & WS_TABSTOP) << "label without its input: " << text.c_str();
      }
      if (at == std::wstring::npos || at + 1 >= text.size()) continue;
      EXPECT_TRUE(mnemonics.insert(static_cast<wchar_t>(towlower(text[at + 1]))).second)
          << "mnemonic used twice: " << text.c_str();
    }
  }
  show_page(window, orvanta_tray::FormPage::upload);
  // Ctrl+Tab turns to the next page, Ctrl+Shift+Tab back.
  const HWND tabs = item(window, orvanta_tray::SETTINGS_TABS);
  BYTE keys[256];
  GetKeyboardState(keys);
  keys[VK_CONTROL] = 0x80;
  SetKeyboardState(keys);
  press(field(window, "pc_id"), VK_TAB);
  EXPECT_EQ(TabCtrl_GetCurSel(tabs), static_cast<int>(orvanta_tray::FormPage::camera));
  EXPECT_TRUE(IsWindowVisible(field(window, "camera_index")));
  EXPECT_FALSE(IsWindowVisible(field(window, "pc_id")));
  keys[VK_SHIFT] = 0x80;
  SetKeyboardState(keys);
  press(field(window, "camera_index"), VK_TAB);
  keys[VK_CONTROL] = keys[VK_SHIFT] = 0;
  SetKeyboardState(keys);
  EXPECT_EQ(TabCtrl_GetCurSel(tabs), static_cast<int>(orvanta_tray::FormPage::upload));

  SetWindowTextW(field(window, "pc_id"), L"typed then dropped");
  press(field(window, "pc_id"), VK_ESCAPE);
  EXPECT_EQ(orvanta_tray::settings_window(), nullptr) << "Escape left the window open";
  EXPECT_EQ(saves.count, 0);
  EXPECT_FALSE(read_config(dir).contains("pc_id") && read_config(dir)["pc_id"] == "typed then dropped");

  // Enter saves wherever the focus is, on another button too.
  window = open_window(dir, saves);
  SetWindowTextW(field(window, "pc_id"), L"typed and saved");
  press(item(window, orvanta_tray::SETTINGS_TEST_UPLOAD), VK_RETURN);
  EXPECT_EQ(orvanta_tray::settings_window(), nullptr) << "Enter left the window open";
  EXPECT_EQ(saves.count, 1);
  EXPECT_EQ(read_config(dir)["pc_id"], "typed and saved");
}

TEST(WindowsSettingsWindow, FitsAndScalesAt100And150Percent) {
  TempDir dir;
  write_config(dir, Json{{"upload_url", "https://clips.example.org/api/upload.php"}});
  Saves saves;
  const HWND window = open_window(dir, saves);
  // The screens it must fit: 1366 x 768 at 100 %, 1920 x 1080 at 150 %, each
  // less a taskbar.
  struct Scale {
    UINT dpi;
    int screen_width;
    int screen_height;
  };
  for (const Scale scale : {Scale{96, 1366, 728}, Scale{144, 1920, 1032}}) {
    SCOPED_TRACE(scale.dpi);
    RECT suggested{0, 0, 800, 600};
    SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(scale.dpi, scale.dpi), reinterpret_cast<LPARAM>(&suggested));
    RECT frame;
    GetWindowRect(window, &frame);
    EXPECT_LE(frame.right - frame.left, scale.screen_width);
    EXPECT_LE(frame.bottom - frame.top, scale.screen_height);
    RECT client;
    GetClientRect(window, &client);
    EXPECT_EQ(client.right, MulDiv(560, static_cast<int>(scale.dpi), 96));
    LOGFONTW font{};
    GetObjectW(reinterpret_cast<HFONT>(SendMessageW(field(window, "upload_url"), WM_GETFONT, 0, 0)), sizeof(font),
               &font);
    EXPECT_EQ(font.lfHeight, -MulDiv(9, static_cast<int>(scale.dpi), 72));
    for (const orvanta_tray::FormPage page : PAGES) {
      show_page(window, page);
      const std::vector<HWND> controls = visible_controls(window);
      for (HWND control : controls) {
        const RECT place = rect_in(window, control);
        const std::wstring text = orvanta_test::text_of(control);
        EXPECT_TRUE(place.left >= 0 && place.top >= 0 && place.right <= client.right && place.bottom <= client.bottom)
            << "outside the window: " << text.c_str();
        wchar_t control_class[16] = L"";
        GetClassNameW(control, control_class, 16);
        const std::wstring kind = control_class;
        if ((kind != L"Static" && kind != L"Button") || text.empty()) continue;
        // Its text fits its width, in its own font.
        HDC dc = GetDC(control);
        SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)));
        RECT needed{0, 0, 0, 0};
        DrawTextW(dc, text.c_str(), -1, &needed, DT_CALCRECT | DT_SINGLELINE);
        ReleaseDC(control, dc);
        if (GetWindowLongW(control, GWL_STYLE) & SS_EDITCONTROL) continue;  // the answer wraps
        EXPECT_LE(needed.right, place.right - place.left) << "cut: " << text.c_str();
      }
      // No two controls of a page overlap, but the tabs under them all.
      for (std::size_t a = 0; a < controls.size(); ++a) {
        for (std::size_t b = a + 1; b < controls.size(); ++b) {
          const HWND tabs = item(window, orvanta_tray::SETTINGS_TABS);
          if (controls[a] == tabs || controls[b] == tabs) continue;
          RECT overlap;
          const RECT first = rect_in(window, controls[a]);
          const RECT second = rect_in(window, controls[b]);
          EXPECT_FALSE(IntersectRect(&overlap, &first, &second))
              << orvanta_test::text_of(controls[a]).c_str() << " over " << orvanta_test::text_of(controls[b]).c_str();
        }
      }
    }
  }
  click(window, orvanta_tray::SETTINGS_CANCEL);
}

TEST(WindowsSettingsWindow, TestUploadSaysTheServicesAnswerInWords) {
  struct Case {
    const char* what;
    int status;  // 0: nothing listens
    const char* said;
  };
  const Case cases[] = {
      {"accepted", 200, "Accepted: the service took the test clip."},
      {"wrong key", 401, "Refused (401): wrong key?"},
      {"nothing there", 0, "Unreachable: nothing answers at that address."},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    orvanta_test::TestServer server(orvanta_test::TestServerOptions{.tls = false});
    orvanta_test::TestReply refusal;
    refusal.status = test.status;
    refusal.body = R"({"ok": false, "error": "bad key"})";
    if (test.status != 200) server.set_reply(refusal);
    const std::string url =
        test.status ? server.url()
                    : "http://127.0.0.1:" + std::to_string(orvanta_test::unused_local_port()) + "/api/upload.php";
    TempDir dir;
    write_config(dir, Json{{"upload_url", "https://clips.example.org/api/upload.php"}, {"api_key", "saved key"}});
    const std::string before = orvanta_test::read_file(dir.path() / "config.json");
    Saves saves;
    const HWND window = open_window(dir, saves);
    // The test sends what is typed in, not what is saved.
    type(window, "upload_url", url);
    type(window, "api_key", "typed key");
    click(window, orvanta_tray::SETTINGS_TEST_UPLOAD);
    const HWND answer = item(window, orvanta_tray::SETTINGS_TEST_ANSWER);
    EXPECT_TRUE(pump_until([&] { return IsWindowEnabled(item(window, orvanta_tray::SETTINGS_TEST_UPLOAD)); },
                           std::chrono::minutes(4)));
    EXPECT_EQ(text_of(answer), test.said);
    if (test.status) {
      ASSERT_EQ(server.requests().size(), 1u);
      bool key_sent = false;
      for (const auto& part : server.requests()[0].parts)
        key_sent |= part.name == "api_key" && part.content == "typed key";
      EXPECT_TRUE(key_sent);
    }
    EXPECT_EQ(orvanta_test::read_file(dir.path() / "config.json"), before) << "the test changed the settings";
    click(window, orvanta_tray::SETTINGS_CANCEL);
  }
}

TEST(WindowsSettingsWindow, ShowsTheAgentsPreviewWithItsBoxesAndAsksForItWhileOpen) {
  Com com;
  TempDir dir;
  write_config(dir, Json{{"upload_url", "https://clips.example.org/api/upload.php"}, {"min_motion_area", 1000}});
  fs::create_directories(dir.path() / "preview");
  write_jpeg(dir.path() / "preview" / "preview.jpg", 160, 120, 200, 60, 0);
  const std::string first_figures = Json{{"updated_unix", now_unix()},
                                         {"width", 160},
                                         {"height", 120},
                                         {"motion_area", 1200},
                                         {"min_motion_area", 1000},
                                         {"boxes", Json::array({Json::array({40, 30, 80, 60})})}}
                                        .dump();
  orvanta_test::write_file(dir.path() / "preview" / "preview.json", first_figures);
  Saves saves;
  const HWND window = open_window(dir, saves);
  const std::int64_t opened = now_unix();
  show_page(window, orvanta_tray::FormPage::motion);
  const HWND now = item(window, orvanta_tray::SETTINGS_MOTION_NOW);
  EXPECT_TRUE(pump_until([&] { return text_of(now) == "Now: 1200"; })) << text_of(now);
  // A screen reader hears what it shows.
  EXPECT_EQ(text_of(item(window, orvanta_tray::SETTINGS_PICTURE)), "Camera picture: motion area 1200 in 1 part");
  // The next picture, within the same second.
  orvanta_test::write_file(dir.path() / "preview" / "preview.json",
                           Json{{"updated_unix", now_unix()},
                                {"width", 160},
                                {"height", 120},
                                {"motion_area", 99},
                                {"min_motion_area", 1000},
                                {"boxes", Json::array({Json::array({0, 0, 5, 5}), Json::array({9, 9, 5, 5})})}}
                               .dump());
  EXPECT_TRUE(pump_until([&] { return text_of(now) == "Now: 99"; })) << text_of(now);
  EXPECT_EQ(text_of(item(window, orvanta_tray::SETTINGS_PICTURE)), "Camera picture: motion area 99 in 2 parts");
  // The first picture's figures again, for the checks of its drawing.
  orvanta_test::write_file(dir.path() / "preview" / "preview.json", first_figures);
  EXPECT_TRUE(pump_until([&] { return text_of(now) == "Now: 1200"; })) << text_of(now);

  // The picture fills the control (the same shape), the box drawn over it in
  // red: 1200 is at least the 1000 typed in.
  const Drawn drawn = draw(item(window, orvanta_tray::SETTINGS_PICTURE));
  ASSERT_GT(drawn.width, 0);
  const int box_left = drawn.width / 4;
  const int box_right = drawn.width * 3 / 4;
  EXPECT_TRUE(near_colour(drawn.at(drawn.width / 8, drawn.height / 2), 0, 60, 200)) << "no picture";
  EXPECT_TRUE(near_colour(drawn.at(drawn.width / 2, drawn.height / 2), 0, 60, 200)) << "the box is filled";
  EXPECT_TRUE(line_near(drawn, box_left, drawn.height / 2, 255, 0, 0));
  EXPECT_TRUE(line_near(drawn, box_right, drawn.height / 2, 255, 0, 0));
  EXPECT_FALSE(line_near(drawn, drawn.width / 8, drawn.height / 2, 255, 0, 0));
  // Below the threshold typed in, yellow.
  type(window, "min_motion_area", "5000");
  pump();
  EXPECT_TRUE(line_near(draw(item(window, orvanta_tray::SETTINGS_PICTURE)), box_left, drawn.height / 2, 255, 220, 0));

  // Asked for, for a few seconds at a time.
  std::optional<orvanta::Request> asked;
  EXPECT_TRUE(pump_until([&] {
    for (const orvanta::Request& request : orvanta::take_requests(dir.path()).requests) asked = request;
    return asked.has_value();
  }));
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->kind, orvanta::RequestKind::preview);
  EXPECT_GE(asked->until, opened + 4);
  EXPECT_LE(asked->until, now_unix() + 5);
  click(window, orvanta_tray::SETTINGS_CANCEL);
}

TEST(WindowsSettingsWindow, ARectangleDraggedOnThePictureIsSavedAsTheMask) {
  if (!orvanta_tray::find_form_field("motion_mask")) GTEST_SKIP() << "this build's settings have no motion_mask";
  Com com;
  TempDir dir;
  write_config(dir, Json{{"upload_url", "https://clips.example.org/api/upload.php"}});
  fs::create_directories(dir.path() / "preview");
  write_jpeg(dir.path() / "preview" / "preview.jpg", 160, 120, 128, 128, 128);
  orvanta_test::write_file(dir.path() / "preview" / "preview.json", Json{{"updated_unix", now_unix()},
                                                                         {"width", 160},
                                                                         {"height", 120},
                                                                         {"motion_area", 0},
                                                                         {"min_motion_area", 5000},
                                                                         {"boxes", Json::array()}}
                                                                        .dump());
  Saves saves;
  const HWND window = open_window(dir, saves);
  show_page(window, orvanta_tray::FormPage::motion);
  const HWND picture = item(window, orvanta_tray::SETTINGS_PICTURE);
  ASSERT_TRUE(pump_until([&] { return text_of(item(window, orvanta_tray::SETTINGS_MOTION_NOW)) == "Now: 0"; }));
  // The left half of the picture dragged over.
  RECT client;
  GetClientRect(picture, &client);
  SendMessageW(picture, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(0, 0));
  SendMessageW(picture, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(client.right / 4, client.bottom / 2));
  SendMessageW(picture, WM_LBUTTONUP, 0, MAKELPARAM(client.right / 2, client.bottom));
  EXPECT_EQ(text_of(field(window, "motion_mask")), orvanta_tray::MASK_FILE_NAME);
  // Shaded where it is left out.
  const Drawn shaded = draw(picture);
  EXPECT_LT(GetRValue(shaded.at(shaded.width / 8, shaded.height / 2)) + 40,
            GetRValue(shaded.at(shaded.width * 7 / 8, shaded.height / 2)));
  click(window, orvanta_tray::SETTINGS_SAVE);
  ASSERT_EQ(orvanta_tray::settings_window(), nullptr) << text_of(item(window, orvanta_tray::SETTINGS_STATUS));
  EXPECT_TRUE(saves.restart_needed);
  EXPECT_EQ(read_config(dir)["motion_mask"], orvanta_tray::MASK_FILE_NAME);
  UINT width = 0;
  UINT height = 0;
  const std::vector<BYTE> mask = read_grey(dir.path() / orvanta_tray::MASK_FILE_NAME, width, height);
  ASSERT_EQ(width, 160u);
  ASSERT_EQ(height, 120u);
  EXPECT_EQ(mask[60 * width + 10], 0) << "the part dragged over is watched";
  EXPECT_EQ(mask[60 * width + 150], 255) << "the part not dragged over is ignored";
}

TEST(WindowsSettingsWindow, TheTrayOpensItAtItsFirstStartAndRestartsTheAgentOnASave) {
  TempDir dir;
  const fs::path folder = orvanta_test::install_programs(dir, {"orvanta_agent", "orvanta_tray", "orvanta_check"});
  // The settings the first start writes: no upload service yet.
  fs::remove(folder / "config.json");
  const fs::path tray_program = folder / "orvanta_tray.exe";
  const fs::path agent = folder / "orvanta_agent.exe";
  orvanta_test::ProcessGuard tray = orvanta_test::start(tray_program);
  ASSERT_TRUE(tray.handle);
  HWND window = nullptr;
  ASSERT_TRUE(orvanta_test::wait_until(
      [&] { return (window = orvanta_test::window_of(orvanta_tray::SETTINGS_WINDOW_CLASS, tray_program)); },
      orvanta_test::PROGRAM_WAIT));
  HWND agent_window = nullptr;
  ASSERT_TRUE(orvanta_test::wait_until(
      [&] { return (agent_window = orvanta_test::window_of(L"OrvantaMonitoringWindow", agent)); },
      orvanta_test::PROGRAM_WAIT));
  orvanta_test::ProcessGuard first_agent = orvanta_test::open_process(orvanta_test::pid_of(agent_window));

  // A new upload address, saved: the agent reads it at its start, so the
  // tray starts it again.
  ASSERT_TRUE(orvanta_test::wait_until([&] { return fs::exists(folder / "config.json"); }, orvanta_test::PROGRAM_WAIT));
  SendMessageW(field(window, "upload_url"), WM_SETTEXT, 0,
               reinterpret_cast<LPARAM>(L"https://127.0.0.1:8765/api/upload.php"));
  PostMessageW(window, WM_COMMAND, MAKEWPARAM(orvanta_tray::SETTINGS_SAVE, BN_CLICKED), 0);
  EXPECT_TRUE(orvanta_test::wait_until([&] { return !IsWindow(window); }, orvanta_test::PROGRAM_WAIT));
  EXPECT_EQ((*orvanta::read_settings_file(folder / "config.json").json)["upload_url"],
            "https://127.0.0.1:8765/api/upload.php");
  EXPECT_NE(first_agent.wait_for_exit(), -1) << "the agent was not stopped";
  HWND second_window = nullptr;
  EXPECT_TRUE(orvanta_test::wait_until(
      [&] {
        second_window = orvanta_test::window_of(L"OrvantaMonitoringWindow", agent);
        return second_window && orvanta_test::pid_of(second_window) != orvanta_test::pid_of(agent_window);
      },
      orvanta_test::PROGRAM_WAIT))
      << "the agent was not started again";
  orvanta_test::ProcessGuard second_agent =
      second_window ? orvanta_test::open_process(orvanta_test::pid_of(second_window)) : orvanta_test::ProcessGuard();

  // "Settings..." opens it again: a row's command id is 1 + its place.
  const HWND tray_window = orvanta_test::window_of(L"OrvantaTrayWindow", tray_program, false);
  ASSERT_NE(tray_window, nullptr);
  const std::vector<orvanta_tray::MenuItem>& menu = orvanta_tray::tray_menu();
  const auto settings_row = std::find_if(menu.begin(), menu.end(),
                                         [](const orvanta_tray::MenuItem& row) { return row.text == "Settings..."; });
  ASSERT_NE(settings_row, menu.end());
  PostMessageW(tray_window, WM_COMMAND, static_cast<WPARAM>(settings_row - menu.begin()) + 1, 0);
  EXPECT_TRUE(orvanta_test::wait_until(
      [&] { return orvanta_test::window_of(orvanta_tray::SETTINGS_WINDOW_CLASS, tray_program) != nullptr; },
      orvanta_test::PROGRAM_WAIT));

  PostMessageW(tray_window, WM_CLOSE, 0, 0);
  EXPECT_EQ(tray.wait_for_exit(), 0);
  if (second_agent.handle) {
    EXPECT_NE(second_agent.wait_for_exit(), -1);
  }
}
