// The settings window on Win32: one window (class "OrvantaSettingsWindow",
// title "Orvanta settings") with a tab for each page of settings_form.h's form:
// Upload, Camera, Motion, Clips. It shows the form's fields with the
// controls their input asks for, checks and saves them with the form's own
// rules, and tells the one who opened it when the settings were saved and
// whether the agent must start again to read them.
//
// Besides the fields: the key and the network camera's password are hidden
// until "Show" is ticked; "Test upload" sends a test clip to the address
// typed in and says the answer in words; the camera is picked by its number
// (0 to 3, and the one the settings name), or the network camera with its
// address, user and password apart; the Motion page shows the
// running agent's preview (preview/preview.jpg and preview.json beside the
// agent, asked for every 2 s while the window is open) with the boxes of
// what moved and the motion area now beside min_motion_area, and rectangles
// dragged on it are masked out and saved as motion_mask.png beside the
// agent; the Clips page opens the clips folder.
//
// Keyboard: every control is reached with Tab in the order shown (the
// page tabs last, where the arrow keys turn them), each label has a mnemonic
// (Alt and its underlined letter), Ctrl+Tab and Ctrl+Shift+Tab turn the
// pages, Enter saves wherever the focus is and Escape closes without saving;
// the event loop hands the window its keys through
// settings_window_takes_message. The layout is made for 96 DPI and scaled to
// the window's DPI, again when it moves to a monitor of another.
//
// Everything here runs on the GUI thread; the test upload runs on a thread of
// its own and hands its answer back to the window. A test upload still
// running when the program ends is cut off with it (orvanta_check with it).
#pragma once

#include <windows.h>

#include <filesystem>
#include <functional>
#include <string>

namespace orvanta_tray {

inline constexpr wchar_t SETTINGS_WINDOW_CLASS[] = L"OrvantaSettingsWindow";

// Called once the settings were saved, as the window closes:
// `restart_needed` when the agent reads a setting that changed (or the mask
// it names) only at its start.
using SettingsSaved = std::function<void(bool restart_needed)>;

// Opens the window on the settings file in `agent_dir` (the folder of the
// agent's program, which also holds its preview, its requests folder and its
// clips folder), or brings the window that is open to the front. The test
// upload runs `check_program` (orvanta_check --upload) on a private folder
// that holds the settings as entered, and says its answer in words. Gives
// back the window.
HWND open_settings_window(const std::filesystem::path& agent_dir, const std::filesystem::path& check_program,
                          SettingsSaved saved);

// The window while it is open, else nullptr.
HWND settings_window();

// Gives the open window the keys it handles as a dialog's (Tab, Enter,
// Escape, mnemonics, Ctrl+Tab); true when `message` was taken and is not to
// be dispatched. The event loop asks this first for every message.
bool settings_window_takes_message(MSG& message);

// The controls' ids, by which the tests (and a screen reader's scripts) find
// them with GetDlgItem. A field's input has the id settings_field_id gives
// it; the key's and the password's "Show" box is that id + SHOW_BOX_OFFSET.
enum SettingsControlId : int {
  SETTINGS_SAVE = IDOK,
  SETTINGS_CANCEL = IDCANCEL,
  SETTINGS_TABS = 100,
  SETTINGS_STATUS,
  SETTINGS_TEST_UPLOAD,
  SETTINGS_TEST_ANSWER,
  SETTINGS_PICTURE,
  SETTINGS_MOTION_NOW,
  SETTINGS_CLEAR_MASK,
  SETTINGS_CLIPS_FOLDER,
  SETTINGS_OPEN_CLIPS,
};
inline constexpr int SHOW_BOX_OFFSET = 1;

// The id of the input of the form's field `name`; 0 for a name that is no
// field. The camera's field (camera_index) is a drop-down list of the
// cameras, with "Network camera" last.
int settings_field_id(const std::string& name);

// The file the drawn mask is saved as, beside the agent; motion_mask names it
// relative to the agent's folder.
inline constexpr const char* MASK_FILE_NAME = "motion_mask.png";

}  // namespace orvanta_tray
