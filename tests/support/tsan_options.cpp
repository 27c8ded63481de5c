// Built into every test program of a ThreadSanitizer build: what it cannot
// see into, the libraries it was not built with (tests/tsan.supp says which
// and why). A source of its own, since from a library the linker would take
// it only where something else of its file is used.
#include <cstdlib>

extern "C" const char* __tsan_default_options() { return "suppressions=" ORVANTA_TSAN_SUPPRESSIONS; }

namespace {

// The programs a test starts (the agent, the tray, the helpers) are built
// with ThreadSanitizer too and read the same list, through the environment
// they inherit. Set before main, while this program has no thread but its own.
const bool CHILDREN_READ_THE_SUPPRESSIONS = [] {
  return setenv("TSAN_OPTIONS", "suppressions=" ORVANTA_TSAN_SUPPRESSIONS, 0) == 0;
}();

}  // namespace
