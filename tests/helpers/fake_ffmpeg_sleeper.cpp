// Encoder stand-in that never finishes on its own account: it writes its
// process id into the output file (its last argument) and sleeps, for at most
// 30 s so that a failing test leaves nothing running for long.
#include <chrono>
#include <fstream>
#include <thread>

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  {
    std::ofstream out(argv[argc - 1], std::ios::binary | std::ios::trunc);
    out << getpid() << '\n';
  }
  std::this_thread::sleep_for(std::chrono::seconds(30));
  return 0;
}
