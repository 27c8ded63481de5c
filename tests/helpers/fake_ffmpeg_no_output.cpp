// Encoder stand-in that reports success without writing any output file.
#include <cstdio>

int main() {
  std::fputs("pretending to encode\n", stderr);
  return 0;
}
