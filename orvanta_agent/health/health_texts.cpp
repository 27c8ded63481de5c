// The window's texts for the agent's health, and the fitting of lines and
// paths to the window; see health_texts.h.
#include "health_texts.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <string_view>
#include <vector>

#include "orvanta_names.h"
#include "platform.h"

namespace orvanta {

namespace {

constexpr const char* ELLIPSIS = "...";

bool is_continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Characters (code points) of valid UTF-8.
std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation_byte(c); }));
}

// Where the character after the first `count` characters starts.
std::size_t byte_offset(std::string_view text, std::size_t count) {
  std::size_t offset = 0;
  for (std::size_t seen = 0; offset < text.size(); ++offset) {
    if (!is_continuation_byte(text[offset]) && seen++ == count) break;
  }
  return offset;
}

std::string first_characters(std::string_view text, std::size_t count) {
  return std::string(text.substr(0, byte_offset(text, count)));
}

std::string last_characters(std::string_view text, std::size_t count) {
  const std::size_t total = characters(text);
  return std::string(text.substr(byte_offset(text, total > count ? total - count : 0)));
}

// The text broken at blanks into lines of at most `width` characters (a
// word longer than a line is split), at most `max_lines` of them; when it
// needs more, the last one is shortened.
std::vector<std::string> wrapped(const std::string& text, std::size_t width, std::size_t max_lines) {
  std::vector<std::string> lines;
  std::string rest = text;
  while (!rest.empty() && lines.size() < max_lines) {
    if (characters(rest) <= width || lines.size() + 1 == max_lines) {
      lines.push_back(fit_line(rest, width));
      break;
    }
    const std::size_t limit = byte_offset(rest, width);
    std::size_t cut = rest.rfind(' ', limit);
    std::size_t next = cut + 1;
    if (cut == std::string::npos || cut == 0) cut = next = limit;
    lines.push_back(rest.substr(0, cut));
    rest = rest.substr(next);
  }
  return lines;
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

// `text` as fit_line has it, but a path in it is shortened first, in its
// middle as fit_path does, so that its file name stays. The path runs from
// the first word that starts with a separator or a drive ("C:\") to the end
// of the word after its last separator.
std::string fit_line_keeping_path(const std::string& text, std::size_t limit) {
  if (characters(text) <= limit) return text;
  const auto is_separator = [](char c) { return c == '/' || c == '\\'; };
  std::size_t start = std::string::npos;
  for (std::size_t at = 0; at < text.size() && start == std::string::npos; ++at) {
    if (at > 0 && text[at - 1] != ' ' && text[at - 1] != '\'' && text[at - 1] != '"') continue;
    const bool drive = at + 2 < text.size() && std::isalpha(static_cast<unsigned char>(text[at])) &&
                       text[at + 1] == ':' && is_separator(text[at + 2]);
    if (is_separator(text[at]) || drive) start = at;
  }
  if (start == std::string::npos) return fit_line(text, limit);
  const std::size_t last_separator = text.find_last_of("/\\");
  const std::size_t end = std::min(text.find_first_of(" '\":,", last_separator), text.size());
  const std::string before = text.substr(0, start);
  const std::string after = text.substr(end);
  // Room for the root, "..." and a short file name at least.
  constexpr std::size_t SHORTEST_PATH = 12;
  const std::size_t around = characters(before) + characters(after);
  if (around + SHORTEST_PATH > limit) return fit_line(text, limit);
  return before + fit_path(text.substr(start, end - start), limit - around) + after;
}

std::string clips_waiting_line(long long count) {
  if (count == 0) return "No clips wait to be sent.";
  if (count == 1) return "1 clip waits to be sent.";
  return std::to_string(count) + " clips wait to be sent.";
}

// "Orvanta is running", with what waits to be sent while clips wait.
std::string running_title(const HealthSnapshot& health) {
  const long long count = health.clips_waiting;
  if (count <= 0) return "Orvanta is running";
  const std::string clips = count == 1 ? "1 clip " : std::to_string(count) + " clips ";
  if (health.resend_failed_clips) {
    return "Orvanta is running \xC2\xB7 " + clips + (count == 1 ? "waits to be sent" : "wait to be sent");
  }
  return "Orvanta is running \xC2\xB7 " + clips + (count == 1 ? "was not sent" : "were not sent") + "; Send now";
}

HealthTexts attention_texts(const HealthSnapshot& health) {
  const std::string waiting = clips_waiting_line(health.clips_waiting);
  const std::string not_sent = "Orvanta: clips are not sent";
  switch (health.problem) {
    case ProblemKind::upload_refused:
      // With the service's reason, as the tray's notification tells it.
      return {not_sent, fit_line("Refused: " + std::to_string(health.status.value_or(0)) +
                                     (health.detail.empty() ? "" : " " + health.detail) + ".",
                                 WINDOW_LINE_CHARACTERS) +
                            "\n" + waiting};
    case ProblemKind::server_unreachable:
      return {not_sent, "The server cannot be reached.\n" + waiting};
    case ProblemKind::tls_failed:
      return {not_sent, "No secure connection to the server.\n" + waiting};
    case ProblemKind::upload_timed_out:
      return {not_sent, "The server did not answer in time.\n" + waiting};
    case ProblemKind::upload_failed:
      return {not_sent, "The last upload failed.\n" + waiting};
    case ProblemKind::writer_failed:
      return {"Orvanta cannot write clips",
              "Clips cannot be written:\n" + (health.detail.empty()
                                                  ? std::string("Orvanta tries again by itself.")
                                                  : fit_line_keeping_path(health.detail, WINDOW_LINE_CHARACTERS))};
    case ProblemKind::no_frames:
      return {"Orvanta gets no picture", "The camera delivers no frames;\nOrvanta opens it again by itself."};
    case ProblemKind::mask_unreadable:
      return {"Orvanta cannot read its mask", "The motion mask cannot be read;\nthe whole picture is watched."};
    case ProblemKind::no_lock:
      return {"Orvanta: no lock on its folder",
              "Another agent could not be kept out:\n" + std::string(names::AGENT_LOCK_FILE) + " cannot be made."};
    default:
      return {"Orvanta needs attention", joined_lines(wrapped(health.message, WINDOW_LINE_CHARACTERS, 2))};
  }
}

HealthTexts not_monitoring_texts(const HealthSnapshot& health, const std::filesystem::path& log_path) {
  const std::string title = "Orvanta is not monitoring";
  const std::string log_line = "Log: " + fit_path(platform::path_to_utf8(log_path), WINDOW_LINE_CHARACTERS - 5);
  std::string reason;
  switch (health.problem) {
    case ProblemKind::folder_not_writable:
      return {title, "Orvanta cannot write in its folder:\n" + fit_path(health.path, WINDOW_LINE_CHARACTERS)};
    case ProblemKind::clips_folder_not_made:
      return {title, "Orvanta cannot make its clips folder:\n" + fit_path(health.path, WINDOW_LINE_CHARACTERS)};
    case ProblemKind::log_not_writable:
      return {title, "Orvanta cannot write its log:\n" + fit_path(health.path, WINDOW_LINE_CHARACTERS)};
    case ProblemKind::another_agent:
      reason = "Another Orvanta agent watches here.";
      break;
    case ProblemKind::task_failed:
      reason = "Monitoring ended by a failure.";
      break;
    case ProblemKind::no_camera:
      reason = "Cannot open " + health.camera + ", trying again.";
      if (characters(reason) > WINDOW_LINE_CHARACTERS) reason = "Cannot open the camera, trying again.";
      break;
    case ProblemKind::setting:
      reason = health.detail;
      break;
    default:
      reason = health.message;
      break;
  }
  // The reason keeps to one line, so that the log's place always shows.
  return {title, fit_line_keeping_path(reason, WINDOW_LINE_CHARACTERS) + "\n" + log_line};
}

HealthTexts paused_texts(const HealthSnapshot& health) {
  const std::string& until = health.paused_until_text;
  // Only a time of today ("14:30") fits the title's line beside its words;
  // a later day's end goes on the line below.
  const bool in_title = !until.empty() && until.find(' ') == std::string::npos && until.find('-') == std::string::npos;
  if (health.paused_by == PauseReason::active_hours) {
    if (until.empty() || in_title) {
      return {"Orvanta is paused outside its\nactive hours" + (until.empty() ? std::string() : " until " + until),
              "Monitoring starts again by itself."};
    }
    return {"Orvanta is paused outside its\nactive hours", "Monitoring starts again by itself\non " + until + "."};
  }
  if (until.empty()) return {"Orvanta is paused", "It stays paused until you click Resume,\nalso after a restart."};
  if (in_title) {
    return {"Orvanta is paused until " + until,
            "It monitors again by itself then, or\nright away when you click Resume."};
  }
  return {"Orvanta is paused", "Until " + until + ", or until you click\nResume."};
}

}  // namespace

