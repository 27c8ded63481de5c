// What an MP4 file holds, read from its box frame alone: whether it is whole,
// whether a file cut off holds any media at all, how long it plays, and
// whether a transcoded copy plays as long as its recording. A full disk, a
// killed agent or a killed encoder leaves a file that exists but cannot be
// played, and an encoder may report success for a copy that is cut short.
//
// Errors: nothing here throws; a file that cannot be read tells as one that
// is not whole, holds media of unknown length, or has no length.
#pragma once

#include <filesystem>
#include <optional>

namespace orvanta {

// True when the file's top-level boxes follow each other without gap or
// overhang up to its last byte, and "ftyp", "moov" and "mdat" are among them.
// A box may give its size in 64 bits (size 1) or run to the end (size 0).
// Only the box frame is read, never the media, so the check costs a few
// reads however long the clip is.
bool is_whole_mp4(const std::filesystem::path& path);

// True when the file is empty, or is the opening of an MP4 and nothing more:
// its boxes, from an "ftyp" at its start, end where the file ends or are cut
// off in their header, no "moov" among them and no byte in any "mdat". That
// is what a recording killed before its first frame reached the disk leaves
// (44 bytes from OpenCV's writer). Any other file may hold frames.
bool holds_no_media(const std::filesystem::path& path);

// How long the file plays, in seconds, as its movie header ("mvhd" in the
// top-level "moov", version 0 or 1) says: its duration over its timescale.
// Nothing when there is no such header, or it gives no length.
std::optional<double> mp4_duration_seconds(const std::filesystem::path& path);

// How much shorter a transcoded copy may play than its recording: the
// encoder may drop a frame or round the end.
inline constexpr double COPY_SHORTFALL_ALLOWED_SECONDS = 1.0;

// A transcoded copy measured against its recording.
struct CopyCheck {
  enum class Fault {
    none,       // whole, and as long as its recording (or the recording's length is unknown)
    not_whole,  // is_whole_mp4 fails
    too_short,  // more than COPY_SHORTFALL_ALLOWED_SECONDS shorter, or of no length while the recording has one
  };
  Fault fault = Fault::none;
  std::optional<double> copy_seconds;
  std::optional<double> recording_seconds;
};
CopyCheck check_transcoded_copy(const std::filesystem::path& recording, const std::filesystem::path& copy);

}  // namespace orvanta
