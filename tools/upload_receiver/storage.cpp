#include "storage.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <random>
#include <regex>

#include "platform.h"

namespace orvanta_receiver {

namespace {

constexpr const char* INCOMING_FOLDER = ".incoming";
constexpr const char* LOCK_FILE = ".receiver.lock";
constexpr std::size_t MAX_NAME_BYTES = 120;
constexpr std::size_t NAME_HASH_HEX_DIGITS = 16;

// The code points beyond ASCII that names keep: letters, marks and digits.
struct CodePointRun {
  char32_t first, last;
};
constexpr CodePointRun KEPT_BEYOND_ASCII[] = {
#include "name_characters.inc"
};

bool is_kept_beyond_ascii(char32_t code_point) {
  const auto after = std::upper_bound(std::begin(KEPT_BEYOND_ASCII), std::end(KEPT_BEYOND_ASCII), code_point,
                                      [](char32_t point, const CodePointRun& run) { return point < run.first; });
  return after != std::begin(KEPT_BEYOND_ASCII) && code_point <= std::prev(after)->last;
}

// One character of a name as it is read: an ASCII byte, a valid UTF-8
// sequence (the shortest form, no UTF-16 surrogate, nothing past U+10FFFF),
// or a byte that starts none, which counts as a character of its own.
struct NameCharacter {
  std::size_t length = 1;
  bool kept_beyond_ascii = false;
};

NameCharacter character_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (length == 1 || lead > 0xF4 || at + length > text.size()) return {};
  char32_t code_point = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {};
    code_point = (code_point << 6) | (byte(at + i) & 0x3F);
  }
  static constexpr char32_t SHORTEST_FROM[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code_point < SHORTEST_FROM[length] || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return {};
  }
  return {length, is_kept_beyond_ascii(code_point)};
}

// The ASCII characters that stand in a name as they are.
bool is_plain_name_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x80 && std::isalnum(byte)) || c == '.' || c == '_' || c == '-';
}

std::string percent_escaped(std::string_view bytes) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += HEX[byte >> 4];
    out += HEX[byte & 15];
  }
  return out;
}

std::string hex_of_sha256(std::string_view text, std::size_t digits) {
  static const char* HEX = "0123456789abcdef";
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  std::string out;
  for (std::size_t i = 0; out.size() < digits; ++i) {
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 15];
  }
  return out.substr(0, digits);
}

// The lock on the storage, held until the process ends.
std::mutex STORAGE_LOCK_MUTEX;
std::optional<platform::FileLock> STORAGE_LOCK;

// A name as it may stand in a clip's address or be listed: one plain file or
// folder name, nothing that climbs out of the storage or into its own
// ".incoming".
bool is_servable_name(const std::string& name) {
  return !name.empty() && name.front() != '.' && name.find_first_of("/\\:") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool exists_or_dangles(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

// The name with its counter: `name` itself for 1, "stem_N.ext" after it.
std::string counted_name(const std::string& name, unsigned counter) {
  if (counter == 1) return name;
  const std::string stem = std::filesystem::path(name).stem().string();
  const std::string extension = std::filesystem::path(name).extension().string();
  return stem + "_" + std::to_string(counter) + extension;
}

// Makes `incoming` the file `target` only when nothing is at `target`; the
// error std::errc::file_exists when something is.
std::error_code claim_name(const std::filesystem::path& incoming, const std::filesystem::path& target) {
  std::error_code error;
  std::filesystem::create_hard_link(incoming, target, error);
  if (!error) {
    std::error_code ignored;
    std::filesystem::remove(incoming, ignored);
    return {};
  }
  if (exists_or_dangles(target)) return std::make_error_code(std::errc::file_exists);
  // No hard links here (FAT and exFAT have none): the name is taken by
  // creating the file exclusively, and the upload then replaces what is
  // this process's own empty file.
  error = platform::create_new_file(target);
  if (error) return error;
  std::filesystem::rename(incoming, target, error);
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(target, ignored);
  }
  return error;
}

// Windows opens its devices under these names, with any extension, from
// any folder; the numbered ones with a superscript digit too.
bool is_windows_device_name(const std::string& name) {
  static const std::array<std::string_view, 4> DEVICES = {"con", "prn", "aux", "nul"};
  static const std::array<std::string_view, 2> NUMBERED = {"com", "lpt"};
  static const std::array<std::string_view, 3> SUPERSCRIPT_DIGITS = {"\u00b9", "\u00b2", "\u00b3"};
  std::string stem = name.substr(0, name.find('.'));
  std::transform(stem.begin(), stem.end(), stem.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (std::find(DEVICES.begin(), DEVICES.end(), stem) != DEVICES.end()) return true;
  if (stem.size() < 4 ||
      std::find(NUMBERED.begin(), NUMBERED.end(), std::string_view(stem).substr(0, 3)) == NUMBERED.end()) {
    return false;
  }
  const std::string_view number = std::string_view(stem).substr(3);
  return (number.size() == 1 && std::isdigit(static_cast<unsigned char>(number[0]))) ||
         std::find(SUPERSCRIPT_DIGITS.begin(), SUPERSCRIPT_DIGITS.end(), number) != SUPERSCRIPT_DIGITS.end();
}

bool lock_storage(const std::filesystem::path& storage, std::string& error) {
  std::string lock_error;
  auto lock = platform::try_lock_file(storage / LOCK_FILE, &lock_error);
  if (!lock) {
    error = lock_error.empty()
                ? "another receiver is using the storage folder " + platform::path_to_utf8(storage)
                : "cannot lock the storage folder " + platform::path_to_utf8(storage) + ": " + lock_error;
    return false;
  }
  STORAGE_LOCK = std::move(lock);
  return true;
}

// A real folder: symlink_status does not follow the last name, so a link to
// a folder elsewhere is not one.
bool is_real_folder(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::is_directory(std::filesystem::symlink_status(path, ignored));
}

bool is_real_file(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ignored));
}

