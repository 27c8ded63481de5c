// The gallery page: what the storage holds, per PC, for a browser to play.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace orvanta_receiver {

// Where the page asks whether the storage changed since it was drawn.
inline constexpr const char* GALLERY_VERSION_PATH = "/api/gallery-version";

// How many clips a page of the gallery shows.
inline constexpr std::size_t CLIPS_PER_PAGE = 50;

// Which page of the gallery is asked for: its number (from 1; one past the
// last is the last), and one PC's folder alone, or every PC's when empty.
struct GalleryPage {
  std::size_t number = 1;
  std::string pc_folder;
};

// The page for what `storage` holds now: a line per PC with its count and
// size, then CLIPS_PER_PAGE clips, newest first, with links to the newer
// and the older ones.
std::string render_gallery(const std::filesystem::path& storage, const GalleryPage& asked);

// A stamp of what `storage` holds (each clip's PC, name and size): another
// stamp means other clips. The page carries the stamp it was drawn from and
// compares it with this one now and then.
std::string gallery_version(const std::filesystem::path& storage);

}  // namespace orvanta_receiver
