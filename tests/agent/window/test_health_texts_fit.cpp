// The window's health texts measured in the window's own fonts: every line
// of every state fits the 260 pixels inside the window's frame. Where
// "Segoe UI" is missing, Qt measures in its stand-in, which runs wider.
#include <gtest/gtest.h>

#include <QFont>
#include <QFontMetrics>
#include <QString>

#include <functional>
#include <string>
#include <vector>

#include "health_texts.h"

namespace {

using orvanta::Health;

constexpr int INNER_WIDTH = 280 - 2 * 10;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

TEST(HealthTextsFit, EveryLineOfEveryStateFitsTheWindow) {
  const QFontMetrics title_font(QFont("Segoe UI", 11, QFont::Bold));
  const QFontMetrics info_font(QFont("Segoe UI", 9));
  const std::vector<std::function<void(Health&)>> states = {
      [](Health&) {},
      [](Health& h) {
        h.clips_waiting(1234);
        h.clip_refused(503, "Service Unavailable");
      },
      [](Health& h) {
        h.clips_waiting(1234);
        h.upload_failed(orvanta::UploadFailure::cannot_reach_server);
      },
      [](Health& h) {
        h.clips_waiting(1234);
        h.upload_failed(orvanta::UploadFailure::tls);
      },
      [](Health& h) {
        h.clips_waiting(1234);
        h.upload_failed(orvanta::UploadFailure::timed_out);
      },
      [](Health& h) { h.upload_failed(orvanta::UploadFailure::other); },
      [](Health& h) { h.writer_failed("No space left on device"); },
      [](Health& h) {
        h.writer_failed("The process cannot access the file because it is being used by another process");
      },
      [](Health& h) { h.no_frames(); },
      [](Health& h) { h.camera_not_opened(); },
      [](Health& h) {
        h.set_camera_index(2147483647);
        h.camera_not_opened();
      },
      [](Health& h) {
        h.set_camera_url("http://10.0.0.1/cam");
        h.camera_not_opened();
      },
      [](Health& h) { h.setting_problem("setting 'fps' is 0, but must be 1 to 240"); },
      [](Health& h) { h.setting_problem("setting 'camera_index' is 2147483648, but must be 0 to 2147483647"); },
      [](Health& h) { h.setting_problem("setting 'record_idle_seconds' is not a number: \"eight and a half\""); },
      [](Health& h) {
        h.folder_not_writable("C:\\Program Files\\Orvanta Security Suite\\Orvanta", "Access is denied");
      },
      [](Health& h) { h.log_not_writable("/home/anna/.local/share/orvanta/orvanta_agent.log", "Permission denied"); },
      [](Health& h) {
        h.clips_folder_not_made("C:\\Program Files\\Orvanta Security Suite\\Orvanta\\clips", "Access is denied");
      },
      [](Health& h) { h.lock_not_taken("Read-only file system"); },
      [](Health& h) { h.another_agent(); },
      [](Health& h) { h.task_failed("cv::Exception: insufficient memory"); },
      // A pause's end as a date, and as a weekday and a time.
      [](Health& h) { h.paused(orvanta::PauseReason::user, 4102444800); },
      [](Health& h) { h.paused(orvanta::PauseReason::user, orvanta::system_wall_seconds() + 5 * 86400); },
      [](Health& h) { h.paused(orvanta::PauseReason::user, std::nullopt); },
      [](Health& h) { h.paused(orvanta::PauseReason::active_hours, 4102444800); },
      [](Health& h) { h.paused(orvanta::PauseReason::active_hours, orvanta::system_wall_seconds() + 5 * 86400); },
  };
  const std::filesystem::path logs[] = {
      "C:\\Users\\Anna\\AppData\\Local\\Programs\\Orvanta\\orvanta_agent.log",
      "/home/anna/.local/share/orvanta/orvanta_agent.log",
      "D:\\Überwachung\\Büro Kamera 12\\orvanta_agent.log",
  };
  for (const auto& log : logs) {
    for (const auto& state : states) {
      Health health;
      state(health);
      const auto texts = orvanta::health_window_texts(health.snapshot(), log);
      for (const auto& line : lines_of(texts.title)) {
        EXPECT_LE(title_font.horizontalAdvance(QString::fromStdString(line)), INNER_WIDTH) << line;
      }
      for (const auto& line : lines_of(texts.info)) {
        EXPECT_LE(info_font.horizontalAdvance(QString::fromStdString(line)), INNER_WIDTH) << line;
      }
    }
  }
}

}  // namespace
