// The process id of the fake agent on POSIX systems.
#include <unistd.h>

long long current_process_id() { return static_cast<long long>(getpid()); }
