// The clips the service refused, remembered beside the programs in
// "orvanta_refused.json", so that a clip refused once is not sent again by
// itself while the settings it was refused under stay the same (a wrong key
// refused once is refused every time), and is offered again once after a
// start with other settings.
//
// The file is {"settings": "<mark>", "clips": ["name.mp4", ...]}. The mark
// tells one set of upload settings from another without holding them: a
// short hash of the address, the key and the PC's name, salted per file, so
// that it cannot be used to try keys against.
//
// Errors: nothing here throws; a file that cannot be read holds nothing, one
// that cannot be written is said by the caller.
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "upload_target.h"

namespace orvanta {

inline constexpr const char* REFUSED_CLIPS_FILE = "orvanta_refused.json";

class RefusedClips {
 public:
  // Reads the file at `path`. When it was written under other settings than
  // `target`'s, what it held is forgotten, so that those clips are offered
  // again, and `settings_changed` is true.
  RefusedClips(std::filesystem::path path, const UploadTarget& target);

  bool settings_changed() const { return settings_changed_; }
  // Whether the clip of that file name was refused under these settings.
  bool holds(const std::filesystem::path& clip) const;
  // Adds or drops a clip, and writes the file whole; false when it could not be written.
  bool add(const std::filesystem::path& clip);
  bool drop(const std::filesystem::path& clip);
  // Keeps only the names of clips still in `clips_dir`, and writes the file.
  bool keep_only_existing(const std::filesystem::path& clips_dir);

 private:
  bool write() const;

  std::filesystem::path path_;
  std::string salt_;
  std::string mark_;
  std::set<std::string> names_;
  bool settings_changed_ = false;
};

// The clips a stop closed while they were being recorded, remembered in
// "orvanta_kept.json" beside the programs ({"clips": ["name.mp4", ...]}),
// so that the next start sends them whatever resend_failed_clips says: a
// stop and a start (a change of settings, a restart) cost no clip.
inline constexpr const char* KEPT_CLIPS_FILE = "orvanta_kept.json";

// Adds the clip's name to the file at `path`; false when it could not be written.
bool remember_kept_clip(const std::filesystem::path& path, const std::filesystem::path& clip);

// The names the file at `path` holds, and the file removed.
std::set<std::string> take_kept_clips(const std::filesystem::path& path);

// The mark of `target` with `salt`.
std::string settings_mark(const UploadTarget& target, const std::string& salt);

}  // namespace orvanta
