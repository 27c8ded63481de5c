// Encoder stand-in that floods both output streams: 4 MiB each, interleaved in
// numbered lines, then exits with status 3. A runner that read one stream to
// its end before the other would leave this child blocked on a full pipe.
#include <cstdio>
#include <string>

#include "fake_ffmpeg_stream.h"

int main() {
  use_binary_streams();
  const std::string padding(100, '.');
  const int lines = 4 * 1024 * 1024 / static_cast<int>(padding.size() + 12);
  for (int i = 1; i <= lines; ++i) {
    std::fprintf(stdout, "out %07d %s\n", i, padding.c_str());
    std::fprintf(stderr, "err %07d %s\r", i, padding.c_str());
  }
  std::fprintf(stderr, "last words\n");
  return 3;
}
