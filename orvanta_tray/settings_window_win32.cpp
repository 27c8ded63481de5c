// The settings window on Win32; see settings_window_win32.h.
//
// The window is a plain top-level window whose controls are its own
// children, laid over a tab control rather than inside it, so that the
// dialog keys (IsDialogMessage) and mnemonics reach every control of the page
// shown and none of the pages hidden. The pages' controls are made once, in
// the order Tab visits them, and shown or hidden with their page; the tab
// control lies under them all, and so comes last in Tab's round.
//
// Enter and Escape are taken before IsDialogMessage, which in a plain window
// would send Enter to a focused push button: Enter saves wherever the focus
// is, and Space presses the button that has it.
//
// The preview is read from the agent's files on a timer: the figures first,
// then the picture, taken only when its size is the figures' own, so that a
// picture and the figures of another pass are never shown together.
#include "settings_window_win32.h"

#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>
#include <wincodec.h>
#include <windowsx.h>
#include <wrl/client.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "camera_list.h"
#include "json.h"
#include "orvanta_names.h"
#include "platform.h"
#include "requests.h"
#include "settings_file.h"
#include "settings_form.h"

namespace orvanta_tray {

namespace {

namespace fs = std::filesystem;
using Microsoft::WRL::ComPtr;

// The layout at 96 DPI, scaled to the window's.
constexpr int BASE_DPI = 96;
constexpr int CLIENT_WIDTH = 560;
constexpr int MARGIN = 11;
constexpr int PAGE_PADDING = 10;
constexpr int ROW_HEIGHT = 23;
constexpr int ROW_GAP = 7;
constexpr int COLUMN_GAP = 8;
constexpr int NUMBER_WIDTH = 90;
constexpr int PICTURE_WIDTH = 320;
constexpr int PICTURE_HEIGHT = 240;
constexpr int BUTTON_MIN_WIDTH = 75;
constexpr int BUTTON_PADDING = 24;
constexpr int CHECK_GAP = 6;
constexpr int ANSWER_LINES = 3;
constexpr int STATUS_LINES = 2;
constexpr int FONT_POINTS = 9;
constexpr wchar_t FONT_FACE[] = L"Segoe UI";
constexpr DWORD WINDOW_STYLE = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
// The icon every program carries (cmake/windows/program.rc.in).
constexpr int PROGRAM_ICON_ID = 1;

constexpr wchar_t PICTURE_CLASS[] = L"OrvantaSettingsPicture";
constexpr UINT TEST_ANSWER_MESSAGE = WM_APP + 1;
constexpr UINT_PTR PREVIEW_TIMER = 1;
constexpr UINT_PTR REQUEST_TIMER = 2;
// The agent publishes about twice a second; the window asks for the preview
// for 5 s at a time, every 2 s, so that it stops soon after the window closes.
constexpr UINT PREVIEW_READ_MS = 500;
constexpr UINT PREVIEW_REQUEST_MS = 2000;
constexpr std::int64_t PREVIEW_LEASE_SECONDS = 5;
// A picture older than this says that no agent publishes any more.
constexpr std::int64_t PREVIEW_STALE_SECONDS = 10;
constexpr const char* PREVIEW_FOLDER = "preview";
constexpr const char* PREVIEW_IMAGE = "preview.jpg";
constexpr const char* PREVIEW_FIGURES = "preview.json";
constexpr const char* CLIPS_FOLDER = "clips";
// The size a mask is drawn at when neither a preview nor the settings say better.
constexpr int MASK_DEFAULT_WIDTH = 640;
constexpr int MASK_DEFAULT_HEIGHT = 480;
// How much of its light a masked pixel keeps, in 256ths.
constexpr int MASKED_KEEPS = 100;
constexpr int FIELD_ID_BASE = 1000;
constexpr int FIELD_ID_STEP = 2;

constexpr FormPage PAGES[] = {FormPage::upload, FormPage::camera, FormPage::motion, FormPage::clips};

std::wstring widen(const std::string& text) { return platform::utf8_to_path(text).native(); }
std::string narrow(const std::wstring& text) { return platform::path_to_utf8(fs::path(text)); }

std::wstring window_text(HWND control) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(control)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(control, text.data(), static_cast<int>(text.size()))));
  return text;
}

// How a row's input is as wide: the rest of the row, a number's width, or
// its own text's.
enum class Width { fill, number, own_text };

// One line of a page: a label with its input, or a control of its own
// (a check box, a button, the picture) in the inputs' column.
struct Row {
  HWND label = nullptr;
  HWND input = nullptr;
  Width width = Width::fill;
  // Controls right of the input, each as wide as its text (a button with
  // its padding, a check box with its box); `beside_text` reserves room for
  // a text that changes.
  std::vector<HWND> beside;
  std::wstring beside_text;
  // Lines of text tall (a static that wraps); 0 for a row's usual height.
  int lines = 0;
  bool picture = false;
};

struct FieldControls {
  const FormField* field = nullptr;
  HWND label = nullptr;
  HWND input = nullptr;
  HWND show = nullptr;
};

// The last preview shown, in its picture's pixels.
struct Preview {
  HBITMAP bitmap = nullptr;
  int width = 0;
  int height = 0;
  std::int64_t updated_unix = 0;
  // The figures' text as read: every picture the agent publishes has its own
  // (the time changes only once a second).
  std::string figures_text;
  double motion_area = 0.0;
  std::vector<RECT> boxes;
};

// The mask as drawn: one byte a pixel, 0 where motion is ignored and 255
// where it is watched, top row first.
struct Mask {
  int width = 0;
  int height = 0;
  std::vector<BYTE> watched;
  bool changed = false;
};

struct SettingsWindow {
  HWND window = nullptr;
  HWND tabs = nullptr;
  HWND status = nullptr;
  HWND save = nullptr;
  HWND cancel = nullptr;
  HWND test_upload = nullptr;
  HWND test_answer = nullptr;
  HWND picture = nullptr;
  HWND motion_now = nullptr;
  HWND clear_mask = nullptr;
  HWND clips_folder = nullptr;
  HWND open_clips = nullptr;
  fs::path agent_dir;
  fs::path check_program;
  SettingsSaved saved;
  SettingsForm form;
  std::vector<FieldControls> fields;
  std::map<FormPage, std::vector<Row>> rows;
  std::map<FormPage, std::vector<HWND>> controls;
  // The camera list's entries: the camera_index text each stands for, or
  // nothing for the network camera.
  std::vector<std::optional<std::string>> camera_entries;
  HFONT font = nullptr;
  FormPage page = FormPage::upload;
  HWND focus_when_inactive = nullptr;
  Preview preview;
  Mask mask;
  bool dragging = false;
  POINT drag_from{};
  POINT drag_to{};
  // The test upload whose answer is awaited; an answer of an earlier one
  // (or one for a window closed meanwhile) is dropped.
  std::uint64_t test_number = 0;
};

SettingsWindow* OPEN = nullptr;
std::uint64_t TEST_UPLOADS = 0;

int scaled(int pixels, UINT dpi) { return MulDiv(pixels, static_cast<int>(dpi), BASE_DPI); }

const FieldControls* field_controls(const SettingsWindow& settings, const std::string& name) {
  for (const FieldControls& controls : settings.fields) {
    if (controls.field->name == name) return &controls;
  }
  return nullptr;
}

HWND field_input(const SettingsWindow& settings, const std::string& name) {
  const FieldControls* controls = field_controls(settings, name);
  return controls ? controls->input : nullptr;
}

// ---- Mnemonics --------------------------------------------------------

