// Clip files: the pc_id made safe for a file name, the stamp, the counter
// that keeps names apart, the "_h264" of the transcoded copy, what counts as
// a clip, and the tidy-up of the clips folder.
#include "clip_names.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

#include "log.h"
#include "orvanta_names.h"
#include "platform.h"
#include "text.h"

namespace orvanta {

namespace {

constexpr std::string_view TRANSCODED_SUFFIX = names::TRANSCODED_SUFFIX;

// The pc_id as it stands in a clip's file name. Characters that cannot stand
// in a Windows file name become "_", so a clip recorded on Linux can be
// copied to Windows and the other way round; the marks that change the order
// text is shown in are left out, so that no name can be shown as another;
// and it is cut (at a whole UTF-8 character) so that the longest name it can
// get, "_{stamp}_{counter}_h264.mp4" added, stays within the 255 bytes file
// systems allow. The upload keeps the whole pc_id.
std::string file_name_part(const std::string& pc_id) {
  constexpr std::size_t LONGEST_NAME = 255;
  constexpr std::size_t LONGEST_ADDITION = std::string_view("_20250314_081502_4294967295_h264.mp4").size();
  std::string safe;
  safe.reserve(pc_id.size());
  for (std::size_t at = 0; at < pc_id.size();) {
    const Utf8Character character = decode_utf8(pc_id, at);
    const std::size_t length = character.length == 0 ? 1 : character.length;
    if (character.length == 0 || !is_direction_control(character.code_point)) safe.append(pc_id, at, length);
    at += length;
  }
  for (char& c : safe) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  }
  std::size_t length = std::min(safe.size(), LONGEST_NAME - LONGEST_ADDITION);
  while (length > 0 && length < safe.size() && (static_cast<unsigned char>(safe[length]) & 0xC0) == 0x80) --length;
  safe.resize(length);
  return safe;
}

// Moves a damaged `clip` into the damaged clips' folder under a name that
// replaces nothing there ("_2", "_3", ... before the extension when taken).
// Where it went, or why it could not go.
struct MovedClip {
  std::filesystem::path moved_to;
  std::optional<std::string> error;
};
MovedClip move_to_damaged(const std::filesystem::path& clip) {
  const std::filesystem::path folder = clip.parent_path() / DAMAGED_CLIPS_FOLDER;
  if (auto error = create_clips_dir(folder)) return {{}, error};
  for (int counter = 1;; ++counter) {
    std::string name = platform::path_to_utf8(clip.stem());
    if (counter > 1) {
      name += '_';
      name += std::to_string(counter);
    }
    name += platform::path_to_utf8(clip.extension());
    const std::filesystem::path target = folder / platform::utf8_to_path(name);
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(target, error))) continue;
    std::filesystem::rename(clip, target, error);
    if (error) return {{}, describe_file_error(error, clip)};
    return {target, std::nullopt};
  }
}

}  // namespace

std::filesystem::path compose_clip_path(const std::filesystem::path& clips_dir, const std::string& pc_id,
                                        std::chrono::system_clock::time_point started) {
  const std::tm local = platform::local_time(std::chrono::system_clock::to_time_t(started));
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  const std::string stem = file_name_part(pc_id) + "_" + stamp;
  // Two clips in one second, a clock set back, a clip kept from a failed
  // upload, or a second agent on the same folder must never be overwritten,
  // neither by the recording nor by the transcoded copy it will get. The name
  // is claimed by creating the file: of two writers only one can.
  for (int counter = 1;; ++counter) {
    std::string name = stem;
    if (counter > 1) {
      name += '_';
      name += std::to_string(counter);
    }
    name += ".mp4";
    std::filesystem::path candidate = clips_dir / platform::utf8_to_path(name);
    // Any entry of either name is in the way, a link too (even one that
    // points nowhere): the encoder would write through it.
    std::error_code ignored;
    if (std::filesystem::exists(std::filesystem::symlink_status(candidate, ignored)) ||
        std::filesystem::exists(std::filesystem::symlink_status(transcoded_path(candidate), ignored))) {
      continue;
    }
    // Any failure but "taken" (a missing folder, a full disk) is the writer's
    // to meet and report.
    const std::error_code claimed = platform::create_new_file(candidate);
    if (claimed == std::errc::file_exists) continue;
    // Made private while still empty: the writer that opens it keeps its mode.
    if (!claimed) make_private_file(candidate);
    return candidate;
  }
}

