// Encoder stand-in that succeeds: it writes the output file (its last
// argument) holding every argument it was given, one per line, and exits 0.
// The tests read that file back to see the exact command the stage ran.
#include <fstream>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::ofstream out(argv[argc - 1], std::ios::binary | std::ios::trunc);
  for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
  return out ? 0 : 2;
}