// `text` with an ampersand before the letter that becomes its mnemonic: the
// first letter of a word that `taken` does not hold yet, else any such
// letter; the letter is added to `taken`. Text that has one keeps it.
std::string with_mnemonic(const std::string& text, std::string& taken) {
  if (text.find('&') != std::string::npos) return text;
  const auto free = [&taken](char c) {
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::isalnum(static_cast<unsigned char>(c)) && taken.find(lower) == std::string::npos;
  };
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < text.size() && !chosen; ++i) {
    if ((i == 0 || text[i - 1] == ' ') && free(text[i])) chosen = i;
  }
  for (std::size_t i = 0; i < text.size() && !chosen; ++i) {
    if (free(text[i])) chosen = i;
  }
  if (!chosen) return text;
  taken += static_cast<char>(std::tolower(static_cast<unsigned char>(text[*chosen])));
  return text.substr(0, *chosen) + "&" + text.substr(*chosen);
}

// The mnemonics of the buttons under the pages, which no page may use.
constexpr const char* SAVE_TEXT = "&Save";
constexpr const char* WINDOW_WIDE_MNEMONICS = "s";

// ---- Controls ---------------------------------------------------------

HWND make_control(SettingsWindow& settings, FormPage page, const wchar_t* control_class, const std::string& text,
                  DWORD style, int id = 0, DWORD ex_style = 0) {
  HWND control = CreateWindowExW(ex_style, control_class, widen(text).c_str(), WS_CHILD | WS_CLIPSIBLINGS | style, 0, 0,
                                 0, 0, settings.window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                 GetModuleHandleW(nullptr), nullptr);
  settings.controls[page].push_back(control);
  return control;
}

HWND make_label(SettingsWindow& settings, FormPage page, const std::string& text, std::string& taken) {
  return make_control(settings, page, L"STATIC", with_mnemonic(text, taken), SS_LEFT | SS_CENTERIMAGE);
}

HWND make_edit(SettingsWindow& settings, FormPage page, int id, DWORD style = 0) {
  return make_control(settings, page, L"EDIT", "", WS_TABSTOP | ES_AUTOHSCROLL | style, id, WS_EX_CLIENTEDGE);
}

HWND make_button(SettingsWindow& settings, FormPage page, const std::string& text, int id, DWORD style) {
  return make_control(settings, page, L"BUTTON", text, WS_TABSTOP | style, id);
}

bool is_number_field(const FormField& field) {
  return field.setting && (field.setting->kind == orvanta::SettingKind::whole_number ||
                           field.setting->kind == orvanta::SettingKind::real);
}

// The camera list: the cameras this PC has, by their names (DirectShow's),
// the one the settings name among them even when it is not listed, then the
// network camera.
void make_camera_list(SettingsWindow& settings, HWND list) {
  settings.camera_entries.clear();
  const std::string chosen = settings.form.values["camera_index"];
  for (const CameraChoice& choice : camera_choices(orvanta::list_cameras(), std::atoi(chosen.c_str()))) {
    settings.camera_entries.emplace_back(std::to_string(choice.index));
    SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(widen(choice.text).c_str()));
  }
  settings.camera_entries.emplace_back(std::nullopt);
  SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(L"Network camera"));
  std::size_t selected = settings.camera_entries.size() - 1;
  if (!settings.form.network_camera) {
    for (std::size_t entry = 0; entry < settings.camera_entries.size(); ++entry) {
      if (settings.camera_entries[entry] == chosen) selected = entry;
    }
  }
  SendMessageW(list, CB_SETCURSEL, selected, 0);
}

bool network_camera_chosen(const SettingsWindow& settings) {
  const HWND list = field_input(settings, "camera_index");
  if (!list) return settings.form.network_camera;
  const LRESULT selected = SendMessageW(list, CB_GETCURSEL, 0, 0);
  return selected >= 0 && static_cast<std::size_t>(selected) < settings.camera_entries.size() &&
         !settings.camera_entries[static_cast<std::size_t>(selected)];
}

// The network camera's fields count only while it is chosen.
void enable_network_camera_fields(SettingsWindow& settings) {
  const bool network = network_camera_chosen(settings);
  for (const char* name : {orvanta::CAMERA_URL_SETTING, CAMERA_USER_FIELD, CAMERA_PASSWORD_FIELD}) {
    if (const FieldControls* controls = field_controls(settings, name)) {
      EnableWindow(controls->label, network);
      EnableWindow(controls->input, network);
      if (controls->show) EnableWindow(controls->show, network);
    }
  }
}

void show_form_values(SettingsWindow& settings) {
  for (const FieldControls& controls : settings.fields) {
    const FormField& field = *controls.field;
    if (field.name == "camera_index") continue;
    if (field.input == FieldInput::check) {
      Button_SetCheck(controls.input, field_checked(settings.form, field.name) ? BST_CHECKED : BST_UNCHECKED);
    } else {
      SetWindowTextW(controls.input, widen(settings.form.values[field.name]).c_str());
    }
  }
}

// What the controls hold, into the form.
void take_form_values(SettingsWindow& settings) {
  for (const FieldControls& controls : settings.fields) {
    const FormField& field = *controls.field;
    if (field.name == "camera_index") {
      const LRESULT selected = SendMessageW(controls.input, CB_GETCURSEL, 0, 0);
      settings.form.network_camera = network_camera_chosen(settings);
      if (!settings.form.network_camera && selected >= 0) {
        settings.form.values[field.name] = *settings.camera_entries[static_cast<std::size_t>(selected)];
      }
    } else if (field.input == FieldInput::check) {
      set_field_checked(settings.form, field.name, Button_GetCheck(controls.input) == BST_CHECKED);
    } else {
      settings.form.values[field.name] = narrow(window_text(controls.input));
    }
  }
}

void make_field_row(SettingsWindow& settings, const FormField& field, std::string& taken) {
  FieldControls controls;
  controls.field = &field;
  Row row;
  const int id = settings_field_id(field.name);
  const FormPage page = field.page;
  if (field.input == FieldInput::check) {
    controls.input = make_button(settings, page, with_mnemonic(field.label, taken), id, BS_AUTOCHECKBOX);
    row.input = controls.input;
    row.width = Width::own_text;
  } else {
    controls.label = make_label(settings, page, field.label, taken);
    row.label = controls.label;
    if (field.name == "camera_index") {
      controls.input = make_control(settings, page, L"COMBOBOX", "", WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, id);
      make_camera_list(settings, controls.input);
    } else {
      controls.input = make_edit(settings, page, id, field.input == FieldInput::secret ? ES_PASSWORD : 0);
    }
    row.input = controls.input;
    // A camera's name may be long; a number is short.
    row.width = is_number_field(field) && field.name != "camera_index" ? Width::number : Width::fill;
    // An empty PC name stands for the computer's own, which it then shows.
    if (field.name == "pc_id") {
      SendMessageW(controls.input, EM_SETCUEBANNER, TRUE,
                   reinterpret_cast<LPARAM>(widen(platform::computer_name()).c_str()));
    }
    if (field.input == FieldInput::secret) {
      controls.show = make_button(settings, page, with_mnemonic("Show", taken), id + SHOW_BOX_OFFSET, BS_AUTOCHECKBOX);
      row.beside.push_back(controls.show);
    }
    if (field.name == "min_motion_area") {
      settings.motion_now = make_control(settings, page, L"STATIC", "", SS_LEFT | SS_CENTERIMAGE, SETTINGS_MOTION_NOW);
      row.beside.push_back(settings.motion_now);
      row.beside_text = L"Now: 000000000";
    }
    if (field.name == "motion_mask") {
      settings.clear_mask =
          make_button(settings, page, with_mnemonic("Clear mask", taken), SETTINGS_CLEAR_MASK, BS_PUSHBUTTON);
      row.beside.push_back(settings.clear_mask);
    }
  }
  settings.fields.push_back(controls);
  settings.rows[page].push_back(std::move(row));
}