std::filesystem::path transcoded_path(const std::filesystem::path& clip) {
  std::filesystem::path out = clip;
  out.replace_filename(clip.stem().native() + std::filesystem::path(TRANSCODED_SUFFIX).native() +
                       clip.extension().native());
  return out;
}

bool is_transcoded_copy(const std::filesystem::path& clip) {
  const std::string stem = platform::path_to_utf8(clip.stem());
  return stem.size() >= TRANSCODED_SUFFIX.size() &&
         stem.compare(stem.size() - TRANSCODED_SUFFIX.size(), TRANSCODED_SUFFIX.size(), TRANSCODED_SUFFIX) == 0;
}

std::filesystem::path recording_of(const std::filesystem::path& copy) {
  const std::string stem = platform::path_to_utf8(copy.stem());
  std::filesystem::path recording = copy;
  recording.replace_filename(platform::utf8_to_path(stem.substr(0, stem.size() - TRANSCODED_SUFFIX.size())) +=
                             copy.extension());
  return recording;
}

bool is_clip_file(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ignored));
}

std::vector<std::filesystem::path> clip_files_in(const std::filesystem::path& clips_dir) {
  std::vector<std::filesystem::path> clips;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(clips_dir, error), end; !error && entry != end;
       entry.increment(error)) {
    std::error_code ignored;
    // The entry's own type, not its target's: a link is no clip.
    if (entry->symlink_status(ignored).type() == std::filesystem::file_type::regular &&
        entry->path().extension() == ".mp4") {
      clips.push_back(entry->path());
    }
  }
  return clips;
}

std::optional<long long> count_waiting_clips(const std::filesystem::path& clips_dir) {
  std::error_code error;
  if (!std::filesystem::exists(clips_dir, error)) return error ? std::nullopt : std::optional<long long>(0);
  if (std::filesystem::directory_iterator(clips_dir, error); error) return std::nullopt;
  // Each clip by its recording's name: "a_h264.mp4" and "a.mp4" are one clip.
  std::set<std::filesystem::path> clips;
  for (const auto& clip : clip_files_in(clips_dir)) clips.insert(is_transcoded_copy(clip) ? recording_of(clip) : clip);
  return static_cast<long long>(clips.size());
}

std::int64_t clip_order(const std::filesystem::path& clip) {
  std::error_code error;
  const auto written = std::filesystem::last_write_time(clip, error);
  return error ? 0 : static_cast<std::int64_t>(written.time_since_epoch().count());
}

std::vector<WaitingClip> waiting_clips_oldest_first(const std::filesystem::path& clips_dir) {
  std::vector<WaitingClip> waiting;
  std::set<std::filesystem::path> files;
  for (const auto& clip : clip_files_in(clips_dir)) files.insert(clip);
  for (const auto& clip : files) {
    const bool copy = is_transcoded_copy(clip);
    // A copy beside its recording goes with it.
    if (copy && files.count(recording_of(clip)) > 0) continue;
    if (!is_whole_mp4(clip)) continue;
    std::error_code error;
    WaitingClip entry{clip, clip_order(clip), std::filesystem::file_size(clip, error)};
    if (error) entry.bytes = 0;
    if (!copy && files.count(transcoded_path(clip)) > 0) {
      const auto copy_bytes = std::filesystem::file_size(transcoded_path(clip), error);
      if (!error) entry.bytes += copy_bytes;
    }
    waiting.push_back(std::move(entry));
  }
  std::sort(waiting.begin(), waiting.end(), [](const WaitingClip& a, const WaitingClip& b) {
    return a.order != b.order ? a.order < b.order : a.path < b.path;
  });
  return waiting;
}

void make_private_file(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ignored);
}

