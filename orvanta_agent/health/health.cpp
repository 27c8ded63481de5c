// The agent's health model and its texts; see health.h.
#include "health.h"

#include <algorithm>
#include <chrono>

#include "orvanta_names.h"
#include "platform.h"
#include "secrets.h"
#include "text.h"

namespace orvanta {

namespace {

// An outside text (a service's reason, a system's error, a setting's line)
// is kept to this many characters in a message.
constexpr std::size_t OUTSIDE_TEXT_CHARACTERS = 200;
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

// The text cut to at most `limit` characters, "..." standing for what was
// cut: at the last blank when there is one in the second half, so that no
// word is left half.
std::string shortened(const std::string& text, std::size_t limit) {
  if (characters(text) <= limit) return text;
  const std::size_t keep = limit > 3 ? limit - 3 : 0;
  std::string kept = first_characters(text, keep);
  const std::size_t blank = kept.rfind(' ');
  if (blank != std::string::npos && characters(std::string_view(kept).substr(0, blank)) >= keep / 2) {
    kept.resize(blank);
  }
  return kept + ELLIPSIS;
}

// An outside text as one line of valid UTF-8: line breaks, tabs and other
// control characters become blanks, runs of blanks one, none at either end.
std::string one_line(const std::string& text, std::size_t limit = OUTSIDE_TEXT_CHARACTERS) {
  const std::string valid = to_valid_utf8(text);
  std::string line;
  line.reserve(valid.size());
  for (char c : valid) {
    const auto byte = static_cast<unsigned char>(c);
    const bool blank = byte < 0x20 || byte == 0x7F || byte == ' ';
    if (!blank) {
      line += c;
    } else if (!line.empty() && line.back() != ' ') {
      line += ' ';
    }
  }
  if (!line.empty() && line.back() == ' ') line.pop_back();
  return shortened(line, limit);
}

// The text broken at blanks into lines of at most `width` characters (a
// word longer than a line is split), at most `max_lines` of them; when it
// needs more, the last one is shortened.
std::vector<std::string> wrapped(const std::string& text, std::size_t width, std::size_t max_lines) {
  std::vector<std::string> lines;
  std::string rest = text;
  while (!rest.empty() && lines.size() < max_lines) {
    if (characters(rest) <= width || lines.size() + 1 == max_lines) {
      lines.push_back(shortened(rest, width));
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

std::string clips_waiting_line(long long count) {
  if (count == 0) return "No clips wait in clips.";
  if (count == 1) return "1 clip waits in clips.";
  return std::to_string(count) + " clips wait in clips.";
}

HealthTexts attention_texts(const HealthSnapshot& health) {
  const std::string waiting = clips_waiting_line(health.clips_waiting);
  const std::string not_sent = "Orvanta: clips are not sent";
  if (health.problem == "upload_refused") {
    return {not_sent,
            "The service refused the last clip (" + std::to_string(health.status.value_or(0)) + ").\n" + waiting};
  }
  if (health.problem == "server_unreachable") return {not_sent, "The server cannot be reached.\n" + waiting};
  if (health.problem == "tls_failed") return {not_sent, "No secure connection to the server.\n" + waiting};
  if (health.problem == "upload_timed_out") return {not_sent, "The server did not answer in time.\n" + waiting};
  if (health.problem == "upload_failed") return {not_sent, "The last upload failed.\n" + waiting};
  if (health.problem == "writer_failed") {
    return {"Orvanta cannot write clips",
            "Clips cannot be written:\n" + (health.detail.empty() ? std::string("Orvanta tries again by itself.")
                                                                  : shortened(health.detail, WINDOW_LINE_CHARACTERS))};
  }
  if (health.problem == "no_frames") {
    return {"Orvanta gets no picture", "The camera delivers no frames;\nOrvanta opens it again by itself."};
  }
  if (health.problem == "no_lock") {
    return {"Orvanta: no lock on its folder",
            "Another agent could not be kept out:\n" + std::string(names::AGENT_LOCK_FILE) + " cannot be made."};
  }
  return {"Orvanta needs attention", joined_lines(wrapped(health.message, WINDOW_LINE_CHARACTERS, 2))};
}

HealthTexts not_monitoring_texts(const HealthSnapshot& health, const std::filesystem::path& log_path) {
  const std::string title = "Orvanta is not monitoring";
  const std::string log_line = "Log: " + fit_path(platform::path_to_utf8(log_path), WINDOW_LINE_CHARACTERS - 5);
  if (health.problem == "folder_not_writable") {
    return {title, "Orvanta cannot write in its folder:\n" + fit_path(health.path, WINDOW_LINE_CHARACTERS)};
  }
  if (health.problem == "clips_folder_not_made") {
    return {title, "Orvanta cannot make its clips folder:\n" + fit_path(health.path, WINDOW_LINE_CHARACTERS)};
  }
  if (health.problem == "log_not_writable") {
    return {title, "Orvanta cannot write its log:\n" + fit_path(health.path, WINDOW_LINE_CHARACTERS)};
  }
  std::string reason;
  if (health.problem == "another_agent") {
    reason = "Another Orvanta agent watches here.";
  } else if (health.problem == "task_failed") {
    reason = "Monitoring ended by a failure.";
  } else if (health.problem == "no_camera") {
    reason = "Cannot open " + health.camera + ", trying again.";
    if (characters(reason) > WINDOW_LINE_CHARACTERS) reason = "Cannot open the camera, trying again.";
  } else {
    reason = health.problem == "setting" ? health.detail : health.message;
  }
  // The reason keeps to one line, so that the log's place always shows.
  return {title, shortened(reason, WINDOW_LINE_CHARACTERS) + "\n" + log_line};
}

const char* upload_failure_code(UploadFailure kind) {
  switch (kind) {
    case UploadFailure::cannot_reach_server:
      return "server_unreachable";
    case UploadFailure::tls:
      return "tls_failed";
    case UploadFailure::timed_out:
      return "upload_timed_out";
    case UploadFailure::other:
      break;
  }
  return "upload_failed";
}

const char* upload_failure_message(UploadFailure kind) {
  switch (kind) {
    case UploadFailure::cannot_reach_server:
      return "Clips cannot be sent: the server cannot be reached";
    case UploadFailure::tls:
      return "Clips cannot be sent: the secure connection to the server failed";
    case UploadFailure::timed_out:
      return "Clips cannot be sent: the server does not answer";
    case UploadFailure::other:
      break;
  }
  return "Clips cannot be sent: the upload failed";
}

// The message with a reason after a colon, when there is one.
std::string with_reason(std::string message, const std::string& reason) {
  const std::string line = one_line(reason);
  return line.empty() ? message : message + ": " + line;
}

bool same_health(HealthSnapshot a, const HealthSnapshot& b) {
  a.version = b.version;
  return a.problem == b.problem && a.state == b.state && a.status == b.status && a.message == b.message &&
         a.since == b.since && a.camera == b.camera && a.clips_waiting == b.clips_waiting &&
         a.last_clip_recorded == b.last_clip_recorded && a.last_clip_sent == b.last_clip_sent && a.detail == b.detail &&
         a.path == b.path;
}

}  // namespace

const char* health_state_name(HealthState state) {
  switch (state) {
    case HealthState::attention:
      return names::STATE_ATTENTION;
    case HealthState::not_monitoring:
      return names::STATE_NOT_MONITORING;
    case HealthState::monitoring:
      break;
  }
  return names::STATE_MONITORING;
}

std::int64_t system_wall_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

HealthTexts health_window_texts(const HealthSnapshot& health, const std::filesystem::path& log_path) {
  switch (health.state) {
    case HealthState::attention:
      return attention_texts(health);
    case HealthState::not_monitoring:
      return not_monitoring_texts(health, log_path);
    case HealthState::monitoring:
      break;
  }
  return {"Orvanta is running", "Close this window or click the button\nbelow to stop monitoring."};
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

Health::Health(WallClock clock) : clock_(std::move(clock)) {
  model_.well_since = clock_ ? clock_() : system_wall_seconds();
  last_ = snapshot_of(model_);
}

HealthSnapshot Health::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_;
}

Health::ListenerId Health::add_listener(Listener listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ListenerId id = next_listener_++;
  listeners_.emplace_back(id, std::make_shared<const Listener>(std::move(listener)));
  return id;
}

void Health::remove_listener(ListenerId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

HealthSnapshot Health::snapshot_of(const Model& model) const {
  HealthSnapshot health;
  health.camera = model.camera;
  health.clips_waiting = model.clips_waiting;
  health.last_clip_recorded = model.last_clip_recorded;
  health.last_clip_sent = model.last_clip_sent;
  health.since = model.well_since;
  health.message = "Watching " + model.camera_name;
  for (std::size_t source = 0; source < SOURCE_COUNT; ++source) {
    const auto& problem = model.problems[source];
    if (!problem) continue;
    health.state =
        source < static_cast<std::size_t>(Source::frames) ? HealthState::not_monitoring : HealthState::attention;
    health.problem = problem->code;
    health.status = problem->status;
    health.message = problem->message;
    health.detail = problem->detail;
    health.path = problem->path;
    health.since = problem->began;
    break;
  }
  return health;
}

void Health::apply(const std::function<void(Model&, std::int64_t now)>& change) noexcept {
  try {
    HealthSnapshot changed;
    std::vector<std::shared_ptr<const Listener>> listeners;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      change(model_, clock_ ? clock_() : system_wall_seconds());
      changed = snapshot_of(model_);
      if (same_health(changed, last_)) return;
      changed.version = last_.version + 1;
      last_ = changed;
      for (const auto& entry : listeners_) listeners.push_back(entry.second);
    }
    for (const auto& listener : listeners) {
      try {
        (*listener)(changed);
      } catch (...) {
        // A follower's failure is its own; the model and the others go on.
      }
    }
  } catch (...) {
    // Out of memory: the change is lost, and the model stays as it was.
  }
}

std::optional<Health::ClipCount> Health::count_clips() noexcept {
  try {
    std::shared_ptr<const ClipCounter> counter;
    ClipCount count;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!counter_) return std::nullopt;
      counter = counter_;
      count.begun = ++model_.counts_begun;
    }
    const std::optional<long long> waiting = (*counter)();
    if (!waiting) return std::nullopt;
    count.waiting = std::max(0LL, *waiting);
    return count;
  } catch (...) {
    // A counter that fails tells nothing; the step stands in for it.
    return std::nullopt;
  }
}

void Health::update_waiting(Model& model, const std::optional<ClipCount>& count, long long step) {
  if (!count) {
    model.clips_waiting = std::max(0LL, model.clips_waiting + step);
  } else if (count->begun > model.count_shown) {
    model.clips_waiting = count->waiting;
    model.count_shown = count->begun;
  }
}

void Health::set_problem(Source source, const std::function<Problem(const Model&)>& make,
                         const std::optional<ClipCount>& count) noexcept {
  apply([&](Model& model, std::int64_t now) {
    update_waiting(model, count, 0);
    Problem problem = make(model);
    auto& slot = model.problems[static_cast<std::size_t>(source)];
    // A source that goes on failing, even in another way, keeps the time it
    // began to.
    problem.began = slot ? slot->began : now;
    slot = std::move(problem);
  });
}

void Health::clear_problem(Source source, Model& model, std::int64_t now) {
  auto& slot = model.problems[static_cast<std::size_t>(source)];
  if (!slot) return;
  slot.reset();
  model.well_since = now;
}

void Health::clear_problem(Source source) noexcept {
  apply([source](Model& model, std::int64_t now) { clear_problem(source, model, now); });
}

void Health::set_camera_index(long long index) {
  apply([&](Model& model, std::int64_t) {
    model.camera = "camera " + std::to_string(index);
    model.camera_name = "camera index " + std::to_string(index);
  });
}

void Health::set_camera_url(const std::string& url) {
  apply([&](Model& model, std::int64_t) {
    model.camera = one_line(url_for_log(url, ""));
    model.camera_name = "camera " + model.camera;
  });
}

void Health::clip_recorded() {
  const std::optional<ClipCount> count = count_clips();
  apply([&count](Model& model, std::int64_t now) {
    model.last_clip_recorded = now;
    update_waiting(model, count, +1);
  });
}

void Health::clip_kept() {
  const std::optional<ClipCount> count = count_clips();
  apply([&count](Model& model, std::int64_t) { update_waiting(model, count, +1); });
}

void Health::clip_accepted() {
  const std::optional<ClipCount> count = count_clips();
  apply([&count](Model& model, std::int64_t now) {
    model.last_clip_sent = now;
    update_waiting(model, count, -1);
    clear_problem(Source::upload, model, now);
  });
}

void Health::clip_refused(int status, const std::string& reason) {
  set_problem(
      Source::upload,
      [&](const Model&) {
        const std::string line = one_line(reason);
        return Problem{
            "upload_refused", status,
            "The service refused the last clip: " + std::to_string(status) + (line.empty() ? "" : " " + line), line,
            ""};
      },
      count_clips());
}

void Health::upload_failed(UploadFailure kind) {
  set_problem(
      Source::upload,
      [kind](const Model&) {
        return Problem{upload_failure_code(kind), std::nullopt, upload_failure_message(kind), "", ""};
      },
      count_clips());
}

void Health::clips_waiting(long long count) {
  apply([count](Model& model, std::int64_t) {
    model.clips_waiting = std::max(0LL, count);
    model.count_shown = ++model.counts_begun;
  });
}

void Health::count_clips_with(ClipCounter counter) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    counter_ = counter ? std::make_shared<const ClipCounter>(std::move(counter)) : nullptr;
  }
  const std::optional<ClipCount> count = count_clips();
  apply([&count](Model& model, std::int64_t) { update_waiting(model, count, 0); });
}