// Every page's controls, page by page, in the order Tab visits them.
void make_pages(SettingsWindow& settings) {
  const std::vector<FormField>& fields = settings_form_fields();
  for (const FormPage page : PAGES) {
    std::string taken = WINDOW_WIDE_MNEMONICS;
    for (const FormField& field : fields) {
      if (field.page == page) make_field_row(settings, field, taken);
    }
    if (page == FormPage::upload) {
      Row button_row;
      settings.test_upload =
          make_button(settings, page, with_mnemonic("Test upload", taken), SETTINGS_TEST_UPLOAD, BS_PUSHBUTTON);
      button_row.input = settings.test_upload;
      button_row.width = Width::own_text;
      settings.rows[page].push_back(button_row);
      Row answer_row;
      settings.test_answer =
          make_control(settings, page, L"STATIC", "", SS_LEFT | SS_NOPREFIX | SS_EDITCONTROL, SETTINGS_TEST_ANSWER);
      answer_row.input = settings.test_answer;
      answer_row.lines = ANSWER_LINES;
      settings.rows[page].push_back(answer_row);
    }
    if (page == FormPage::motion) {
      Row picture_row;
      settings.picture = make_control(settings, page, PICTURE_CLASS, "", 0, SETTINGS_PICTURE);
      picture_row.input = settings.picture;
      picture_row.picture = true;
      settings.rows[page].push_back(picture_row);
      if (find_form_field("motion_mask")) {
        Row hint_row;
        hint_row.input =
            make_control(settings, page, L"STATIC", "Drag on the picture to leave a part out.", SS_LEFT | SS_NOPREFIX);
        hint_row.lines = 1;
        settings.rows[page].push_back(hint_row);
      }
    }
    if (page == FormPage::clips) {
      Row folder_row;
      folder_row.label = make_label(settings, page, "Clips folder", taken);
      settings.clips_folder = make_edit(settings, page, SETTINGS_CLIPS_FOLDER, ES_READONLY);
      SetWindowTextW(settings.clips_folder, (settings.agent_dir / CLIPS_FOLDER).c_str());
      settings.open_clips =
          make_button(settings, page, with_mnemonic("Open", taken), SETTINGS_OPEN_CLIPS, BS_PUSHBUTTON);
      folder_row.input = settings.clips_folder;
      folder_row.beside.push_back(settings.open_clips);
      settings.rows[page].push_back(folder_row);
    }
  }
}

// ---- Layout -----------------------------------------------------------

SIZE text_size(HDC dc, const std::wstring& text) {
  RECT box{0, 0, 0, 0};
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &box, DT_CALCRECT | DT_SINGLELINE);
  return {box.right - box.left, box.bottom - box.top};
}

// The width a control takes for its own text: a button's padding around it,
// a check box's box and gap before it.
int own_width(HDC dc, HWND control, UINT dpi) {
  const int text = text_size(dc, window_text(control)).cx;
  wchar_t control_class[16] = L"";
  GetClassNameW(control, control_class, 16);
  if (std::wstring(control_class) != L"Button") return text;
  const LONG style = GetWindowLongW(control, GWL_STYLE) & BS_TYPEMASK;
  if (style == BS_AUTOCHECKBOX || style == BS_CHECKBOX) {
    return text + GetSystemMetricsForDpi(SM_CXMENUCHECK, dpi) + scaled(CHECK_GAP, dpi);
  }
  return std::max(scaled(BUTTON_MIN_WIDTH, dpi), text + scaled(BUTTON_PADDING, dpi));
}

