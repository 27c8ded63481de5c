// Encoder stand-in that fails: it copies its input file (the argument after
// "-i") byte for byte to standard error and exits with status 1, so a test
// chooses the error output by what it writes into the clip.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "fake_ffmpeg_stream.h"

int main(int argc, char** argv) {
  use_binary_streams();
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "-i") != 0) continue;
    std::ifstream in(argv[i + 1], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  return 1;
}