std::string pause_end_text(std::int64_t until, std::int64_t now) {
  const std::tm end = platform::local_time(static_cast<std::time_t>(until));
  const std::tm told = platform::local_time(static_cast<std::time_t>(now));
  const auto same_day = [](const std::tm& a, const std::tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
  };
  char text[32];
  if (same_day(end, told)) {
    std::strftime(text, sizeof text, "%H:%M", &end);
    return text;
  }
  // Within a week the weekday names the day without doubt; beyond it the
  // date alone keeps the window's line short.
  static constexpr const char* WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  if (until > now && until - now < 7 * 86400) {
    std::strftime(text, sizeof text, "%H:%M", &end);
    return std::string(WEEKDAYS[end.tm_wday]) + " " + text;
  }
  std::strftime(text, sizeof text, "%Y-%m-%d", &end);
  return text;
}

std::string fit_line(const std::string& text, std::size_t limit) {
  if (characters(text) <= limit) return text;
  const std::size_t keep = limit > 3 ? limit - 3 : 0;
  std::string kept = first_characters(text, keep);
  const std::size_t blank = kept.rfind(' ');
  if (blank != std::string::npos && characters(std::string_view(kept).substr(0, blank)) >= keep / 2) {
    kept.resize(blank);
  }
  return kept + ELLIPSIS;
}

