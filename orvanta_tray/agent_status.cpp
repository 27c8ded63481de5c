// The agent's status file read, and the tray's view decided from it; see agent_status.h.
#include "agent_status.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "orvanta_names.h"

namespace orvanta_tray {

namespace {

using Json = nlohmann::json;

// A member of another type counts as missing, just like an absent one, so get cannot throw here
// and each caller chooses between rejecting the file and using a default.
std::optional<std::string> text_member(const Json& object, const char* name) {
  const auto member = object.find(name);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// Only JSON integers pass: 5 is read, while 5.0 and "5" count as missing.
std::optional<long long> whole_member(const Json& object, const char* name) {
  const auto member = object.find(name);
  if (member == object.end() || !member->is_number_integer()) return std::nullopt;
  return member->get<long long>();
}

// A message as the middle of a sentence: "Cannot open ..." -> "cannot open
// ...", but "TLS ..." stays as it is.
std::string lowered_first(std::string text) {
  // A lower-case second letter marks an ordinary word; "A camera" keeps its capital because a
  // space follows it. The casts matter: the cctype functions are undefined for negative char
  // values, which bytes of UTF-8 text may have.
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

// A message as a sentence of its own, with a full stop.
std::string as_sentence(const std::string& text) {
  // Empty text stays empty, so no lone full stop is ever shown.
  if (text.empty() || text.back() == '.' || text.back() == '!' || text.back() == '?') return text;
  return text + ".";
}

// "10:42" for a time of today, "2025-03-14 10:42" for another day; nothing
// for a text that is not such a time.
std::optional<std::string> short_time(const std::string& stamp, const std::string& today) {
  // In the pattern "d" stands for any digit and every other character for itself. Only the shape
  // is checked, so "2025-99-99 99:99:99" passes. The length test comes first because the loop
  // indexes both strings together.
  static const std::string PATTERN = "dddd-dd-dd dd:dd:dd";
  if (stamp.size() != PATTERN.size()) return std::nullopt;
  for (std::size_t i = 0; i < PATTERN.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(stamp[i])) != 0;
    if (PATTERN[i] == 'd' ? !digit : stamp[i] != PATTERN[i]) return std::nullopt;
  }
  // `today` has to be in the stamp's own form, "2025-03-14". With that value "2025-03-14 10:42:07"
  // gives "10:42"; with any other value, an empty one included, it gives "2025-03-14 10:42".
  if (stamp.compare(0, 10, today) == 0) return stamp.substr(11, 5);
  return stamp.substr(0, 16);
}

// The tooltip's words for a problem of attention.
std::string attention_words(const AgentStatus& status) {
  using orvanta::ProblemKind;
  // Kinds without words of their own fall back on the agent's message, so a newly added kind still
  // shows something as long as the agent sends a message.
  switch (status.problem) {
    case ProblemKind::upload_refused:
      return "clips are not sent" + (status.status ? " (" + std::to_string(*status.status) + ")" : std::string());
    case ProblemKind::server_unreachable:
      return "clips are not sent (server cannot be reached)";
    case ProblemKind::tls_failed:
      return "clips are not sent (secure connection failed)";
    case ProblemKind::upload_timed_out:
      return "clips are not sent (server does not answer)";
    case ProblemKind::upload_failed:
      return "clips are not sent (upload failed)";
    case ProblemKind::writer_failed:
      return "clips cannot be written";
    case ProblemKind::no_frames:
      return "the camera delivers no frames";
    default:
      return lowered_first(status.message);
  }
}

// The problem as the notifications tell it apart: by its name, or by its
// message when it has no name this tray knows.
std::string problem_key_of(const AgentStatus& status) {
  // The leading colon marks a key made from a message, so the message "disk full" becomes ":disk
  // full" and is not taken for a problem's name.
  const std::string_view name = orvanta::problem_name(status.problem);
  return name.empty() ? ":" + status.message : std::string(name);
}

// "3 clips wait to be sent", or, when the agent does not send them again
// by itself, "3 clips were not sent".
std::string waiting_words(long long count, bool sent_again) {
  const std::string clips = count == 1 ? "1 clip " : std::to_string(count) + " clips ";
  if (sent_again) return clips + (count == 1 ? "waits to be sent" : "wait to be sent");
  return clips + (count == 1 ? "was not sent" : "were not sent");
}

std::string waiting_sentence(long long count) {
  // The leading space lets callers append the result straight to a finished sentence; a count of
  // zero adds nothing at all.
  if (count <= 0) return "";
  return count == 1 ? " 1 clip waits to be sent." : " " + std::to_string(count) + " clips wait to be sent.";
}

// Decodes one character of UTF-8 at `at`, moving past it; nothing for a
// byte that starts no valid character, which is then passed alone.
std::optional<char32_t> next_character(std::string_view text, std::size_t& at) {
  // `at` must be below text.size(). Each path moves it on by at least one byte, which is what ends
  // the caller's loop.
  const auto byte = static_cast<unsigned char>(text[at]);
  // The lead byte's high bits give the length: 0xC3 >> 5 is 0x6, so two bytes. A continuation byte
  // such as 0xA9 matches no row and gets 0.
  const std::size_t length = byte < 0x80           ? 1
                             : (byte >> 5) == 0x6  ? 2
                             : (byte >> 4) == 0xE  ? 3
                             : (byte >> 3) == 0x1E ? 4
                                                   : 0;
  if (length == 1) return text[at++];
  if (length == 0 || at + length > text.size()) {
    ++at;
    return std::nullopt;
  }
  // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for two, three or four bytes.
  // For C3 A9 the value starts as 3, then (3 << 6) | 0x29 gives 0xE9.
  char32_t value = byte & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto continuation = static_cast<unsigned char>(text[at + i]);
    if ((continuation & 0xC0) != 0x80) {
      // Only the lead byte is passed, so the byte that broke the sequence is read again as a
      // possible start: C3 followed by "A" yields one invalid character and then "A".
      ++at;
      return std::nullopt;
    }
    value = (value << 6) | (continuation & 0x3F);
  }
  at += length;
  return value;
}

// True when the centre of pixel x,y lies inside the ellipse that fills the
// box left,top..right,bottom, as create_icon_image decides it.
bool in_ellipse(int x, int y, int left, int top, int right, int bottom) {
  // Coordinates are doubled so that pixel centres and the box's centre stay whole numbers, and the
  // ellipse equation is multiplied out to avoid division. In the box 29,39..35,45, pixel 29,41
  // gives 936 < 1296 and is inside; the corner 29,39 gives 1800 and is outside.
  const long long dx = 2 * x + 1 - (left + right), rx = right - left;
  const long long dy = 2 * y + 1 - (top + bottom), ry = bottom - top;
  return dx * dx * ry * ry + dy * dy * rx * rx < rx * rx * ry * ry;
}

}  // namespace

std::optional<AgentStatus> parse_agent_status(std::string_view text) {
  // With exceptions turned off, malformed text yields a discarded value, which is no object and so
  // fails the next check. State, pid and update time are required; everything else has a default.
  const Json json = Json::parse(text.begin(), text.end(), nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto state = text_member(json, "state");
  const auto pid = whole_member(json, "pid");
  const auto updated = whole_member(json, "updated_unix");
  if (!state || !pid || !updated) return std::nullopt;
  AgentStatus status;
  if (*state == orvanta::names::STATE_MONITORING) {
    status.state = AgentState::monitoring;
  } else if (*state == orvanta::names::STATE_ATTENTION) {
    status.state = AgentState::attention;
  } else if (*state == orvanta::names::STATE_NOT_MONITORING) {
    status.state = AgentState::not_monitoring;
  } else if (*state == orvanta::names::STATE_STOPPED) {
    status.state = AgentState::stopped;
  } else if (*state == orvanta::names::STATE_PAUSED) {
    status.state = AgentState::paused;
  } else {
    // An unknown state rejects the whole file, so no later step has to deal with a state it cannot
    // place.
    return std::nullopt;
  }
  status.pid = *pid;
  status.updated_unix = *updated;
  status.message = text_member(json, "message").value_or("");
  status.problem = orvanta::problem_kind(text_member(json, "problem").value_or(""));
  status.status = whole_member(json, "status");
  status.camera = text_member(json, "camera").value_or("");
  status.clips_waiting = std::max(0LL, whole_member(json, "clips_waiting").value_or(0));
  const auto resend = json.find("resend_failed_clips");
  // Only a literal true counts; a missing member or the string "true" means false.
  status.resend_failed_clips = resend != json.end() && resend->is_boolean() && resend->get<bool>();
  status.last_clip_sent = text_member(json, "last_clip_sent");
  if (status.state == AgentState::paused) status.paused_until = text_member(json, "until");
  return status;
}

bool tells_a_reason(const AgentStatus& status) {
  if (status.message.empty()) return false;
  // A stopped agent's message counts as a reason only if a problem came with it; otherwise
  // decide_tray_view uses its general words for an ended agent.
  if (status.state == AgentState::stopped) return status.problem != orvanta::ProblemKind::none;
  return status.state != AgentState::monitoring && status.state != AgentState::paused;
}

std::optional<AgentStatus> read_agent_status(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  // One byte more than allowed tells a file that is too large.
  std::string text(MAX_STATUS_FILE_BYTES + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  const auto length = static_cast<std::size_t>(file.gcount());
  // A file shorter than the buffer sets failbit along with eofbit, which is the normal case here,
  // so only bad() is tested and gcount tells the length.
  if (file.bad() || length > MAX_STATUS_FILE_BYTES) return std::nullopt;
  text.resize(length);
  return parse_agent_status(text);
}

double StatusAge::age(const std::optional<AgentStatus>& status, const AgentProcessState& process, std::int64_t wall_now,
                      double steady_now) {
  // The age is counted on the steady clock from the moment a changed updated_unix was seen, so
  // setting the wall clock cannot make a live agent look hung. Without a running process
  // everything is forgotten.
  if (process.kind != AgentProcessState::Kind::running) {
    pid_ = 0;
    updated_.reset();
    return 0;
  }
  // A new process starts at age 0 even before it has written a status, and ages from there if it
  // never writes one.
  if (process.pid != pid_) {
    pid_ = process.pid;
    updated_.reset();
    changed_at_ = steady_now;
    offset_ = 0;
  }
  // A file left by another pid does not renew the age. An empty updated_ differs from any value,
  // so a process's first status always gets in.
  if (status && status->pid == pid_ && status->updated_unix != updated_) {
    // The wall clock is used only for a process's first status, which may already be old: written
    // at 1000 and first seen at 1040, it starts at 40, and 5 s later the age is 45. Later changes
    // start at 0. A stamp in the future counts as 0.
    offset_ = updated_ ? 0 : std::max(0.0, static_cast<double>(wall_now - status->updated_unix));
    updated_ = status->updated_unix;
    changed_at_ = steady_now;
  }
  return offset_ + std::max(0.0, steady_now - changed_at_);
}

std::string fit_utf16_units(std::string_view text, std::size_t units) {
  // The whole line, and how far it stays within room for "..." after it.
  std::string line;
  std::size_t used = 0;
  std::size_t within_cut = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    const std::optional<char32_t> character = next_character(text, at);
    // Characters from 0x10000 up take a surrogate pair, two units, in UTF-16. An invalid byte
    // takes one, as does the U+FFFD written in its place.
    used += character && *character >= 0x10000 ? 2 : 1;
    if (used > units) return line.substr(0, within_cut) + "...";
    if (!character) {
      line += "\xEF\xBF\xBD";
    } else if (*character < 0x20 || *character == 0x7F) {
      line += ' ';
    } else {
      line.append(text.substr(start, at - start));
    }
    // Remembers the longest prefix that leaves three units free. With 5 units "abcde" is returned
    // whole, while "abcdef" becomes "ab...". `units` must be at least 3, the length of the dots
    // alone.
    if (used + 3 <= units) within_cut = line.size();
  }
  return line;
}

TrayView decide_tray_view(const std::optional<AgentStatus>& status, const AgentProcessState& process,
                          double status_age_seconds, const std::string& today) {
  TrayView view;
  view.agent_pid = process.pid;
  // A status with another pid was left by a different run, so neither its state nor its clip count
  // may be used for this process.
  const bool own = status && status->pid == process.pid;
  if (own && process.kind == AgentProcessState::Kind::running && status->state != AgentState::stopped) {
    view.clips_waiting = status->clips_waiting;
  }
  const bool stopped = own && status->state == AgentState::stopped;
  switch (process.kind) {
    case AgentProcessState::Kind::none:
      view.tooltip = "Orvanta is not running";
      return view;
    case AgentProcessState::Kind::ended:
      view.tooltip = "Orvanta is not running";
      view.problem_key = "ended";
      view.notification_title = "Orvanta stopped";
      // The count of waiting clips is added only if the agent's last status was "stopped"; after
      // any other state the number may have been out of date when the process ended.
      view.notification_text =
          own && tells_a_reason(*status)
              ? as_sentence(status->message)
              : "The Orvanta agent ended by itself." + (stopped ? waiting_sentence(status->clips_waiting) : "");
      break;
    case AgentProcessState::Kind::running:
      if (stopped) {
        // On its way out: as good as gone.
        view.tooltip = "Orvanta is not running";
        return view;
      }
      view.icon = IconColour::amber;
      // Tested before the status is looked at, so an agent that never writes one moves from
      // "starting" to "not responding" once its age passes the limit.
      if (status_age_seconds > static_cast<double>(NOT_RESPONDING_AFTER.count())) {
        view.state = TrayState::not_responding;
        view.tooltip = "Orvanta is not responding";
        view.problem_key = "not_responding";
        view.notification_title = "Orvanta is not responding";
        view.notification_text = "The agent has not renewed its status for " +
                                 std::to_string(NOT_RESPONDING_AFTER.count()) + " s; it may hang.";
      } else if (!own) {
        view.state = TrayState::starting;
        view.tooltip = "Orvanta is starting";
      } else if (status->state == AgentState::monitoring) {
        view.state = TrayState::monitoring;
        view.icon = IconColour::green;
        view.tooltip = "Orvanta: watching " + (status->camera.empty() ? std::string("the camera") : status->camera);
        // Waiting clips take precedence over the last clip sent; the tooltip shows one or the
        // other. A time that short_time cannot read is left out.
        if (status->clips_waiting > 0) {
          view.tooltip += " \xC2\xB7 " + waiting_words(status->clips_waiting, status->resend_failed_clips);
        } else if (status->last_clip_sent) {
          if (const auto sent = short_time(*status->last_clip_sent, today)) view.tooltip += ", last clip sent " + *sent;
        }
      } else if (status->state == AgentState::paused) {
        // The user's choice, no problem: nothing to tell.
        view.state = TrayState::paused;
        view.icon = IconColour::paused;
        view.tooltip = "Orvanta: paused";
        if (status->paused_until) {
          if (const auto until = short_time(*status->paused_until, today)) view.tooltip += " until " + *until;
        }
      } else if (status->state == AgentState::attention) {
        view.state = TrayState::attention;
        view.tooltip = "Orvanta: " + attention_words(*status) +
                       (status->clips_waiting > 0 ? ", " + std::to_string(status->clips_waiting) + " waiting" : "");
        // The status number is part of the key, so a change from 413 to 500 is told anew. The
        // number of waiting clips is not, or every further clip would bring another notification.
        view.problem_key = "attention:" + problem_key_of(*status) + ":" +
                           (status->status ? std::to_string(*status->status) : std::string());
        view.notification_title = "Orvanta needs attention";
        view.notification_text = as_sentence(status->message) + waiting_sentence(status->clips_waiting);
      } else {
        view.state = TrayState::not_monitoring;
        view.tooltip = "Orvanta is not monitoring: " + lowered_first(status->message);
        view.problem_key = "not_monitoring:" + problem_key_of(*status) + ":" + status->message;
        view.notification_title = "Orvanta is not monitoring";
        view.notification_text = as_sentence(status->message);
      }
      break;
  }
  // Only the shown texts are cut. The key keeps its full length, so two long messages that differ
  // near their end remain separate problems.
  view.tooltip = fit_utf16_units(view.tooltip, TOOLTIP_UNITS);
  view.notification_title = fit_utf16_units(view.notification_title, NOTIFICATION_TITLE_UNITS);
  view.notification_text = fit_utf16_units(view.notification_text, NOTIFICATION_TEXT_UNITS);
  return view;
}

NotificationDecider::NotificationDecider(std::chrono::seconds forget_after)
    : forget_after_(static_cast<double>(forget_after.count())) {}

std::optional<Notification> NotificationDecider::next(const TrayView& view, double steady_now) {
  // What was told belongs to one agent process, and a new pid starts afresh. A pid of 0 names no
  // process and leaves the memory as it is.
  if (view.agent_pid != 0 && view.agent_pid != pid_) {
    pid_ = view.agent_pid;
    told_.clear();
    well_since_.reset();
    paused_ = false;
  }
  if (view.state == TrayState::paused) {
    paused_ = true;
    return std::nullopt;
  }
  // The flag is cleared by the first view that is not paused, whatever it shows. A pause that ends
  // in a problem is therefore not announced as ended once monitoring returns later.
  const bool pause_ended = std::exchange(paused_, false) && view.state == TrayState::monitoring;
  if (pause_ended) {
    // Timed or resumed, the camera is watched again.
    return Notification{"Orvanta is monitoring again", "The pause has ended; Orvanta watches the camera again."};
  }
  if (view.state == TrayState::monitoring) {
    // Problems are forgotten only after monitoring has lasted forget_after_ without a problem
    // between. With 60 s and a start at 100, a view at 160 clears them; a problem at 150 restarts
    // the wait, and one already told stays silent.
    if (!well_since_) {
      well_since_ = steady_now;
    } else if (steady_now - *well_since_ >= forget_after_) {
      told_.clear();
    }
    return std::nullopt;
  }
  // Views without a key, such as a starting agent, return before the reset below and so do not
  // interrupt the time spent well.
  if (view.problem_key.empty()) return std::nullopt;
  well_since_.reset();
  // insert reports false for a key already present, so a problem that alternates with another is
  // still told once.
  if (!told_.insert(view.problem_key).second) return std::nullopt;
  return Notification{view.notification_title, view.notification_text};
}

IconImage create_attention_icon_image() {
  IconImage image = create_icon_image(true);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      std::uint8_t* pixel = &image.rgba[static_cast<std::size_t>(y * image.width + x) * 4];
      // Only fully opaque pixels of exactly this colour are repainted; the rest of the icon stays
      // as drawn. The values must match the disc colour create_icon_image(true) uses, or nothing
      // changes.
      if (pixel[0] != 0 || pixel[1] != 200 || pixel[2] != 0 || pixel[3] != 255) continue;
      // The mark: a bar, and a dot under it, centred in the disc.
      const bool bar = x >= 29 && x < 35 && y >= 20 && y < 37;
      // The dot's box has the bar's width, x 29 to 34, and starts two rows below the bar's last
      // row, 36.
      const bool dot = in_ellipse(x, y, 29, 39, 35, 45);
      const std::uint8_t colour[4] = {255, 176, 0, 255};
      const std::uint8_t mark[4] = {40, 40, 40, 255};
      std::copy_n(bar || dot ? mark : colour, 4, pixel);
    }
  }
  return image;
}

IconImage icon_image_for_colour(IconColour colour) {
  switch (colour) {
    case IconColour::amber:
      return create_attention_icon_image();
    case IconColour::grey:
      return create_icon_image(false);
    case IconColour::paused:
      return create_paused_icon_image();
    case IconColour::green:
      break;
  }
  // Green, and any value the switch does not list, gets the plain active icon.
  return create_icon_image(true);
}

}  // namespace orvanta_tray
