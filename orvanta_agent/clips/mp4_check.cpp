// The MP4 frame check: ISO base media files are a chain of boxes, each opening
// with a 32-bit big-endian size and a four-letter type; a truncated file ends
// inside a box, and so its sizes no longer add up to the file's size. The
// movie header ("mvhd", inside "moov") gives the length the file plays.
#include "mp4_check.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>

namespace orvanta {

namespace {

std::uint64_t big_endian(const unsigned char* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

// One box as its header gives it: where its content starts and where the
// box says it ends (which, in a file cut off, may lie past the file's end).
struct Box {
  std::string type;
  std::uint64_t content_begin = 0;
  std::uint64_t end = 0;
};

// How a run of boxes from `begin` to `end` ended.
enum class BoxRun {
  whole,      // the last box ends exactly at `end`
  cut,        // `end` falls inside a box's header, or a box runs past it
  malformed,  // a box gives a size smaller than its own header
  unreadable,
};

// Reads the boxes of [begin, end) one after another, handing each to `visit`,
// which may stop the run early by giving back false.
BoxRun walk_boxes(std::ifstream& in, std::uint64_t begin, std::uint64_t end,
                  const std::function<bool(const Box&)>& visit) {
  std::uint64_t at = begin;
  while (at < end) {
    if (end - at < 8) return BoxRun::cut;
    std::array<unsigned char, 16> header{};
    in.clear();
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(header.data()), 8)) return BoxRun::unreadable;
    std::uint64_t box_size = big_endian(header.data(), 4);
    std::uint64_t header_size = 8;
    if (box_size == 1) {
      if (end - at < 16) return BoxRun::cut;
      if (!in.read(reinterpret_cast<char*>(header.data() + 8), 8)) return BoxRun::unreadable;
      box_size = big_endian(header.data() + 8, 8);
      header_size = 16;
    } else if (box_size == 0) {
      box_size = end - at;
    }
    if (box_size < header_size) return BoxRun::malformed;
    const Box box{std::string(reinterpret_cast<const char*>(header.data() + 4), 4), at + header_size,
                  box_size > UINT64_MAX - at ? UINT64_MAX : at + box_size};
    if (!visit(box)) return BoxRun::whole;
    if (box.end > end) return BoxRun::cut;
    at = box.end;
  }
  return BoxRun::whole;
}

std::optional<std::uint64_t> size_of(const std::filesystem::path& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return std::nullopt;
  return size;
}

}  // namespace

bool is_whole_mp4(const std::filesystem::path& path) {
  const auto file_size = size_of(path);
  if (!file_size) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bool have_ftyp = false, have_moov = false, have_mdat = false;
  const BoxRun run = walk_boxes(in, 0, *file_size, [&](const Box& box) {
    have_ftyp = have_ftyp || box.type == "ftyp";
    have_moov = have_moov || box.type == "moov";
    have_mdat = have_mdat || box.type == "mdat";
    return true;
  });
  return run == BoxRun::whole && have_ftyp && have_moov && have_mdat;
}

bool holds_no_media(const std::filesystem::path& path) {
  const auto file_size = size_of(path);
  if (!file_size) return false;
  if (*file_size == 0) return true;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bool first = true, opens_as_mp4 = false, media_or_index = false;
  const BoxRun run = walk_boxes(in, 0, *file_size, [&](const Box& box) {
    if (first) opens_as_mp4 = box.type == "ftyp";
    first = false;
    const std::uint64_t content_end = std::min(box.end, *file_size);
    if (box.type == "moov" || (box.type == "mdat" && content_end > box.content_begin)) media_or_index = true;
    return opens_as_mp4 && !media_or_index;
  });
  return (run == BoxRun::whole || run == BoxRun::cut) && opens_as_mp4 && !media_or_index;
}

std::optional<double> mp4_duration_seconds(const std::filesystem::path& path) {
  const auto file_size = size_of(path);
  if (!file_size) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::optional<Box> movie;
  walk_boxes(in, 0, *file_size, [&](const Box& box) {
    if (box.type == "moov") movie = box;
    return !movie;
  });
  if (!movie) return std::nullopt;
  std::optional<Box> header;
  walk_boxes(in, movie->content_begin, std::min(movie->end, *file_size), [&](const Box& box) {
    if (box.type == "mvhd") header = box;
    return !header;
  });
  if (!header) return std::nullopt;

  // Version 0: version and flags (4), created (4), modified (4), timescale
  // (4), duration (4). Version 1: the times and the duration in 64 bits.
  std::array<unsigned char, 32> fields{};
  const std::uint64_t available = std::min(header->end, *file_size) - header->content_begin;
  in.clear();
  in.seekg(static_cast<std::streamoff>(header->content_begin));
  if (available < 20 || !in.read(reinterpret_cast<char*>(fields.data()), 20)) return std::nullopt;
  std::uint64_t timescale = 0, duration = 0;
  bool unknown = false;
  if (fields[0] == 0) {
    timescale = big_endian(fields.data() + 12, 4);
    duration = big_endian(fields.data() + 16, 4);
    unknown = duration == UINT32_MAX;
  } else if (fields[0] == 1) {
    if (available < 32 || !in.read(reinterpret_cast<char*>(fields.data() + 20), 12)) return std::nullopt;
    timescale = big_endian(fields.data() + 20, 4);
    duration = big_endian(fields.data() + 24, 8);
    unknown = duration == UINT64_MAX;
  } else {
    return std::nullopt;
  }
  // All ones is the format's "length not known".
  if (timescale == 0 || unknown) return std::nullopt;
  return static_cast<double>(duration) / static_cast<double>(timescale);
}

CopyCheck check_transcoded_copy(const std::filesystem::path& recording, const std::filesystem::path& copy) {
  CopyCheck check;
  if (!is_whole_mp4(copy)) {
    check.fault = CopyCheck::Fault::not_whole;
    return check;
  }
  check.copy_seconds = mp4_duration_seconds(copy);
  check.recording_seconds = mp4_duration_seconds(recording);
  // Without the recording's length there is nothing to hold the copy to.
  if (check.recording_seconds &&
      (!check.copy_seconds || *check.copy_seconds < *check.recording_seconds - COPY_SHORTFALL_ALLOWED_SECONDS)) {
    check.fault = CopyCheck::Fault::too_short;
  }
  return check;
}

}  // namespace orvanta