ClipsTidyUp tidy_clips_folder(const std::filesystem::path& clips_dir) {
  ClipsTidyUp tidied;
  // Nothing when the file went, else why it stays.
  const auto remove_file = [](const std::filesystem::path& path) -> std::optional<std::string> {
    std::error_code error;
    if (std::filesystem::remove(path, error)) return std::nullopt;
    return describe_file_error(error ? error : std::make_error_code(std::errc::no_such_file_or_directory), path);
  };
  std::vector<std::filesystem::path> clips = clip_files_in(clips_dir);
  // Names sort by pc_id and time, so the log names them in a steady order.
  std::sort(clips.begin(), clips.end());
  for (const auto& clip : clips) {
    if (!is_transcoded_copy(clip) || !is_clip_file(recording_of(clip))) continue;
    // The recording was kept because this copy was never verified: it is
    // what stays to be sent, and the copy adds nothing to it.
    const CopyCheck check = check_transcoded_copy(recording_of(clip), clip);
    if (check.fault == CopyCheck::Fault::none) continue;
    const std::string why = check.fault == CopyCheck::Fault::not_whole
                                ? "is not whole"
                                : "plays shorter than its recording (" +
                                      (check.copy_seconds ? one_decimal(*check.copy_seconds) + " s" : "no length") +
                                      " of " + one_decimal(*check.recording_seconds) + " s)";
    if (const auto error = remove_file(clip)) {
      log("FFMPEG", "Could not remove a transcoded copy that " + why + ": " + *error);
      continue;
    }
    log("FFMPEG",
        "Removed a transcoded copy that " + why + ", its recording stays to be sent: " + platform::path_to_utf8(clip));
    tidied.removed_copies.push_back({clip, check});
  }
  for (const auto& clip : clips) {
    if (!is_clip_file(clip) || is_whole_mp4(clip) || !holds_no_media(clip)) continue;
    // Nothing of the clip reached the disk but its header: there is no
    // picture to keep, and the file left would be named again at every start.
    if (const auto error = remove_file(clip)) {
      log("REC", "Clip cut off before its first frame was written, it could not be removed (" + *error +
                     "); its recording is lost: " + platform::path_to_utf8(clip));
      continue;
    }
    log("REC", "Clip cut off before its first frame was written, removed; its recording is lost: " +
                   platform::path_to_utf8(clip));
    tidied.lost_clips.push_back(clip);
  }
  for (const auto& clip : clips) {
    if (!is_clip_file(clip) || is_whole_mp4(clip)) continue;
    // Frames without an index: no service takes it, and left here it would
    // be named as waiting at every start. Out of the way, it can still be
    // played by a tool that rebuilds the index.
    const MovedClip moved = move_to_damaged(clip);
    if (moved.error) {
      log("Orvanta", "A clip cut short cannot be sent, and it could not be moved to clips/" +
                         std::string(DAMAGED_CLIPS_FOLDER) + "/ (" + *moved.error +
                         "): " + platform::path_to_utf8(clip));
      continue;
    }
    log("Orvanta", "A clip cut short cannot be sent; moved to clips/" + std::string(DAMAGED_CLIPS_FOLDER) +
                       "/: " + platform::path_to_utf8(moved.moved_to.filename()));
    tidied.damaged_clips.push_back(clip);
  }
  return tidied;
}

std::optional<std::string> create_clips_dir(const std::filesystem::path& clips_dir) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::create_directories(clips_dir, error);
  if (error) return describe_file_error(error, clips_dir);
  const fs::file_status status = fs::status(clips_dir, error);
  if (!fs::is_directory(status)) {
    return "OS error: not a folder: '" + platform::path_to_utf8(clips_dir) + "'";
  }
  // The folder holds webcam videos: its owner's alone, like config.json,
  // however it was made (an older agent, a umask of 000, by hand). On
  // Windows the folder inherits its parent's access list, and this changes
  // nothing.
  constexpr fs::perms OTHERS = fs::perms::group_all | fs::perms::others_all;
  if ((status.permissions() & OTHERS) != fs::perms::none) {
    fs::permissions(clips_dir, fs::perms::owner_all, error);
    if (error) {
      log("Orvanta", "WARNING: other users of this computer can open the clips folder; it could not be made " +
                         std::string("private: ") + describe_file_error(error, clips_dir));
    }
  }
  return std::nullopt;
}

}  // namespace orvanta
