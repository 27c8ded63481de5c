// Encoder stand-ins that leave half a copy (the output file, its last
// argument) and then end as FAKE_END says: 0 or 1 is the exit status they
// report; "killed" is a death the encoder does not choose (POSIX: SIGKILL;
// Windows: the access-violation status 0xC0000005, as a crash reports it).
#include "fake_ffmpeg_mp4.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#endif

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  write_fake_mp4(argv[argc - 1], std::string(4096, 'v'), false);
#ifdef FAKE_END_KILLED
#ifdef _WIN32
  TerminateProcess(GetCurrentProcess(), 0xC0000005);
#else
  std::raise(SIGKILL);
#endif
#endif
  return FAKE_END_STATUS;
}
