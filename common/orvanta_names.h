// The names the agent, the tray, the installer's helper and the tools agree
// on: the files beside the programs, the locks, the states and problems the
// status file writes, and the mark of a transcoded copy. Each program reads
// what another one writes, so each name is written here once.
//
// Header only and plain C++: the tray and the installer's helper include it
// without linking any of the agent.
#pragma once

#include <string_view>

namespace orvanta {

namespace names {

// Beside the programs.
inline constexpr const char* CONFIG_FILE = "config.json";
inline constexpr const char* STATUS_FILE = "orvanta_status.json";
inline constexpr const char* LOG_FILE = "orvanta_agent.log";
inline constexpr const char* CLIPS_FOLDER = "clips";
// The user's pause, kept while it lasts so that it outlasts a restart:
// {"until": 1767225600}, seconds since 1970 (UTC), or {"until": null} for a
// pause until resumed.
inline constexpr const char* PAUSE_FILE = "orvanta_pause.json";
// The locks: the agent's on its folder, the tray's on the folder of its agent.
inline constexpr const char* AGENT_LOCK_FILE = "orvanta_agent.lock";
inline constexpr const char* TRAY_LOCK_FILE = "orvanta_tray.lock";
// What a transcoded copy's name carries before the extension: "{name}_h264.mp4".
inline constexpr const char* TRANSCODED_SUFFIX = "_h264";
// The preview the running agent publishes while the settings window asks
// for it: the latest picture and the figures of its motion pass.
inline constexpr const char* PREVIEW_FOLDER = "preview";
inline constexpr const char* PREVIEW_IMAGE = "preview.jpg";
inline constexpr const char* PREVIEW_FIGURES = "preview.json";

// The status file's "state".
inline constexpr const char* STATE_MONITORING = "monitoring";
inline constexpr const char* STATE_ATTENTION = "attention";
inline constexpr const char* STATE_NOT_MONITORING = "not_monitoring";
inline constexpr const char* STATE_STOPPED = "stopped";
inline constexpr const char* STATE_PAUSED = "paused";

// Why a paused agent is paused, as its status file's "paused_by" names it.
inline constexpr const char* PAUSED_BY_USER = "user";
inline constexpr const char* PAUSED_BY_ACTIVE_HOURS = "active_hours";

}  // namespace names

// The agent's end codes, which tell the tray whether starting it again can
// help. Neither crash nor kill ends with one of the last two: a signal is no
// exit code, Windows' termination gives 1 and its exceptions 0xC0000000 and
// above, and abort() gives 3.
enum AgentEndCode : int {
  // Stopped as chosen: its window closed, its stop button, a request to end.
  AGENT_END_STOPPED = 0,
  // A step it cannot go without failed (its folder, its log, its clips folder).
  AGENT_END_FAILED = 1,
  // Another agent watches from its folder.
  AGENT_END_ANOTHER_AGENT = 20,
  // A setting cannot work; only a change of the settings file helps.
  AGENT_END_SETTING = 21,
};

// The problem the agent shows, as its status file's "problem" names it.
// `none` while all is well (written as null); `unknown` is a name a reader
// does not know, as a newer agent may write; no agent writes it.
enum class ProblemKind {
  none,
  another_agent,
  folder_not_writable,
  clips_folder_not_made,
  log_not_writable,
  setting,
  task_failed,
  no_camera,
  no_frames,
  writer_failed,
  disk_full,
  upload_refused,
  server_unreachable,
  tls_failed,
  upload_timed_out,
  upload_failed,
  no_lock,
  mask_unreadable,
  unknown,
};

namespace names {

struct ProblemName {
  ProblemKind kind;
  std::string_view name;
};
inline constexpr ProblemName PROBLEM_NAMES[] = {
    {ProblemKind::another_agent, "another_agent"},
    {ProblemKind::folder_not_writable, "folder_not_writable"},
    {ProblemKind::clips_folder_not_made, "clips_folder_not_made"},
    {ProblemKind::log_not_writable, "log_not_writable"},
    {ProblemKind::setting, "setting"},
    {ProblemKind::task_failed, "task_failed"},
    {ProblemKind::no_camera, "no_camera"},
    {ProblemKind::no_frames, "no_frames"},
    {ProblemKind::writer_failed, "writer_failed"},
    {ProblemKind::disk_full, "disk_full"},
    {ProblemKind::upload_refused, "upload_refused"},
    {ProblemKind::server_unreachable, "server_unreachable"},
    {ProblemKind::tls_failed, "tls_failed"},
    {ProblemKind::upload_timed_out, "upload_timed_out"},
    {ProblemKind::upload_failed, "upload_failed"},
    {ProblemKind::no_lock, "no_lock"},
    {ProblemKind::mask_unreadable, "mask_unreadable"},
};

}  // namespace names

// The problem's name in the status file; empty for `none` and `unknown`.
constexpr std::string_view problem_name(ProblemKind kind) {
  for (const auto& entry : names::PROBLEM_NAMES) {
    if (entry.kind == kind) return entry.name;
  }
  return {};
}

// The problem a status file names: `none` for an empty name, `unknown` for
// one that is not in the list.
constexpr ProblemKind problem_kind(std::string_view name) {
  if (name.empty()) return ProblemKind::none;
  for (const auto& entry : names::PROBLEM_NAMES) {
    if (entry.name == name) return entry.kind;
  }
  return ProblemKind::unknown;
}

}  // namespace orvanta