std::vector<StoredClip> list_clips(const std::filesystem::path& folder) {
  std::vector<StoredClip> clips;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (!is_servable_name(name) || !is_real_file(entry.path())) continue;
    std::error_code ignored;
    clips.push_back({name, entry.file_size(ignored), entry.last_write_time(ignored)});
  }
  std::sort(clips.begin(), clips.end(), [](const StoredClip& a, const StoredClip& b) {
    return a.modified != b.modified ? a.modified > b.modified : a.name > b.name;
  });
  return clips;
}

bool is_valid_time(const RecordedTime& t) {
  static constexpr int DAYS_IN_MONTH[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= DAYS_IN_MONTH[t.month - 1] && t.hour <= 23 &&
         t.minute <= 59 && t.second <= 60;
}

}  // namespace

std::string make_safe_name(std::string_view text, std::string_view fallback) {
  std::string name;
  for (std::size_t at = 0; at < text.size();) {
    const NameCharacter character = character_at(text, at);
    if (character.kept_beyond_ascii) {
      name += text.substr(at, character.length);
    } else {
      name += is_plain_name_byte(text[at]) ? text[at] : '_';
    }
    at += character.length;
  }
  name.erase(0, name.find_first_not_of('.'));
  if (name.size() > MAX_NAME_BYTES) {
    const std::string extension = std::filesystem::path(name).extension().string();
    const std::size_t keep = extension.size() <= 16 ? extension.size() : 0;
    std::size_t cut = MAX_NAME_BYTES - keep;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name = name.substr(0, cut) + name.substr(name.size() - keep);
  }
  // Windows drops a name's trailing dots, so "clip.mp4." would be "clip.mp4".
  name.erase(name.find_last_not_of('.') + 1);
  if (name.empty()) return std::string(fallback);
  return is_windows_device_name(name) ? "_" + name : name;
}

std::string pc_folder_name(std::string_view pc_id) {
  if (pc_id.empty()) return "pc";
  std::vector<std::string> pieces;  // one per character of the pc_id
  for (std::size_t at = 0; at < pc_id.size();) {
    const NameCharacter character = character_at(pc_id, at);
    const std::string_view bytes = pc_id.substr(at, character.length);
    const bool dot_at_an_end = bytes == "." && (at == 0 || at + 1 == pc_id.size());
    const bool as_it_is = character.kept_beyond_ascii || (is_plain_name_byte(bytes[0]) && !dot_at_an_end);
    pieces.push_back(as_it_is ? std::string(bytes) : percent_escaped(bytes));
    at += character.length;
  }
  const auto joined = [&pieces](std::size_t most_bytes) {
    std::string name;
    for (const auto& piece : pieces) {
      if (name.size() + piece.size() > most_bytes) break;
      name += piece;
    }
    return name;
  };
  // A device's name begins with an ASCII letter, which stands for itself.
  if (is_windows_device_name(joined(SIZE_MAX))) pieces.front() = percent_escaped(pieces.front());
  const std::string name = joined(SIZE_MAX);
  if (name.size() <= MAX_NAME_BYTES) return name;
  return joined(MAX_NAME_BYTES - 1 - NAME_HASH_HEX_DIGITS) + "~" + hex_of_sha256(pc_id, NAME_HASH_HEX_DIGITS);
}

