// Encoder stand-in that succeeds with a whole copy of the length that
// FAKE_COPY_MOVIE_HEADER says: "{version} {timescale} {duration}" for a movie
// header of that version, "none" for a copy without one. An encoder that
// stops early and still exits 0 leaves such a file.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "fake_ffmpeg_mp4.h"

int main(int argc, char** argv) {
  const char* wanted = std::getenv("FAKE_COPY_MOVIE_HEADER");
  if (argc < 2 || !wanted) return 2;
  std::string movie;
  if (std::string(wanted) != "none") {
    std::istringstream fields(wanted);
    int version = 0;
    std::uint32_t timescale = 0;
    std::uint64_t duration = 0;
    if (!(fields >> version >> timescale >> duration)) return 2;
    movie = fake_movie_header(version, timescale, duration);
  }
  const std::string bytes = fake_mp4("short", movie);
  std::ofstream out(argv[argc - 1], std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return out.flush() ? 0 : 2;
}
