// Shared by the encoder stand-ins that leave a copy, and by the tests that
// make clips of their own: the smallest file the agent takes for a whole MP4
// (an "ftyp", a "moov" that is empty or holds a movie header giving its
// length, and an "mdat" that holds the given bytes), or only its first half,
// as a killed or failed encoder leaves it.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

// Bytes before the "mdat" content: ftyp 16, moov 8, mdat header 8.
inline constexpr std::size_t FAKE_MP4_HEADER_BYTES = 32;

// `value` as `bytes` big-endian bytes.
inline std::string fake_big_endian(std::uint64_t value, int bytes) {
  std::string text;
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) text += static_cast<char>((value >> shift) & 0xFF);
  return text;
}

inline std::string fake_box(const char* type, const std::string& content) {
  return fake_big_endian(8 + content.size(), 4) + type + content;
}

// A movie header ("mvhd") of version 0 (32-bit times) or 1 (64-bit) that
// gives the movie's length as `duration` units of `timescale` a second.
inline std::string fake_movie_header(int version, std::uint32_t timescale, std::uint64_t duration) {
  const int time_bytes = version == 1 ? 8 : 4;
  std::string content = fake_big_endian(static_cast<std::uint64_t>(version) << 24, 4);
  content += std::string(2 * time_bytes, '\0');  // created, modified
  content += fake_big_endian(timescale, 4) + fake_big_endian(duration, time_bytes);
  content += std::string(80, '\0');  // rate, volume, matrix and the rest, as the format has them
  return fake_box("mvhd", content);
}

// The index ("moov") holds `movie`: nothing, or a movie header.
inline std::string fake_mp4(const std::string& media, const std::string& movie = "") {
  return fake_box("ftyp", std::string("isom\0\0\x02\0", 8)) + fake_box("moov", movie) + fake_box("mdat", media);
}

inline bool write_fake_mp4(const char* path, const std::string& media, bool whole) {
  const std::string bytes = fake_mp4(media);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(whole ? bytes.size() : bytes.size() / 2));
  out.flush();
  return static_cast<bool>(out);
}
