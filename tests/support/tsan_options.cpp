// Built into every test program of a ThreadSanitizer build: what it cannot
// see into, the libraries it was not built with (tests/tsan.supp says which
// and why). A source of its own, since from a library the linker would take
// it only where something else of its file is used.
extern "C" const char* __tsan_default_options() { return "suppressions=" ORVANTA_TSAN_SUPPRESSIONS; }
