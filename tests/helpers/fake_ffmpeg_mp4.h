// Shared by the encoder stand-ins that leave a copy: the smallest file the
// agent takes for a whole MP4 (an "ftyp", an empty "moov", and an "mdat" that
// holds the given bytes), or only its first half, as a killed or failed
// encoder leaves it.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

// Bytes before the "mdat" content: ftyp 16, moov 8, mdat header 8.
inline constexpr std::size_t FAKE_MP4_HEADER_BYTES = 32;

inline std::string fake_mp4(const std::string& media) {
  const auto box = [](const char* type, const std::string& content) {
    const std::uint32_t size = static_cast<std::uint32_t>(8 + content.size());
    std::string bytes;
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((size >> shift) & 0xFF);
    return bytes + type + content;
  };
  return box("ftyp", std::string("isom\0\0\x02\0", 8)) + box("moov", "") + box("mdat", media);
}

inline bool write_fake_mp4(const char* path, const std::string& media, bool whole) {
  const std::string bytes = fake_mp4(media);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(whole ? bytes.size() : bytes.size() / 2));
  out.flush();
  return static_cast<bool>(out);
}
