// Shared by the encoder stand-ins: standard output and error carry bytes
// exactly as written (no LF -> CRLF on Windows), so the tests see what was sent.
#pragma once

#include <cstdio>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

inline void use_binary_streams() {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
}
