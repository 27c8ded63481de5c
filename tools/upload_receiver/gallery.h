// The gallery page: what the storage holds, per PC, for a browser to play.
#pragma once

#include <filesystem>
#include <string>

namespace orvanta_receiver {

// Where the page asks whether the storage changed since it was drawn.
inline constexpr const char* GALLERY_VERSION_PATH = "/api/gallery-version";

// The page for what `storage` holds now.
std::string render_gallery(const std::filesystem::path& storage);

// A stamp of what `storage` holds (each clip's PC, name and size): another
// stamp means other clips. The page carries the stamp it was drawn from and
// compares it with this one now and then.
std::string gallery_version(const std::filesystem::path& storage);

}  // namespace orvanta_receiver