void set_fonts(SettingsWindow& settings, UINT dpi) {
  HFONT font = CreateFontW(-MulDiv(FONT_POINTS, static_cast<int>(dpi), 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                           DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                           DEFAULT_PITCH | FF_DONTCARE, FONT_FACE);
  for (HWND child = GetWindow(settings.window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  }
  if (settings.font) DeleteObject(settings.font);
  settings.font = font;
}

// Places every control for `dpi` and sizes the window to hold the tallest
// page.
void lay_out(SettingsWindow& settings, UINT dpi) {
  set_fonts(settings, dpi);
  const auto s = [dpi](int pixels) { return scaled(pixels, dpi); };
  HDC dc = GetDC(settings.window);
  HGDIOBJ old_font = SelectObject(dc, settings.font);
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  const int line_height = metrics.tmHeight;

  const int client_width = s(CLIENT_WIDTH);
  const int tab_width = client_width - 2 * s(MARGIN);
  // The tab's own frame around its page, measured on a tab of its final width.
  constexpr int PROBE_HEIGHT = 1000;
  SetWindowPos(settings.tabs, nullptr, s(MARGIN), s(MARGIN), tab_width, PROBE_HEIGHT, SWP_NOZORDER | SWP_NOACTIVATE);
  RECT display{0, 0, tab_width, PROBE_HEIGHT};
  TabCtrl_AdjustRect(settings.tabs, FALSE, &display);
  const int page_left = s(MARGIN) + display.left + s(PAGE_PADDING);
  const int page_right = s(MARGIN) + display.right - s(PAGE_PADDING);
  const int page_top = s(MARGIN) + display.top + s(PAGE_PADDING);

  int label_width = 0;
  for (const auto& [page, rows] : settings.rows) {
    for (const Row& row : rows) {
      if (row.label) label_width = std::max(label_width, static_cast<int>(text_size(dc, window_text(row.label)).cx));
    }
  }
  const int input_left = page_left + label_width + s(COLUMN_GAP);

  int page_bottom = page_top;
  for (auto& [page, rows] : settings.rows) {
    int top = page_top;
    for (const Row& row : rows) {
      int height = s(ROW_HEIGHT);
      if (row.lines > 0) height = row.lines * line_height;
      if (row.picture) height = s(PICTURE_HEIGHT);
      if (row.label) MoveWindow(row.label, page_left, top, label_width, height, FALSE);
      int beside_width = 0;
      for (HWND beside : row.beside) {
        const int width = row.beside_text.empty() ? own_width(dc, beside, dpi) : text_size(dc, row.beside_text).cx;
        beside_width += s(COLUMN_GAP) + width;
      }
      int input_width = page_right - input_left - beside_width;
      if (row.width == Width::number) input_width = s(NUMBER_WIDTH);
      if (row.width == Width::own_text) input_width = own_width(dc, row.input, dpi);
      if (row.picture) input_width = s(PICTURE_WIDTH);
      // A drop-down list's height is that of its open list.
      const int input_height = row.input == field_input(settings, "camera_index") ? height * 8 : height;
      MoveWindow(row.input, input_left, top, input_width, input_height, FALSE);
      int left = input_left + input_width;
      for (HWND beside : row.beside) {
        const int width = row.beside_text.empty() ? own_width(dc, beside, dpi) : text_size(dc, row.beside_text).cx;
        left += s(COLUMN_GAP);
        MoveWindow(beside, left, top, width, height, FALSE);
        left += width;
      }
      top += height + s(ROW_GAP);
    }
    page_bottom = std::max(page_bottom, top - s(ROW_GAP));
  }
  const int tab_height = page_bottom + s(PAGE_PADDING) + (PROBE_HEIGHT - display.bottom) - s(MARGIN);
  SetWindowPos(settings.tabs, nullptr, s(MARGIN), s(MARGIN), tab_width, tab_height, SWP_NOZORDER | SWP_NOACTIVATE);

  // Under the pages: what Save found on the left, the buttons on the right.
  const int bottom_top = s(MARGIN) + tab_height + s(MARGIN);
  const int button_height = s(ROW_HEIGHT);
  const int bottom_height = std::max(button_height, STATUS_LINES * line_height);
  const int cancel_width = own_width(dc, settings.cancel, dpi);
  const int save_width = own_width(dc, settings.save, dpi);
  const int cancel_left = client_width - s(MARGIN) - cancel_width;
  const int save_left = cancel_left - s(COLUMN_GAP) - save_width;
  MoveWindow(settings.save, save_left, bottom_top, save_width, button_height, FALSE);
  MoveWindow(settings.cancel, cancel_left, bottom_top, cancel_width, button_height, FALSE);
  MoveWindow(settings.status, s(MARGIN), bottom_top, save_left - s(COLUMN_GAP) - s(MARGIN), bottom_height, FALSE);
  const int client_height = bottom_top + bottom_height + s(MARGIN);

  SelectObject(dc, old_font);
  ReleaseDC(settings.window, dc);

  RECT frame{0, 0, client_width, client_height};
  AdjustWindowRectExForDpi(&frame, WINDOW_STYLE, FALSE, 0, dpi);
  SetWindowPos(settings.window, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  InvalidateRect(settings.window, nullptr, TRUE);
}

void show_page(SettingsWindow& settings, FormPage page) {
  settings.page = page;
  TabCtrl_SetCurSel(settings.tabs, static_cast<int>(page));
  const HWND focus = GetFocus();
  for (auto& [each, controls] : settings.controls) {
    for (HWND control : controls) {
      ShowWindow(control, each == page ? SW_SHOWNA : SW_HIDE);
    }
  }
  // A focus left on a control of a hidden page goes to the tabs.
  if (focus && focus != settings.tabs && IsChild(settings.window, focus) && !IsWindowVisible(focus)) {
    SetFocus(settings.tabs);
  }
}

void say(SettingsWindow& settings, const std::string& text) { SetWindowTextW(settings.status, widen(text).c_str()); }

// ---- Images (WIC) -----------------------------------------------------

ComPtr<IWICImagingFactory> imaging_factory() {
  ComPtr<IWICImagingFactory> factory;
  CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                   reinterpret_cast<void**>(factory.GetAddressOf()));
  return factory;
}

// A decoded frame converted to `format`, with its size.
struct Decoded {
  ComPtr<IWICFormatConverter> pixels;
  UINT width = 0;
  UINT height = 0;
};

std::optional<Decoded> decode(IWICImagingFactory* factory, IWICBitmapDecoder* decoder, REFWICPixelFormatGUID format) {
  ComPtr<IWICBitmapFrameDecode> frame;
  Decoded decoded;
  if (FAILED(decoder->GetFrame(0, frame.GetAddressOf())) ||
      FAILED(factory->CreateFormatConverter(decoded.pixels.GetAddressOf())) ||
      FAILED(decoded.pixels->Initialize(frame.Get(), format, WICBitmapDitherTypeNone, nullptr, 0.0,
                                        WICBitmapPaletteTypeCustom)) ||
      FAILED(decoded.pixels->GetSize(&decoded.width, &decoded.height)) || decoded.width == 0 || decoded.height == 0) {
    return std::nullopt;
  }
  return decoded;
}

// A top-down 32-bit DIB section of that size, and its pixels.
HBITMAP make_dib(int width, int height, void** bits) {
  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof(format.bmiHeader);
  format.bmiHeader.biWidth = width;
  format.bmiHeader.biHeight = -height;
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 32;
  format.bmiHeader.biCompression = BI_RGB;
  return CreateDIBSection(nullptr, &format, DIB_RGB_COLORS, bits, nullptr, 0);
}

// A JPEG file's bytes as a bitmap of the screen's kind.
HBITMAP decode_jpeg(const std::string& jpeg, int& width, int& height) {
  ComPtr<IWICImagingFactory> factory = imaging_factory();
  ComPtr<IWICStream> stream;
  ComPtr<IWICBitmapDecoder> decoder;
  if (!factory || FAILED(factory->CreateStream(stream.GetAddressOf())) ||
      FAILED(stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(jpeg.data())),
                                          static_cast<DWORD>(jpeg.size()))) ||
      FAILED(factory->CreateDecoderFromStream(stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand,
                                              decoder.GetAddressOf()))) {
    return nullptr;
  }
  const std::optional<Decoded> decoded = decode(factory.Get(), decoder.Get(), GUID_WICPixelFormat32bppBGR);
  if (!decoded) return nullptr;
  void* bits = nullptr;
  HBITMAP bitmap = make_dib(static_cast<int>(decoded->width), static_cast<int>(decoded->height), &bits);
  if (!bitmap) return nullptr;
  const UINT stride = decoded->width * 4;
  if (FAILED(decoded->pixels->CopyPixels(nullptr, stride, stride * decoded->height, static_cast<BYTE*>(bits)))) {
    DeleteObject(bitmap);
    return nullptr;
  }
  width = static_cast<int>(decoded->width);
  height = static_cast<int>(decoded->height);
  return bitmap;
}

// A picture file (PNG, or any kind WIC reads) as a mask: its light pixels
// watched, its dark ones not. Nothing for a file WIC cannot read (a PGM).
std::optional<Mask> read_mask(const fs::path& path) {
  ComPtr<IWICImagingFactory> factory = imaging_factory();
  ComPtr<IWICBitmapDecoder> decoder;
  if (!factory || FAILED(factory->CreateDecoderFromFilename(path.c_str(), nullptr, GENERIC_READ,
                                                            WICDecodeMetadataCacheOnDemand, decoder.GetAddressOf()))) {
    return std::nullopt;
  }
  const std::optional<Decoded> decoded = decode(factory.Get(), decoder.Get(), GUID_WICPixelFormat8bppGray);
  if (!decoded) return std::nullopt;
  Mask mask;
  mask.width = static_cast<int>(decoded->width);
  mask.height = static_cast<int>(decoded->height);
  mask.watched.resize(static_cast<std::size_t>(mask.width) * static_cast<std::size_t>(mask.height));
  if (FAILED(decoded->pixels->CopyPixels(nullptr, decoded->width, static_cast<UINT>(mask.watched.size()),
                                         mask.watched.data()))) {
    return std::nullopt;
  }
  for (BYTE& pixel : mask.watched) pixel = pixel >= 128 ? 255 : 0;
  return mask;
}

// Writes the mask as an 8-bit grey PNG at `path`: a new file renamed over the
// old one. The error's text when it could not.
std::optional<std::string> write_mask(const Mask& mask, const fs::path& path) {
  fs::path new_file = path;
  new_file += ".new";
  ComPtr<IWICImagingFactory> factory = imaging_factory();
  ComPtr<IWICStream> stream;
  ComPtr<IWICBitmapEncoder> encoder;
  ComPtr<IWICBitmapFrameEncode> frame;
  WICPixelFormatGUID format = GUID_WICPixelFormat8bppGray;
  HRESULT result = factory ? S_OK : E_FAIL;
  if (SUCCEEDED(result)) result = factory->CreateStream(stream.GetAddressOf());
  if (SUCCEEDED(result)) result = stream->InitializeFromFilename(new_file.c_str(), GENERIC_WRITE);
  if (SUCCEEDED(result)) result = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.GetAddressOf());
  if (SUCCEEDED(result)) result = encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache);
  if (SUCCEEDED(result)) result = encoder->CreateNewFrame(frame.GetAddressOf(), nullptr);
  if (SUCCEEDED(result)) result = frame->Initialize(nullptr);
  if (SUCCEEDED(result)) result = frame->SetSize(static_cast<UINT>(mask.width), static_cast<UINT>(mask.height));
  if (SUCCEEDED(result)) result = frame->SetPixelFormat(&format);
  if (SUCCEEDED(result) && !IsEqualGUID(format, GUID_WICPixelFormat8bppGray)) result = E_FAIL;
  if (SUCCEEDED(result)) {
    result = frame->WritePixels(static_cast<UINT>(mask.height), static_cast<UINT>(mask.width),
                                static_cast<UINT>(mask.watched.size()), const_cast<BYTE*>(mask.watched.data()));
  }
  if (SUCCEEDED(result)) result = frame->Commit();
  if (SUCCEEDED(result)) result = encoder->Commit();
  frame.Reset();
  encoder.Reset();
  stream.Reset();
  if (SUCCEEDED(result) && MoveFileExW(new_file.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) return std::nullopt;
  const std::string error =
      std::system_category().message(SUCCEEDED(result) ? static_cast<int>(GetLastError()) : static_cast<int>(result));
  DeleteFileW(new_file.c_str());
  return error;
}