void Health::writer_failed(const std::string& reason) {
  set_problem(Source::writer, [&](const Model&) {
    return Problem{"writer_failed", std::nullopt, with_reason("Clips cannot be written", reason), one_line(reason), ""};
  });
}

void Health::writer_recovered() { clear_problem(Source::writer); }

void Health::no_frames() {
  set_problem(Source::frames, [](const Model& model) {
    std::string subject = model.camera_name;
    subject[0] = 'C';
    return Problem{"no_frames", std::nullopt, subject + " delivers no frames; opening it again", "", ""};
  });
}

void Health::frames_again() { clear_problem(Source::frames); }

void Health::camera_not_opened() {
  set_problem(Source::camera, [](const Model& model) {
    return Problem{"no_camera", std::nullopt, "Cannot open " + model.camera_name + ", trying again", "", ""};
  });
}

void Health::camera_opened() { clear_problem(Source::camera); }

void Health::setting_problem(const std::string& line) {
  set_problem(Source::setting, [&](const Model&) {
    const std::string shown = one_line(line);
    return Problem{"setting", std::nullopt, shown, shown, ""};
  });
}

void Health::folder_not_writable(const std::filesystem::path& folder, const std::string& reason) {
  set_problem(Source::folder, [&](const Model&) {
    const std::string path = to_valid_utf8(platform::path_to_utf8(folder));
    return Problem{"folder_not_writable", std::nullopt, with_reason("Cannot write in the folder " + path, reason),
                   one_line(reason), path};
  });
}

