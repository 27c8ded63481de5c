// The settings window on Qt (Linux): the form of settings_form.h on four
// pages, the upload tried as orvanta_check tries it, the camera's live
// picture from the running agent with what counts as motion drawn over it,
// and a mask drawn on that picture with the mouse.
//
// The picture: while the window is open it asks the agent for a preview
// (common/requests.h) every PREVIEW_REQUEST_INTERVAL, each request good for
// PREVIEW_ASKED_FOR, so that the agent stops publishing soon after the
// window has gone. The agent publishes preview/preview.jpg and beside it
// preview/preview.json, {"updated_unix", "width", "height", "motion_area",
// "min_motion_area", "boxes": [[x, y, w, h], ...]} in the JPEG's pixels.
//
// The camera page offers the cameras the system lists, by name, and a
// network camera; its Test shows a frame of the camera chosen, or says in
// words that it does not open (never with the camera's password). The agent
// owns its camera while it runs (its status file, renewed by a process that
// lives): a test of that camera shows the agent's picture, and a test of
// another says to stop the agent first. With no agent running, the window
// opens the camera itself (orvanta::PreviewSource, the agent's own motion
// pass) for the test and the motion page, and gives it back when the window
// closes, the camera chosen changes, or an agent starts.
//
// The test upload runs orvanta_check --upload on a private temporary folder
// that holds the settings as entered, so that it does what that program
// does, with the agent's own code, without touching the agent's folder.
//
// Failures: a value refused is said beside its field; a file that cannot be
// written, in a box.
#pragma once

#include <QDialog>
#include <QImage>
#include <QRect>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvanta_tray {

inline constexpr std::chrono::milliseconds PREVIEW_REQUEST_INTERVAL{2000};
inline constexpr std::chrono::seconds PREVIEW_ASKED_FOR{5};
// How often the window looks for a new picture: the agent publishes about
// twice a second.
inline constexpr std::chrono::milliseconds PREVIEW_READ_INTERVAL{250};

inline constexpr const char* PREVIEW_FOLDER = "preview";
inline constexpr const char* PREVIEW_IMAGE_FILE = "preview.jpg";
inline constexpr const char* PREVIEW_FIGURES_FILE = "preview.json";
// The mask drawn in the window, beside config.json.
inline constexpr const char* MASK_FILE = "motion_mask.png";

struct SettingsWindowSetup {
  // The agent's folder: its config.json, its preview, its requests folder
  // and its clips folder.
  std::filesystem::path agent_folder;
  // orvanta_check, which the test upload runs.
  std::filesystem::path check_program;
  // Called after each save with whether the agent must start again.
  std::function<void(bool restart_needed)> saved;
};

// The window, not yet shown; it deletes itself once closed. Its widgets are
// named for what they hold: each field by its setting's name (its problem
// line by the name and "_problem"), "camera_choice", "test_camera",
// "camera_test_answer", "camera_test_picture", "test_upload",
// "test_upload_answer", "preview", "motion_area_now", "clear_mask",
// "open_clips_folder", "save", "cancel".
QDialog* make_settings_window(SettingsWindowSetup setup, QWidget* parent = nullptr);

// What preview.json says of the picture beside it.
struct PreviewFigures {
  std::int64_t updated_unix = 0;
  int width = 0;
  int height = 0;
  long long motion_area = 0;
  long long min_motion_area = 0;
  std::vector<QRect> boxes;
};

// The figures of a preview.json text; nothing for anything else.
std::optional<PreviewFigures> parse_preview_figures(const std::string& text);

}  // namespace orvanta_tray