// ---- The picture --------------------------------------------------------

// Where the picture (or, with none yet, the mask) is drawn in the control:
// as large as fits, its shape kept, centred.
RECT picture_place(const SettingsWindow& settings, const RECT& client) {
  int width = settings.preview.width;
  int height = settings.preview.height;
  if (width <= 0 || height <= 0) {
    width = settings.mask.width > 0 ? settings.mask.width : PICTURE_WIDTH;
    height = settings.mask.height > 0 ? settings.mask.height : PICTURE_HEIGHT;
  }
  const int room_width = client.right - client.left;
  const int room_height = client.bottom - client.top;
  int shown_width = room_width;
  int shown_height = MulDiv(room_width, height, width);
  if (shown_height > room_height) {
    shown_height = room_height;
    shown_width = MulDiv(room_height, width, height);
  }
  const int left = client.left + (room_width - shown_width) / 2;
  const int top = client.top + (room_height - shown_height) / 2;
  return {left, top, left + shown_width, top + shown_height};
}

// Darkens the parts of `place` in the canvas's pixels (top-down BGRA rows
// `canvas_width` wide) that the mask leaves out.
void shade_masked(const Mask& mask, BYTE* canvas, int canvas_width, const RECT& place) {
  const int shown_width = place.right - place.left;
  const int shown_height = place.bottom - place.top;
  if (mask.width <= 0 || shown_width <= 0 || shown_height <= 0) return;
  for (int y = static_cast<int>(place.top); y < place.bottom; ++y) {
    const int row = std::min(mask.height - 1, static_cast<int>((y - place.top) * mask.height / shown_height));
    for (int x = static_cast<int>(place.left); x < place.right; ++x) {
      const int column = std::min(mask.width - 1, static_cast<int>((x - place.left) * mask.width / shown_width));
      if (mask.watched[static_cast<std::size_t>(row) * mask.width + column]) continue;
      BYTE* pixel = canvas + (static_cast<std::size_t>(y) * canvas_width + x) * 4;
      for (int channel = 0; channel < 3; ++channel) {
        pixel[channel] = static_cast<BYTE>(pixel[channel] * MASKED_KEEPS / 256);
      }
    }
  }
}

long long entered_min_motion_area(const SettingsWindow& settings) {
  const HWND input = field_input(settings, "min_motion_area");
  if (!input) return 0;
  try {
    return std::stoll(narrow(window_text(input)));
  } catch (const std::exception&) {
    return 0;
  }
}

void draw_text_in(HDC dc, const RECT& place, const wchar_t* text, HFONT font) {
  HGDIOBJ old = SelectObject(dc, font);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(255, 255, 255));
  RECT box = place;
  DrawTextW(dc, text, -1, &box, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  SelectObject(dc, old);
}

// The picture with the boxes of what moved (red when the motion area is at
// least the min_motion_area typed in, yellow below it), the mask's shade,
// and the rectangle being dragged.
void paint_picture(const SettingsWindow& settings, HDC target, const RECT& client) {
  const int width = client.right - client.left;
  const int height = client.bottom - client.top;
  HDC dc = CreateCompatibleDC(target);
  void* pixels = nullptr;
  HBITMAP canvas = make_dib(width, height, &pixels);
  HGDIOBJ old_canvas = SelectObject(dc, canvas);
  FillRect(dc, &client, static_cast<HBRUSH>(GetStockObject(DKGRAY_BRUSH)));
  const RECT place = picture_place(settings, client);
  const Preview& preview = settings.preview;
  if (preview.bitmap) {
    HDC source = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(source, preview.bitmap);
    SetStretchBltMode(dc, HALFTONE);
    StretchBlt(dc, place.left, place.top, place.right - place.left, place.bottom - place.top, source, 0, 0,
               preview.width, preview.height, SRCCOPY);
    SelectObject(source, old);
    DeleteDC(source);
  }
  if (settings.mask.width > 0) {
    GdiFlush();
    shade_masked(settings.mask, static_cast<BYTE*>(pixels), width, place);
  }
  if (preview.bitmap) {
    const bool motion = preview.motion_area >= static_cast<double>(entered_min_motion_area(settings));
    HPEN pen = CreatePen(PS_SOLID, std::max(1, scaled(2, GetDpiForWindow(settings.picture))),
                         motion ? RGB(255, 0, 0) : RGB(255, 220, 0));
    HGDIOBJ old_pen = SelectObject(dc, pen);
    HGDIOBJ old_brush = SelectObject(dc, GetStockObject(NULL_BRUSH));
    const int shown_width = place.right - place.left;
    const int shown_height = place.bottom - place.top;
    for (const RECT& box : preview.boxes) {
      Rectangle(dc, place.left + MulDiv(box.left, shown_width, preview.width),
                place.top + MulDiv(box.top, shown_height, preview.height),
                place.left + MulDiv(box.right, shown_width, preview.width),
                place.top + MulDiv(box.bottom, shown_height, preview.height));
    }
    SelectObject(dc, old_brush);
    SelectObject(dc, old_pen);
    DeleteObject(pen);
  }
  if (settings.dragging) {
    RECT dragged{std::min(settings.drag_from.x, settings.drag_to.x), std::min(settings.drag_from.y, settings.drag_to.y),
                 std::max(settings.drag_from.x, settings.drag_to.x),
                 std::max(settings.drag_from.y, settings.drag_to.y)};
    FrameRect(dc, &dragged, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  }
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (!preview.bitmap) {
    draw_text_in(dc, client, L"No picture yet: it comes from Orvanta while it runs.", settings.font);
  } else if (now - preview.updated_unix > PREVIEW_STALE_SECONDS) {
    RECT bottom = client;
    bottom.top = bottom.bottom - 2 * scaled(ROW_HEIGHT, GetDpiForWindow(settings.picture));
    draw_text_in(dc, bottom, L"No new picture: is Orvanta running?", settings.font);
  }
  BitBlt(target, client.left, client.top, width, height, dc, 0, 0, SRCCOPY);
  SelectObject(dc, old_canvas);
  DeleteObject(canvas);
  DeleteDC(dc);
}

// The mask to draw on: the one loaded, else a new one of the picture's size
// (the settings' frame size while there is no picture), watched everywhere.
Mask& mask_to_draw_on(SettingsWindow& settings) {
  Mask& mask = settings.mask;
  if (mask.width > 0) return mask;
  mask.width = settings.preview.width;
  mask.height = settings.preview.height;
  if (mask.width <= 0 || mask.height <= 0) {
    const auto setting = [&settings](const char* name, int fallback) {
      try {
        const int number = std::stoi(settings.form.values.count(name) ? settings.form.values[name] : "");
        return number > 0 ? number : fallback;
      } catch (const std::exception&) {
        return fallback;
      }
    };
    mask.width = std::min(setting("frame_width", MASK_DEFAULT_WIDTH), MASK_DEFAULT_WIDTH);
    mask.height = MulDiv(mask.width, setting("frame_height", MASK_DEFAULT_HEIGHT),
                         std::max(1, setting("frame_width", MASK_DEFAULT_WIDTH)));
  }
  mask.watched.assign(static_cast<std::size_t>(mask.width) * static_cast<std::size_t>(mask.height), 255);
  return mask;
}

// The dragged rectangle, in the control's pixels, masked out.
void mask_out(SettingsWindow& settings, POINT from, POINT to) {
  RECT client;
  GetClientRect(settings.picture, &client);
  const RECT place = picture_place(settings, client);
  const int shown_width = place.right - place.left;
  const int shown_height = place.bottom - place.top;
  if (shown_width <= 0 || shown_height <= 0) return;
  Mask& mask = mask_to_draw_on(settings);
  const auto column = [&](LONG x) {
    return std::clamp(MulDiv(x - place.left, mask.width, shown_width), 0, mask.width);
  };
  const auto row = [&](LONG y) { return std::clamp(MulDiv(y - place.top, mask.height, shown_height), 0, mask.height); };
  const int left = column(std::min(from.x, to.x));
  const int right = column(std::max(from.x, to.x));
  const int top = row(std::min(from.y, to.y));
  const int bottom = row(std::max(from.y, to.y));
  if (left >= right || top >= bottom) return;
  for (int y = top; y < bottom; ++y) {
    std::fill_n(mask.watched.begin() + static_cast<std::ptrdiff_t>(y) * mask.width + left, right - left, BYTE{0});
  }
  mask.changed = true;
  if (const HWND input = field_input(settings, "motion_mask")) SetWindowTextW(input, widen(MASK_FILE_NAME).c_str());
}

LRESULT CALLBACK picture_procedure(HWND picture, UINT message, WPARAM wparam, LPARAM lparam) {
  SettingsWindow* settings = OPEN;
  if (!settings || settings->picture != picture) return DefWindowProcW(picture, message, wparam, lparam);
  const bool masks = field_input(*settings, "motion_mask") != nullptr;
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(picture, &paint);
      RECT client;
      GetClientRect(picture, &client);
      paint_picture(*settings, dc, client);
      EndPaint(picture, &paint);
      return 0;
    }
    case WM_PRINTCLIENT: {
      RECT client;
      GetClientRect(picture, &client);
      paint_picture(*settings, reinterpret_cast<HDC>(wparam), client);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;
    case WM_LBUTTONDOWN:
      if (!masks) return 0;
      settings->dragging = true;
      settings->drag_from = settings->drag_to = {GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
      SetCapture(picture);
      return 0;
    case WM_MOUSEMOVE:
      if (settings->dragging) {
        settings->drag_to = {GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
        InvalidateRect(picture, nullptr, FALSE);
      }
      return 0;
    case WM_LBUTTONUP:
      if (settings->dragging) {
        settings->dragging = false;
        ReleaseCapture();
        mask_out(*settings, settings->drag_from, {GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)});
        InvalidateRect(picture, nullptr, FALSE);
      }
      return 0;
    case WM_CAPTURECHANGED:
      settings->dragging = false;
      InvalidateRect(picture, nullptr, FALSE);
      return 0;
    default:
      return DefWindowProcW(picture, message, wparam, lparam);
  }
}

// ---- The preview ------------------------------------------------------

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

void ask_for_preview(const SettingsWindow& settings) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  orvanta::post_request(settings.agent_dir,
                        orvanta::Request{orvanta::RequestKind::preview, now + PREVIEW_LEASE_SECONDS});
}