void Health::clips_folder_not_made(const std::filesystem::path& folder, const std::string& reason) {
  set_problem(Source::folder, [&](const Model&) {
    const std::string path = to_valid_utf8(platform::path_to_utf8(folder));
    return Problem{"clips_folder_not_made", std::nullopt, with_reason("Cannot make the clips folder " + path, reason),
                   one_line(reason), path};
  });
}

void Health::lock_not_taken(const std::string& reason) {
  set_problem(Source::lock, [&](const Model&) {
    return Problem{
        "no_lock", std::nullopt,
        with_reason(std::string("Another agent could not be kept out: cannot make ") + names::AGENT_LOCK_FILE, reason),
        one_line(reason), ""};
  });
}

void Health::log_not_writable(const std::filesystem::path& log_file, const std::string& reason) {
  set_problem(Source::log, [&](const Model&) {
    const std::string path = to_valid_utf8(platform::path_to_utf8(log_file));
    return Problem{"log_not_writable", std::nullopt, with_reason("Cannot write the log file " + path, reason),
                   one_line(reason), path};
  });
}

void Health::another_agent() {
  set_problem(Source::another_agent, [](const Model&) {
    return Problem{"another_agent", std::nullopt, "Another Orvanta agent is already watching from this folder", "", ""};
  });
}

void Health::task_failed(const std::string& reason) {
  set_problem(Source::task, [&](const Model&) {
    return Problem{"task_failed", std::nullopt, with_reason("Monitoring ended by a failure", reason), one_line(reason),
                   ""};
  });
}

}  // namespace orvanta
