// The process id of the fake agent on Windows.
#include <windows.h>

long long current_process_id() { return static_cast<long long>(GetCurrentProcessId()); }