// Takes the agent's newest preview, when there is one not shown yet.
void read_preview(SettingsWindow& settings) {
  const fs::path folder = settings.agent_dir / PREVIEW_FOLDER;
  const std::optional<std::string> figures_text = read_whole(folder / PREVIEW_FIGURES);
  if (!figures_text) return;
  const orvanta::Json figures = orvanta::Json::parse(*figures_text, nullptr, false);
  if (!figures.is_object()) return;
  const auto number = [&figures](const char* name) -> std::optional<double> {
    const auto found = figures.find(name);
    if (found == figures.end() || !found->is_number()) return std::nullopt;
    return found->get<double>();
  };
  const auto updated = number("updated_unix");
  const auto width = number("width");
  const auto height = number("height");
  const auto motion_area = number("motion_area");
  if (!updated || !width || !height || !motion_area) return;
  if (*figures_text == settings.preview.figures_text) return;
  const std::optional<std::string> jpeg = read_whole(folder / PREVIEW_IMAGE);
  if (!jpeg) return;
  int decoded_width = 0;
  int decoded_height = 0;
  HBITMAP bitmap = decode_jpeg(*jpeg, decoded_width, decoded_height);
  if (!bitmap) return;
  if (decoded_width != static_cast<int>(*width) || decoded_height != static_cast<int>(*height)) {
    DeleteObject(bitmap);
    return;
  }
  Preview& preview = settings.preview;
  if (preview.bitmap) DeleteObject(preview.bitmap);
  preview.bitmap = bitmap;
  preview.width = decoded_width;
  preview.height = decoded_height;
  preview.updated_unix = static_cast<std::int64_t>(*updated);
  preview.figures_text = *figures_text;
  preview.motion_area = *motion_area;
  preview.boxes.clear();
  const auto boxes = figures.find("boxes");
  if (boxes != figures.end() && boxes->is_array()) {
    for (const orvanta::Json& box : *boxes) {
      if (!box.is_array() || box.size() != 4 ||
          !std::all_of(box.begin(), box.end(), [](const orvanta::Json& value) { return value.is_number(); })) {
        continue;
      }
      const int x = box[0].get<int>();
      const int y = box[1].get<int>();
      preview.boxes.push_back(RECT{x, y, x + box[2].get<int>(), y + box[3].get<int>()});
    }
  }
  const std::wstring area = std::to_wstring(std::llround(preview.motion_area));
  SetWindowTextW(settings.motion_now, (L"Now: " + area).c_str());
  // What the picture shows, for a screen reader, as its name.
  const std::size_t parts = preview.boxes.size();
  SetWindowTextW(settings.picture, (L"Camera picture: motion area " + area + L" in " + std::to_wstring(parts) +
                                    (parts == 1 ? L" part" : L" parts"))
                                       .c_str());
  InvalidateRect(settings.picture, nullptr, FALSE);
}

// ---- Saving and the test upload ---------------------------------------

void show_problem(SettingsWindow& settings, const FieldProblem& problem) {
  const FormField* field = find_form_field(problem.field);
  if (field) {
    show_page(settings, field->page);
    if (const HWND input = field_input(settings, problem.field)) {
      SetFocus(input);
      SendMessageW(input, EM_SETSEL, 0, -1);
    }
  }
  say(settings, (field ? field->label + ": " : std::string()) + problem.message);
}

void close_window(SettingsWindow& settings) { DestroyWindow(settings.window); }

void on_save(SettingsWindow& settings) {
  take_form_values(settings);
  const std::vector<FieldProblem> problems = check_settings_form(settings.form);
  if (!problems.empty()) {
    show_problem(settings, problems.front());
    return;
  }
  // The mask first, since the settings name it; the agent reads it at its
  // start, so a new one needs a new start even under the same name.
  const bool mask_written = settings.mask.changed && settings.mask.width > 0 && field_input(settings, "motion_mask") &&
                            settings.form.values["motion_mask"] == MASK_FILE_NAME;
  if (mask_written) {
    if (const auto error = write_mask(settings.mask, settings.agent_dir / MASK_FILE_NAME)) {
      say(settings, "Could not save the mask: " + *error);
      return;
    }
  }
  const FormSave saved = save_settings_form(settings.form);
  if (!saved.problems.empty()) {
    show_problem(settings, saved.problems.front());
    return;
  }
  if (!saved.saved) {
    say(settings, "Could not save the settings: " + saved.error);
    return;
  }
  const SettingsSaved told = settings.saved;
  close_window(settings);
  if (told) told(saved.restart_needed || mask_written);
}

