// The clip files: their names, "{pc_id}_{stamp}.mp4" as the recorder claims
// it in the clips folder and "_h264" before the extension for its transcoded
// copy; which files of the folder count as clips; their privacy; and the
// tidy-up of what a killed agent or encoder left there. Everything that
// makes, finds or tells apart clip files asks here, so the rules are written
// in one place.
//
// A clip is a regular file, never a symbolic link: a link in the clips
// folder may point anywhere, and sending it would send what it points to
// and then delete the link. Clips and copies are their owner's alone
// (POSIX 0600, in a folder of 0700), since they are webcam videos.
//
// Errors: none of these throws. A name that cannot be claimed for any reason
// but "taken" is given back all the same; the writer that opens it meets the
// failure and reports it. The tidy-up logs what it removes and names; a file
// it cannot remove stays, and is named.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mp4_check.h"

namespace orvanta {

// A clip file name that overwrites nothing: "{pc_id}_{stamp}.mp4", the stamp
// the local time `started` as "%Y%m%d_%H%M%S", with "_2", "_3", ... when that
// file or its transcoded copy already exists. The name is claimed by creating
// the empty file exclusively, so two writers on one folder never get the same
// one. Characters a Windows file name cannot hold become "_", and a pc_id too
// long for a file name is cut in the name.
std::filesystem::path compose_clip_path(const std::filesystem::path& clips_dir, const std::string& pc_id,
                                        std::chrono::system_clock::time_point started);

// The name the transcoded copy of `clip` gets: "_h264" before the extension.
std::filesystem::path transcoded_path(const std::filesystem::path& clip);

// Whether `clip` is such a copy: its name ends in "_h264" before the extension.
bool is_transcoded_copy(const std::filesystem::path& clip);

// The recording that `copy` was transcoded from: its name without "_h264".
std::filesystem::path recording_of(const std::filesystem::path& copy);

// Whether `path` is a file that may be sent as a clip: a regular file, not a
// symbolic link.
bool is_clip_file(const std::filesystem::path& path);

// The clip files of the clips folder: the regular files, not links, whose
// names end in ".mp4", in no particular order.
std::vector<std::filesystem::path> clip_files_in(const std::filesystem::path& clips_dir);

// How many clips wait in `clips_dir` unsent: its clip files, a transcoded
// copy counted once with its recording. Nothing when the folder cannot be
// read; 0 when it does not exist.
std::optional<long long> count_waiting_clips(const std::filesystem::path& clips_dir);

// A clip that waits in the clips folder, as the upload worker offers it: by
// its recording's name when the recording is there (its transcoded copy,
// when whole beside it, goes in its place), else by its copy's.
struct WaitingClip {
  std::filesystem::path path;
  // Its place among the waiting clips: when its file was last written, as a
  // count of the file clock's ticks, so that clips go in the order recorded.
  std::int64_t order = 0;
  std::uintmax_t bytes = 0;  // the recording's and its copy's sizes together
};

// The whole clips waiting in `clips_dir`, oldest first (names break ties).
// A clip that is not a whole MP4, as the one being recorded, is not among
// them; nor is a link.
std::vector<WaitingClip> waiting_clips_oldest_first(const std::filesystem::path& clips_dir);

// The order key of a file, as waiting_clips_oldest_first gives it; 0 when it
// cannot be read.
std::int64_t clip_order(const std::filesystem::path& clip);

// Creates the clips folder and any missing parent, and makes it its owner's
// alone (POSIX 0700; a wider one is narrowed; a warning is logged when it
// cannot be). Returns an error text, or nothing when the folder exists
// afterwards.
std::optional<std::string> create_clips_dir(const std::filesystem::path& clips_dir);

// Makes `path` readable and writable by its owner alone (POSIX 0600; on
// Windows the file keeps its folder's access list). A failure is ignored:
// the folder's own privacy still holds.
void make_private_file(const std::filesystem::path& path);

// What tidy_clips_folder did.
struct ClipsTidyUp {
  // A transcoded copy that was not whole, or played shorter than its
  // recording, removed; the recording stays, to be sent in its place.
  struct RemovedCopy {
    std::filesystem::path copy;
    CopyCheck check;
  };
  std::vector<RemovedCopy> removed_copies;
  // Clips that hold no media at all (a recording killed before its first
  // frame reached the disk): nothing of them can ever be played or sent, so
  // they are named as lost once, and removed.
  std::vector<std::filesystem::path> lost_clips;
  // Clips that hold frames but are not whole MP4s (cut off by a full disk or
  // a killed agent): no service takes them, so they are moved out of the
  // way into DAMAGED_CLIPS_FOLDER, where the user may still play what they
  // hold. Their paths as they were in the clips folder.
  std::vector<std::filesystem::path> damaged_clips;
};

// The folder inside the clips folder that damaged clips are moved into,
// private as the clips folder is.
inline constexpr const char* DAMAGED_CLIPS_FOLDER = "damaged";

// Tidies what an agent or an encoder that were stopped short left in the
// clips folder, logging each step: an unusable transcoded copy beside its
// recording is removed, so that the recording is offered instead; a clip
// without any media is named as lost ("... lost: {path}") and removed; and
// any other clip that is not whole is moved into "clips/damaged/" ("A clip
// cut short cannot be sent; moved to clips/damaged/: {name}"), so that it is
// neither offered nor counted as waiting again.
// Links are never followed nor touched. To be called only while holding the
// folder's agent lock, since an agent's clip being written looks cut off.
ClipsTidyUp tidy_clips_folder(const std::filesystem::path& clips_dir);

}  // namespace orvanta