HealthTexts health_window_texts(const HealthSnapshot& health, const std::filesystem::path& log_path) {
  switch (health.state) {
    case HealthState::attention:
      return attention_texts(health);
    case HealthState::not_monitoring:
      return not_monitoring_texts(health, log_path);
    case HealthState::paused:
      return paused_texts(health);
    case HealthState::monitoring:
      break;
  }
  return {running_title(health), "Close this window or click the button\nbelow to stop monitoring."};
}

std::string fit_path(const std::string& path, std::size_t limit) {
  if (characters(path) <= limit) return path;
  // The root: "C:\", "/", or a share's "\\server\share\".
  const auto is_separator = [](char c) { return c == '/' || c == '\\'; };
  std::size_t root_end = 0;
  if (path.size() >= 3 && path[1] == ':' && is_separator(path[2])) {
    root_end = 3;
  } else if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    std::size_t separators = 0;
    for (root_end = 2; root_end < path.size() && separators < 2; ++root_end) {
      if (is_separator(path[root_end])) ++separators;
    }
  } else if (!path.empty() && is_separator(path[0])) {
    root_end = 1;
  }
  std::string root = path.substr(0, root_end);
  const std::string rest = path.substr(root_end);
  const char separator = rest.find('\\') != std::string::npos ? '\\' : '/';
  // The longest run of whole last parts that fits after the root and ".../";
  // without the root when not even the file name fits beside it.
  const auto tail_after = [&](const std::string& head) {
    std::string tail;
    for (std::size_t end = rest.size(); end > 0;) {
      const std::size_t separator_at = rest.find_last_of("/\\", end - 1);
      const std::size_t start = separator_at == std::string::npos ? 0 : separator_at + 1;
      const std::string part = rest.substr(start, end - start);
      const std::string longer = tail.empty() ? part : part + separator + tail;
      if (characters(head) + 4 + characters(longer) > limit) break;
      tail = longer;
      if (separator_at == std::string::npos) break;
      end = separator_at;
    }
    return tail;
  };
  std::string tail = tail_after(root);
  if (tail.empty() && !root.empty()) {
    root.clear();
    tail = tail_after(root);
  }
  if (tail.empty()) {
    // Not even the file name fits: its end, which names the file's kind.
    return ELLIPSIS + last_characters(rest, limit > 3 ? limit - 3 : 0);
  }
  return root + ELLIPSIS + separator + tail;
}

}  // namespace orvanta