struct TestAnswer {
  std::uint64_t number = 0;
  std::string text;
};

// How long a test upload may take: orvanta_check's own limits, and room for
// a slow start under load.
constexpr std::chrono::minutes TEST_UPLOAD_LIMIT{5};

// The test upload's answer in words, from what orvanta_check --upload wrote.
std::string test_upload_words(const platform::RunResult& run) {
  if (!run.started) return "orvanta_check could not be started: " + run.error;
  if (run.timed_out) return "No answer: the test took too long.";
  return test_upload_answer(run.stdout_text + "\n" + run.stderr_text);
}

// A folder of this run's own under the user's temporary folder (private to
// the user on Windows), for the settings the test upload is made with.
std::optional<fs::path> make_test_folder() {
  std::error_code error;
  const fs::path temporary = fs::temp_directory_path(error);
  if (error) return std::nullopt;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path folder = temporary / ("orvanta-test-upload-" + std::to_string(GetCurrentProcessId()) + "-" +
                                         std::to_string(GetTickCount64()) + "-" + std::to_string(attempt));
    if (fs::create_directory(folder, error)) return folder;
  }
  return std::nullopt;
}

// orvanta_check --upload on the settings as entered, in a folder of its own,
// so that it does what that program does, with the agent's own code, and
// leaves the agent's folder alone.
std::string run_test_upload(orvanta::Json settings, const fs::path& check_program) {
  const std::optional<fs::path> folder = make_test_folder();
  if (!folder) return "No folder could be made for the test.";
  // The test upload needs no camera, and the agent may hold it: a file that
  // is not there is refused at once, where a camera is waited for.
  settings[orvanta::CAMERA_URL_SETTING] = platform::path_to_utf8(*folder / "no camera.mp4");
  std::string answer;
  if (orvanta::write_settings_file(*folder / orvanta::names::CONFIG_FILE, settings)) {
    answer = "No folder could be made for the test.";
  } else {
    answer = test_upload_words(
        platform::run_program(check_program, {"--upload", platform::path_to_utf8(*folder)}, {}, TEST_UPLOAD_LIMIT));
  }
  std::error_code ignored;
  fs::remove_all(*folder, ignored);
  return answer;
}

void on_test_upload(SettingsWindow& settings) {
  take_form_values(settings);
  const std::vector<FieldProblem> problems = check_settings_form(settings.form);
  if (!problems.empty()) {
    show_problem(settings, problems.front());
    SetWindowTextW(settings.test_answer, L"Correct the value first.");
    return;
  }
  const std::uint64_t number = settings.test_number = ++TEST_UPLOADS;
  SetWindowTextW(settings.test_answer, L"Sending a test clip...");
  EnableWindow(settings.test_upload, FALSE);
  const HWND window = settings.window;
  // The thread's answer goes to the window by its handle: a window closed
  // meanwhile takes no message, and the answer is dropped.
  std::thread([window, number, config = settings_of_form(settings.form), check_program = settings.check_program] {
    auto answer = std::make_unique<TestAnswer>(TestAnswer{number, run_test_upload(config, check_program)});
    if (PostMessageW(window, TEST_ANSWER_MESSAGE, 0, reinterpret_cast<LPARAM>(answer.get()))) answer.release();
  }).detach();
}

void on_test_answer(SettingsWindow& settings, std::unique_ptr<TestAnswer> answer) {
  if (answer->number != settings.test_number) return;
  SetWindowTextW(settings.test_answer, widen(answer->text).c_str());
  EnableWindow(settings.test_upload, TRUE);
}

void on_clear_mask(SettingsWindow& settings) {
  Mask& mask = settings.mask;
  mask = Mask{};
  mask.changed = true;
  if (const HWND input = field_input(settings, "motion_mask")) SetWindowTextW(input, L"");
  InvalidateRect(settings.picture, nullptr, FALSE);
}

void on_open_clips(SettingsWindow& settings) {
  const fs::path folder = settings.agent_dir / CLIPS_FOLDER;
  std::error_code error;
  fs::create_directories(folder, error);
  const auto opened = reinterpret_cast<INT_PTR>(
      ShellExecuteW(settings.window, nullptr, folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (opened <= 32) say(settings, "Could not open " + platform::path_to_utf8(folder));
}

void on_command(SettingsWindow& settings, int id, int code, HWND control) {
  if (code == BN_CLICKED) {
    switch (id) {
      case SETTINGS_SAVE:
        on_save(settings);
        return;
      case SETTINGS_CANCEL:
        close_window(settings);
        return;
      case SETTINGS_TEST_UPLOAD:
        on_test_upload(settings);
        return;
      case SETTINGS_CLEAR_MASK:
        on_clear_mask(settings);
        return;
      case SETTINGS_OPEN_CLIPS:
        on_open_clips(settings);
        return;
      default:
        break;
    }
  }
  for (const FieldControls& controls : settings.fields) {
    if (control && control == controls.show && code == BN_CLICKED) {
      const bool shown = Button_GetCheck(controls.show) == BST_CHECKED;
      SendMessageW(controls.input, EM_SETPASSWORDCHAR, shown ? 0 : L'\x25CF', 0);
      InvalidateRect(controls.input, nullptr, TRUE);
    }
    if (control && control == controls.input && controls.field->name == "camera_index" && code == CBN_SELCHANGE) {
      enable_network_camera_fields(settings);
    }
    if (control && control == controls.input && controls.field->name == "min_motion_area" && code == EN_CHANGE) {
      InvalidateRect(settings.picture, nullptr, FALSE);
    }
  }
}

void free_window(SettingsWindow* settings) {
  if (settings->font) DeleteObject(settings->font);
  if (settings->preview.bitmap) DeleteObject(settings->preview.bitmap);
  delete settings;
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  SettingsWindow* settings = OPEN;
  if (!settings || settings->window != window) return DefWindowProcW(window, message, wparam, lparam);
  switch (message) {
    case WM_COMMAND:
      on_command(*settings, LOWORD(wparam), HIWORD(wparam), reinterpret_cast<HWND>(lparam));
      return 0;
    case WM_NOTIFY: {
      const auto* notice = reinterpret_cast<const NMHDR*>(lparam);
      if (notice->hwndFrom == settings->tabs && notice->code == TCN_SELCHANGE) {
        show_page(*settings, PAGES[std::clamp(TabCtrl_GetCurSel(settings->tabs), 0, 3)]);
      }
      return 0;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN: {
      // The controls lie on the tab's page, which is drawn in the window's colour.
      HDC dc = reinterpret_cast<HDC>(wparam);
      SetBkColor(dc, GetSysColor(COLOR_WINDOW));
      SetTextColor(dc,
                   GetSysColor(IsWindowEnabled(reinterpret_cast<HWND>(lparam)) ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT));
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
    }
    case WM_TIMER:
      if (wparam == PREVIEW_TIMER) read_preview(*settings);
      if (wparam == REQUEST_TIMER) ask_for_preview(*settings);
      return 0;
    case TEST_ANSWER_MESSAGE:
      on_test_answer(*settings, std::unique_ptr<TestAnswer>(reinterpret_cast<TestAnswer*>(lparam)));
      return 0;
    case WM_ACTIVATE:
      // The focus comes back to where it was when the window is active again.
      if (LOWORD(wparam) == WA_INACTIVE) {
        settings->focus_when_inactive = GetFocus();
      } else if (settings->focus_when_inactive && IsWindow(settings->focus_when_inactive)) {
        SetFocus(settings->focus_when_inactive);
      }
      return 0;
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window, nullptr, suggested->left, suggested->top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      lay_out(*settings, HIWORD(wparam));
      return 0;
    }
    case WM_CLOSE:
      close_window(*settings);
      return 0;
    case WM_DESTROY:
      KillTimer(window, PREVIEW_TIMER);
      KillTimer(window, REQUEST_TIMER);
      OPEN = nullptr;
      free_window(settings);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

void register_classes() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  INITCOMMONCONTROLSEX common{sizeof(common), ICC_TAB_CLASSES | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&common);
  // WIC needs COM on this thread; a thread already in the other model serves too.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  window_class.hbrBackground = GetSysColorBrush(COLOR_WINDOW);
  window_class.lpszClassName = SETTINGS_WINDOW_CLASS;
  window_class.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(PROGRAM_ICON_ID));
  RegisterClassExW(&window_class);
  WNDCLASSEXW picture_class{};
  picture_class.cbSize = sizeof(picture_class);
  picture_class.lpfnWndProc = picture_procedure;
  picture_class.hInstance = GetModuleHandleW(nullptr);
  picture_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_CROSS));
  picture_class.lpszClassName = PICTURE_CLASS;
  RegisterClassExW(&picture_class);
}