std::string stored_file_name(std::string_view client_file_name) {
  const auto folder_end = client_file_name.find_last_of("/\\");
  if (folder_end != std::string_view::npos) client_file_name.remove_prefix(folder_end + 1);
  return make_safe_name(client_file_name, "clip.mp4");
}

bool take_storage(const std::filesystem::path& storage, std::string& error) {
  std::error_code failure;
  std::filesystem::create_directories(storage / INCOMING_FOLDER, failure);
  if (failure) {
    error = "cannot create the storage folder " + platform::path_to_utf8(storage) + ": " + failure.message();
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(STORAGE_LOCK_MUTEX);
    if (!lock_storage(storage, error)) return false;
  }
  for (const auto& entry : std::filesystem::directory_iterator(storage / INCOMING_FOLDER, failure)) {
    std::error_code ignored;
    std::filesystem::remove(entry.path(), ignored);
  }
  if (failure) {
    error = "cannot read " + platform::path_to_utf8(storage / INCOMING_FOLDER) + ": " + failure.message();
    return false;
  }
  return true;
}

bool ensure_storage(const std::filesystem::path& storage, std::string& error) {
  std::lock_guard<std::mutex> guard(STORAGE_LOCK_MUTEX);
  std::error_code failure;
  if (is_real_folder(storage / INCOMING_FOLDER) && std::filesystem::exists(storage / LOCK_FILE, failure)) return true;
  std::filesystem::create_directories(storage / INCOMING_FOLDER, failure);
  if (failure) {
    error = "cannot create the storage folder " + platform::path_to_utf8(storage) + " again: " + failure.message();
    return false;
  }
  return lock_storage(storage, error);
}

std::filesystem::path new_incoming_path(const std::filesystem::path& storage) {
  static const unsigned long long RUN_ID = std::random_device{}();
  static std::atomic<unsigned long long> counter{0};
  return storage / INCOMING_FOLDER / ("upload-" + std::to_string(RUN_ID) + "-" + std::to_string(counter++) + ".part");
}

std::filesystem::path store_clip(const std::filesystem::path& storage, const std::string& pc_folder,
                                 const std::string& name, const std::filesystem::path& incoming,
                                 std::error_code& error) {
  const auto folder = storage / pc_folder;
  std::filesystem::create_directories(folder, error);
  if (error) return {};
  for (unsigned counter = 1;; ++counter) {
    const auto candidate = folder / counted_name(name, counter);
    if (exists_or_dangles(candidate)) continue;
    error = claim_name(incoming, candidate);
    if (error != std::errc::file_exists) return candidate;
  }
}

std::optional<std::filesystem::path> clip_to_serve(const std::filesystem::path& storage, const std::string& pc_folder,
                                                   const std::string& name) {
  if (!is_servable_name(pc_folder) || !is_servable_name(name)) return std::nullopt;
  const auto file = storage / pc_folder / name;
  if (!is_real_folder(storage / pc_folder) || !is_real_file(file)) return std::nullopt;
  return file;
}

std::vector<PcClips> list_storage(const std::filesystem::path& storage) {
  std::vector<PcClips> folders;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(storage, error)) {
    const std::string name = entry.path().filename().string();
    if (!is_servable_name(name) || !is_real_folder(entry.path())) continue;
    PcClips folder{name, list_clips(entry.path()), 0};
    for (const auto& clip : folder.clips) folder.total_bytes += clip.size;
    folders.push_back(std::move(folder));
  }
  std::sort(folders.begin(), folders.end(),
            [](const PcClips& a, const PcClips& b) { return a.pc_folder < b.pc_folder; });
  return folders;
}

std::optional<RecordedTime> recorded_time_from_name(const std::string& name) {
  static const std::regex STAMPED(R"(^.+_(\d{4})(\d{2})(\d{2})_(\d{2})(\d{2})(\d{2})(?:_\d{1,6}|_h264)*\.mp4$)",
                                  std::regex::icase);
  std::smatch found;
  if (!std::regex_match(name, found, STAMPED)) return std::nullopt;
  const auto number = [&](int group) { return std::stoi(found[group].str()); };
  const RecordedTime time{number(1), number(2), number(3), number(4), number(5), number(6)};
  if (!is_valid_time(time)) return std::nullopt;
  return time;
}

}  // namespace orvanta_receiver
