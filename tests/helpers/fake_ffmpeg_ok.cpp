// Encoder stand-in that succeeds: it writes the output file (its last
// argument) as a whole MP4 whose media are every argument it was given, one
// per line, and exits 0. The tests read them back to see the exact command
// the stage ran.
#include <string>

#include "fake_ffmpeg_mp4.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string arguments;
  for (int i = 1; i < argc; ++i) arguments += std::string(argv[i]) + '\n';
  return write_fake_mp4(argv[argc - 1], arguments, true) ? 0 : 2;
}
