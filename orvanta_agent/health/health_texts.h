// What the user reads of the agent's health in its window: the two labels'
// texts for every state, and the fitting of lines and paths to the window's
// line that they, and the health's messages, use. Plain C++: the toolkit
// sides only show these texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "health.h"

namespace orvanta {

// The window's two labels for a health: at most two lines each, of at most
// WINDOW_LINE_CHARACTERS characters, which fit the 280x120 window with its
// 11 pt title and 9 pt info.
struct HealthTexts {
  std::string title;
  std::string info;
  bool operator==(const HealthTexts&) const = default;
};
inline constexpr std::size_t WINDOW_LINE_CHARACTERS = 40;

// While monitoring, the running texts: "Orvanta is running" and "Close this
// window or click the button\nbelow to stop monitoring."; while clips wait,
// the title says how many: "Orvanta is running · 3 clips wait to be sent",
// or, when failed clips are not sent again by themselves, "Orvanta is
// running · 3 clips were not sent; Send now" (the window's "Send now" button,
// or "Send waiting clips" in the tray's menu, sends them).
// In attention, a one-line title ("Orvanta: clips are not sent") and two
// lines that say what and how many clips wait.
// Not monitoring, "Orvanta is not monitoring" and the reason on the first
// line, the log's path on the second ("Log: C:\...\Orvanta\orvanta_agent.log"):
// a path too long for the line keeps its root and as many of its last parts
// as fit, the middle given as "...", so the folder that holds the log stays
// readable. A folder or log that cannot be written is named on that line in
// place of the log. A reason too long for its line (a setting's line can be)
// is cut, with "...": the message, the status file and the log hold it
// whole, and the line after it says where the log is.
// Paused, what the pause is and how it ends: "Orvanta is paused until
// 14:30", "Orvanta is paused" (until resumed, or until another day, which
// the line below names), or "Orvanta is paused outside its active hours until
// 18:00" over two lines; and what brings monitoring back.
HealthTexts health_window_texts(const HealthSnapshot& health, const std::filesystem::path& log_path);

// A pause's end `until` as the window and the messages say it, told at
// `now` (both seconds since 1970), in local time: "14:30" on the same day,
// "Tue 14:30" within the week after, else the date alone, "2027-01-12".
std::string pause_end_text(std::int64_t until, std::int64_t now);

// `path` as one line of at most `characters` characters, shortened in the
// middle as the window does.
std::string fit_path(const std::string& path, std::size_t characters);

// `text` as at most `characters` characters (code points of UTF-8), "..."
// standing for what was cut: at the last blank when there is one in the
// second half, so that no word is left half.
std::string fit_line(const std::string& text, std::size_t characters);

}  // namespace orvanta
