// The receiver's storage: one folder that belongs to it alone, holding a
// folder per PC with that PC's clips, and ".incoming" for uploads still on
// their way. Every name is made safe before it touches the disk, and nothing
// outside the storage is ever reached through it: no symbolic link inside it
// is followed when a clip is served or listed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace orvanta_receiver {

// A file name that is safe on every file system: only letters and digits
// (of every script), '.', '_' and '-', every other character a '_', no
// leading or trailing dot, at most 120 bytes (cut at a whole character),
// and none of the names Windows keeps for its devices ("CON", "nul.mp4",
// "COM1": those get a leading '_'), on every OS alike, so that a clip is
// stored under the same name wherever the receiver runs; `fallback` when
// nothing is left.
std::string make_safe_name(std::string_view text, std::string_view fallback);

// The folder a PC's clips are stored in, a different one for every
// different pc_id, and one that reads as the pc_id does: its letters and
// digits of every script, '_', '-' and '.' stay as they are, and every
// other byte is written as %XX (uppercase hex), '%' itself too, and so is a
// dot at either end and the first letter of a name Windows keeps for a
// device ("aux" is "%61ux", since "_aux" is a pc_id of its own). A pc_id
// that make_safe_name left as it was keeps that name. A name over 120 bytes
// is cut at a whole character after 103 and ends in "~" and 16 hex digits
// of the pc_id's SHA-256; '~' stands nowhere else. An empty pc_id, which
// the upload refuses, would get "pc".
std::string pc_folder_name(std::string_view pc_id);

// The name a clip is stored under: the client's file name without any folder
// part, made safe.
std::string stored_file_name(std::string_view client_file_name);

// Takes the storage for this process alone: creates it with its ".incoming"
// folder, takes the lock on its ".receiver.lock" for as long as the process
// runs, and only then removes what an earlier run left unfinished in
// ".incoming". False with `error` set when it cannot, or when another
// receiver holds the lock: two receivers on one storage would each take the
// other's unfinished uploads for leftovers.
bool take_storage(const std::filesystem::path& storage, std::string& error);

// Creates the storage and its ".incoming" again, and takes their lock again,
// when they went while the receiver ran (someone deleted the folder); false
// with `error` set when they are missing and cannot be made.
bool ensure_storage(const std::filesystem::path& storage, std::string& error);

// A fresh file name in ".incoming" for one upload's bytes.
std::filesystem::path new_incoming_path(const std::filesystem::path& storage);

// Moves a whole upload from `incoming` to storage/{pc_folder}/ under `name`,
// or under the first of "stem_2.ext", "stem_3.ext", ... still free, so that
// nothing is overwritten, by this receiver or by any other process: a name
// is claimed by a hard link, which the OS makes only where no file is, and
// on a file system without hard links by creating the file exclusively
// first. Gives where it went. Both names must be safe.
std::filesystem::path store_clip(const std::filesystem::path& storage, const std::string& pc_folder,
                                 const std::string& name, const std::filesystem::path& incoming,
                                 std::error_code& error);

// The file a clip's address names, when it is a regular file in a real PC
// folder of the storage (neither of them a symbolic link, neither hidden).
std::optional<std::filesystem::path> clip_to_serve(const std::filesystem::path& storage, const std::string& pc_folder,
                                                   const std::string& name);

struct StoredClip {
  std::string name;
  std::uintmax_t size = 0;
  std::filesystem::file_time_type modified;
};

struct PcClips {
  std::string pc_folder;
  std::vector<StoredClip> clips;  // newest first
  std::uintmax_t total_bytes = 0;
};

// What the storage holds, per PC folder in name order.
std::vector<PcClips> list_storage(const std::filesystem::path& storage);

// The local date and time a recording began, as its name gives it:
// {pc_id}_{YYYYmmdd_HHMMSS}.mp4, perhaps with "_N" counters and "_h264"
// after the stamp. The pc_id may hold underscores and digits itself; the
// stamp is the last one that only such endings follow.
struct RecordedTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
std::optional<RecordedTime> recorded_time_from_name(const std::string& name);

}  // namespace orvanta_receiver
