// What the tray tells of its agent: the agent's status file read, and the
// icon, tooltip and notification decided from it and from whether the agent
// process this tray started still runs.
//
// The agent writes orvanta_status.json beside itself, whole, at every change
// and every 10 s (its members: state, message, problem, status, since,
// camera, clips_waiting, last_clip_recorded, last_clip_sent, updated,
// updated_unix, pid; and while paused, until). The tray shares no code with the agent but the names
// of orvanta_names.h, so the file is all that passes between them, and it is
// read as outside input: bounded in
// size, and any file that is missing, cut short, garbled or of another shape
// is "unknown", never a failure.
//
// The icon is green only while the agent monitors and nothing needs
// attention; amber (a disc with an exclamation mark, so that it differs by
// shape too) in attention, not monitoring, while it starts and when it does
// not respond; grey when no agent of this tray runs; grey-blue with a pause
// sign while the agent is paused (its status says "paused", with "until"). A status file is the
// truth only while it comes from the agent process that runs now (its pid)
// and is renewed: a file left by an agent that has ended, or by another,
// says nothing of the one that runs. An agent whose last write says it
// stopped is shown as no agent is.
//
// All plain C++ with no toolkit: the GUI sides only show what this decides.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "icon_image.h"
#include "orvanta_names.h"

namespace orvanta_tray {

// The agent's file is a few hundred bytes; a larger one is not its.
inline constexpr std::uintmax_t MAX_STATUS_FILE_BYTES = 64 * 1024;

// As the status file names them; a stopped agent's last write says
// "stopped".
enum class AgentState { monitoring, attention, not_monitoring, stopped, paused };

// The members of the status file the tray uses.
struct AgentStatus {
  AgentState state = AgentState::monitoring;
  std::string message;
  // Parsed once from its name; none while monitoring, unknown for a name of
  // a newer agent.
  orvanta::ProblemKind problem = orvanta::ProblemKind::none;
  std::optional<long long> status;
  std::string camera;
  long long clips_waiting = 0;
  // Whether the agent sends failed clips again by itself.
  bool resend_failed_clips = false;
  std::optional<std::string> last_clip_sent;  // local time, "YYYY-MM-DD HH:MM:SS"
  // While paused: when the pause ends, in local time as above; nothing for
  // a pause until the user resumes.
  std::optional<std::string> paused_until;
  std::int64_t updated_unix = 0;
  std::int64_t pid = 0;
};

// The status in a file's text; nothing when it is not a status file: not a
// JSON object, a state of another name, or no whole `pid` and `updated_unix`.
// Members of the wrong kind elsewhere are taken as missing.
std::optional<AgentStatus> parse_agent_status(std::string_view text);

// Whether `status` says why its agent does not monitor, or did not when it
// stopped: its message is then the reason.
bool tells_a_reason(const AgentStatus& status);

// The status file at `path`; nothing when it is missing, cannot be read, is
// larger than MAX_STATUS_FILE_BYTES or does not parse.
std::optional<AgentStatus> read_agent_status(const std::filesystem::path& path);

// The agent process of this tray: none started (or stopped from the menu),
// running, or ended by itself.
struct AgentProcessState {
  enum class Kind { none, running, ended };
  Kind kind = Kind::none;
  std::int64_t pid = 0;
};

// An agent whose status has not been renewed for this long, while its
// process lives, does not respond.
inline constexpr std::chrono::seconds NOT_RESPONDING_AFTER{30};

// How long the status of the running agent has gone without being renewed,
// measured on the tray's clocks and fed each reading of the file in turn.
// A status first seen is as old as its `updated_unix` says against the
// tray's wall clock (never less than 0); from then on the age grows on the
// tray's monotonic clock and starts again from 0 whenever `updated_unix`
// changes. The two programs run on one machine, so the first look is
// fair, and a wall clock set forward or back afterwards neither makes a live
// agent look hung nor keeps a hung one looking alive. Until the running
// agent has written a status of its own, the age counts from when the tray
// first saw it run.
class StatusAge {
 public:
  double age(const std::optional<AgentStatus>& status, const AgentProcessState& process, std::int64_t wall_now,
             double steady_now);

 private:
  std::int64_t pid_ = 0;
  std::optional<std::int64_t> updated_;
  double changed_at_ = 0;
  double offset_ = 0;
};

// `paused` is grey-blue with a pause sign (create_paused_icon_image).
enum class IconColour { green, amber, grey, paused };

enum class TrayState { monitoring, attention, not_monitoring, paused, starting, not_responding, not_running };

// Windows' limits: a tooltip holds 127 UTF-16 units, a balloon's title 63
// and its text 255. Every text below keeps to them.
inline constexpr std::size_t TOOLTIP_UNITS = 127;
inline constexpr std::size_t NOTIFICATION_TITLE_UNITS = 63;
inline constexpr std::size_t NOTIFICATION_TEXT_UNITS = 255;

// What the tray shows, and the notification a new problem deserves.
struct TrayView {
  TrayState state = TrayState::not_running;
  IconColour icon = IconColour::grey;
  // One line: "Orvanta: watching camera 0, last clip sent 10:42".
  std::string tooltip;
  // Names the problem shown, so that the same one is told only once; empty
  // while all is well or nothing is known yet.
  std::string problem_key;
  std::string notification_title;
  std::string notification_text;
  // The agent process the view is of; 0 when none was started.
  std::int64_t agent_pid = 0;
  // The clips that wait to be sent, as the running agent's status says.
  long long clips_waiting = 0;
};

// The view for the status read now (nothing when unknown), the tray's agent
// process, the status's age (StatusAge) and today's local date
// ("YYYY-MM-DD"), against which a clip sent today shows its time alone.
TrayView decide_tray_view(const std::optional<AgentStatus>& status, const AgentProcessState& process,
                          double status_age_seconds, const std::string& today);

// `text` as one line of at most `units` UTF-16 units: line breaks and
// other control characters become blanks, and a longer text ends in "...".
std::string fit_utf16_units(std::string_view text, std::size_t units);

struct Notification {
  std::string title;
  std::string text;
};

// Decides, from the successive views, when to notify: once for each new
// problem, never again for the same one while it lasts, nor when the agent
// goes back and forth between problems it has already told of. A problem
// is forgotten, and would be told again, once the agent has monitored
// without trouble for `forget_after`, or when a new agent process runs.
// An agent that ends by itself is told of once. A pause is the user's
// choice and is told of only when it ends: the agent monitors again.
class NotificationDecider {
 public:
  explicit NotificationDecider(std::chrono::seconds forget_after = std::chrono::minutes(10));
  // `steady_now` is the tray's monotonic clock, in seconds.
  std::optional<Notification> next(const TrayView& view, double steady_now);

 private:
  double forget_after_;
  std::int64_t pid_ = 0;
  std::set<std::string> told_;
  std::optional<double> well_since_;
  bool paused_ = false;
};

// The amber image of an agent that needs attention: the 64x64 icon of
// create_icon_image with an amber disc (255, 176, 0) that holds a dark
// exclamation mark (40, 40, 40). Every pixel is one of its colours or clear.
IconImage create_attention_icon_image();

// The image for a colour: the green and grey ones of create_icon_image, or the amber one.
IconImage icon_image_for_colour(IconColour colour);

}  // namespace orvanta_tray