// In the middle of the work area of the monitor the window is on.
void centre(HWND window) {
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  if (!GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor)) return;
  RECT frame;
  GetWindowRect(window, &frame);
  const RECT& work = monitor.rcWork;
  const int left = work.left + std::max(0L, ((work.right - work.left) - (frame.right - frame.left)) / 2);
  const int top = work.top + std::max(0L, ((work.bottom - work.top) - (frame.bottom - frame.top)) / 2);
  SetWindowPos(window, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

int settings_field_id(const std::string& name) {
  const std::vector<FormField>& fields = settings_form_fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) return FIELD_ID_BASE + static_cast<int>(i) * FIELD_ID_STEP;
  }
  return 0;
}

HWND settings_window() { return OPEN ? OPEN->window : nullptr; }

HWND open_settings_window(const fs::path& agent_dir, const fs::path& check_program, SettingsSaved saved) {
  if (OPEN) {
    ShowWindow(OPEN->window, SW_RESTORE);
    SetForegroundWindow(OPEN->window);
    return OPEN->window;
  }
  register_classes();
  auto* settings = new SettingsWindow;
  settings->agent_dir = agent_dir;
  settings->check_program = check_program;
  settings->saved = std::move(saved);
  settings->form = load_settings_form(agent_dir / orvanta::names::CONFIG_FILE);
  OPEN = settings;
  settings->window = CreateWindowExW(0, SETTINGS_WINDOW_CLASS, L"Orvanta settings", WINDOW_STYLE, CW_USEDEFAULT,
                                     CW_USEDEFAULT, 0, 0, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!settings->window) {
    OPEN = nullptr;
    delete settings;
    return nullptr;
  }
  settings->tabs = CreateWindowExW(0, WC_TABCONTROLW, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_TABSTOP, 0, 0,
                                   0, 0, settings->window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(SETTINGS_TABS)),
                                   GetModuleHandleW(nullptr), nullptr);
  for (const FormPage page : PAGES) {
    std::wstring title = widen(page_title(page));
    TCITEMW item{};
    item.mask = TCIF_TEXT;
    item.pszText = title.data();
    SendMessageW(settings->tabs, TCM_INSERTITEMW, static_cast<WPARAM>(page), reinterpret_cast<LPARAM>(&item));
  }
  make_pages(*settings);
  show_form_values(*settings);
  enable_network_camera_fields(*settings);
  const auto window_wide = [settings](const wchar_t* control_class, const std::string& text, DWORD style, int id) {
    return CreateWindowExW(0, control_class, widen(text).c_str(), WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | style, 0, 0,
                           0, 0, settings->window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                           GetModuleHandleW(nullptr), nullptr);
  };
  settings->status = window_wide(L"STATIC", "", SS_LEFT | SS_NOPREFIX, SETTINGS_STATUS);
  settings->save = window_wide(L"BUTTON", SAVE_TEXT, WS_TABSTOP | BS_DEFPUSHBUTTON, SETTINGS_SAVE);
  settings->cancel = window_wide(L"BUTTON", "Cancel", WS_TABSTOP | BS_PUSHBUTTON, SETTINGS_CANCEL);
  // Siblings are drawn and visited by Tab in their z-order: the tabs go under
  // the controls they hold, and so come last in Tab's round.
  SetWindowPos(settings->tabs, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  if (!settings->form.read_error.empty()) {
    say(*settings, "config.json could not be read (" + settings->form.read_error + "); showing the defaults.");
  }
  // The mask the settings name, shaded on the picture and drawn on further;
  // one WIC cannot read (a PGM) is shown as none and kept unless redrawn.
  const std::string mask_named = settings->form.values["motion_mask"];
  if (field_input(*settings, "motion_mask") && !mask_named.empty()) {
    fs::path path = platform::utf8_to_path(mask_named);
    if (path.is_relative()) path = agent_dir / path;
    if (std::optional<Mask> loaded = read_mask(path)) settings->mask = std::move(*loaded);
  }
  lay_out(*settings, GetDpiForWindow(settings->window));
  show_page(*settings, FormPage::upload);
  centre(settings->window);
  ShowWindow(settings->window, SW_SHOW);
  SetForegroundWindow(settings->window);
  if (const HWND first = field_input(*settings, "upload_url")) {
    SetFocus(first);
    SendMessageW(first, EM_SETSEL, 0, -1);
  }
  ask_for_preview(*settings);
  SetTimer(settings->window, REQUEST_TIMER, PREVIEW_REQUEST_MS, nullptr);
  SetTimer(settings->window, PREVIEW_TIMER, PREVIEW_READ_MS, nullptr);
  read_preview(*settings);
  return settings->window;
}

bool settings_window_takes_message(MSG& message) {
  SettingsWindow* settings = OPEN;
  if (!settings || !(message.hwnd == settings->window || IsChild(settings->window, message.hwnd))) return false;
  if (message.message == WM_KEYDOWN) {
    const bool control_key = GetKeyState(VK_CONTROL) < 0;
    if (message.wParam == VK_TAB && control_key) {
      const int step = GetKeyState(VK_SHIFT) < 0 ? 3 : 1;
      show_page(*settings, PAGES[(static_cast<int>(settings->page) + step) % 4]);
      return true;
    }
    const HWND focus = GetFocus();
    wchar_t focus_class[16] = L"";
    if (focus) GetClassNameW(focus, focus_class, 16);
    // An open drop-down list takes Enter and Escape itself, to close.
    const bool list_open = std::wstring(focus_class) == L"ComboBox" && SendMessageW(focus, CB_GETDROPPEDSTATE, 0, 0);
    if ((message.wParam == VK_RETURN || message.wParam == VK_ESCAPE) && !list_open) {
      const int pressed = message.wParam == VK_ESCAPE ? SETTINGS_CANCEL : SETTINGS_SAVE;
      SendMessageW(settings->window, WM_COMMAND, MAKEWPARAM(pressed, BN_CLICKED),
                   reinterpret_cast<LPARAM>(GetDlgItem(settings->window, pressed)));
      return true;
    }
  }
  return IsDialogMessageW(settings->window, &message) != 0;
}

}  // namespace orvanta_tray
