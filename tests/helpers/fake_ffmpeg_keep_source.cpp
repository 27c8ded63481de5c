// Encoder stand-in after which the recorded clip cannot be deleted: it writes
// the output file, then puts a non-empty folder where the input file was.
#include <filesystem>
#include <fstream>

#include "fake_ffmpeg_mp4.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::filesystem::path input = argv[3];
  write_fake_mp4(argv[argc - 1], "encoded", true);
  std::filesystem::remove(input);
  std::filesystem::create_directory(input);
  std::ofstream(input / "held", std::ios::binary) << "held";
  return 0;
}
