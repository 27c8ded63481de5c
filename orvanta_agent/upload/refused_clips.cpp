// The refused clips' file; see refused_clips.h.
#include "refused_clips.h"

#include <cstdint>
#include <cstdio>
#include <random>
#include <system_error>

#include "clip_names.h"
#include "json.h"
#include "platform.h"

namespace orvanta {

namespace {

// The file lists clip names, a few dozen bytes each.
constexpr std::uintmax_t REFUSED_FILE_LIMIT = 4 * 1024 * 1024;

std::string new_salt() {
  std::random_device device;
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", device(), device());
  return text;
}

std::string name_of(const std::filesystem::path& clip) {
  // A copy and its recording are one clip.
  const std::filesystem::path recording = is_transcoded_copy(clip) ? recording_of(clip) : clip;
  return platform::path_to_utf8(recording.filename());
}

// Written under another name and renamed over the file, so that a reader
// never sees half of it.
bool write_whole(const std::filesystem::path& path, const Json& file) {
  const std::filesystem::path part = path.string() + ".part";
  std::error_code error;
  std::filesystem::remove(part, error);
  if (platform::write_new_file(part, file.dump(2) + "\n")) return false;
  std::filesystem::rename(part, path, error);
  if (error) std::filesystem::remove(part, error);
  return !error;
}

// The names of the "clips" array of the file at `path`; none when it cannot be read.
std::set<std::string> clip_names_in(const std::filesystem::path& path) {
  std::set<std::string> names;
  const platform::RegularFileRead read = platform::read_regular_file(path, REFUSED_FILE_LIMIT);
  const Json file = read.read ? Json::parse(read.content, nullptr, false) : Json();
  if (!file.is_object() || !file.contains("clips") || !file["clips"].is_array()) return names;
  for (const Json& name : file["clips"]) {
    if (name.is_string()) names.insert(name.get<std::string>());
  }
  return names;
}

}  // namespace

std::string settings_mark(const UploadTarget& target, const std::string& salt) {
  // FNV-1a over the salt and the settings, cut to 32 bits: enough to tell
  // one set of settings from another, too few to confirm a guessed key.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  const auto mix = [&hash](const std::string& text) {
    for (const unsigned char c : text) {
      hash ^= c;
      hash *= 0x100000001b3ULL;
    }
    hash ^= 0xff;
    hash *= 0x100000001b3ULL;
  };
  for (const std::string* part : {&salt, &target.upload_url, &target.api_key, &target.pc_id}) mix(*part);
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(hash >> 32));
  return text;
}

RefusedClips::RefusedClips(std::filesystem::path path, const UploadTarget& target) : path_(std::move(path)) {
  const platform::RegularFileRead read = platform::read_regular_file(path_, REFUSED_FILE_LIMIT);
  const Json file = read.read ? Json::parse(read.content, nullptr, false) : Json();
  const auto text_member = [&file](const char* name) {
    return file.is_object() && file.contains(name) && file[name].is_string() ? file[name].get<std::string>()
                                                                             : std::string();
  };
  salt_ = text_member("salt");
  if (salt_.empty()) salt_ = new_salt();
  mark_ = settings_mark(target, salt_);
  if (!file.is_object()) return;
  if (text_member("settings") != mark_) {
    settings_changed_ = file.contains("clips") && file["clips"].is_array() && !file["clips"].empty();
    return;
  }
  for (const Json& name : file.value("clips", Json::array())) {
    if (name.is_string()) names_.insert(name.get<std::string>());
  }
}

bool RefusedClips::holds(const std::filesystem::path& clip) const { return names_.count(name_of(clip)) > 0; }

bool RefusedClips::add(const std::filesystem::path& clip) {
  names_.insert(name_of(clip));
  return write();
}

bool RefusedClips::drop(const std::filesystem::path& clip) {
  if (names_.erase(name_of(clip)) == 0) return true;
  return write();
}

bool RefusedClips::keep_only_existing(const std::filesystem::path& clips_dir) {
  std::set<std::string> existing;
  for (const auto& clip : clip_files_in(clips_dir)) existing.insert(name_of(clip));
  std::erase_if(names_, [&](const std::string& name) { return existing.count(name) == 0; });
  return write();
}

bool RefusedClips::write() const {
  Json file = Json::object();
  file["salt"] = salt_;
  file["settings"] = mark_;
  file["clips"] = Json::array();
  for (const std::string& name : names_) file["clips"].push_back(name);
  return write_whole(path_, file);
}

bool remember_kept_clip(const std::filesystem::path& path, const std::filesystem::path& clip) {
  std::set<std::string> names = clip_names_in(path);
  names.insert(name_of(clip));
  Json file = {{"clips", Json::array()}};
  for (const std::string& name : names) file["clips"].push_back(name);
  return write_whole(path, file);
}

std::set<std::string> take_kept_clips(const std::filesystem::path& path) {
  std::set<std::string> names = clip_names_in(path);
  std::error_code error;
  std::filesystem::remove(path, error);
  return names;
}

}  // namespace orvanta
