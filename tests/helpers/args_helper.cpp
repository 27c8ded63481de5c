// Stands in for the encoder in the runner's tests. The first argument picks
// what it does:
//   echo ARGS...   writes each further argument back, UTF-8, each ended by a
//                  NUL, as Windows split the command line (CommandLineToArgvW)
//   fail COUNT     writes COUNT numbered lines to standard error, exits with 1
//   flood BYTES    writes BYTES to standard error and then BYTES to standard
//                  output, so a parent that reads only one pipe at a time stalls
//   where          writes its own path as the platform layer gives it
//   priority       writes its priority class (GetPriorityClass) as a number
#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform.h"

namespace {

std::string to_utf8(const wchar_t* wide) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  if (size > 1) WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), size, nullptr, nullptr);
  return text;
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!args || count < 2) return 2;
  const std::wstring mode = args[1];
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);

  if (mode == L"echo") {
    for (int i = 2; i < count; ++i) {
      const std::string arg = to_utf8(args[i]);
      std::fwrite(arg.c_str(), 1, arg.size() + 1, stdout);
    }
    return 0;
  }
  if (mode == L"fail" && count == 3) {
    const long lines = std::wcstol(args[2], nullptr, 10);
    for (long i = 1; i <= lines; ++i) std::fprintf(stderr, "error line %ld\r\n", i);
    return 1;
  }
  if (mode == L"flood" && count == 3) {
    const std::string block(std::wcstoul(args[2], nullptr, 10), 'x');
    std::fwrite(block.data(), 1, block.size(), stderr);
    std::fwrite(block.data(), 1, block.size(), stdout);
    return 0;
  }
  if (mode == L"priority") {
    std::printf("%lu", static_cast<unsigned long>(GetPriorityClass(GetCurrentProcess())));
    return 0;
  }
  if (mode == L"where") {
    const std::string path = platform::path_to_utf8(platform::executable_path());
    std::fwrite(path.data(), 1, path.size(), stdout);
    return 0;
  }
  return 2;
}
