// The fake agent's OS side on POSIX systems: SIGTERM is the request to stop.
#include <signal.h>
#include <unistd.h>

#include "fake_agent.h"

namespace {

volatile sig_atomic_t STOP_REQUESTED = 0;

void note_stop_request(int) { STOP_REQUESTED = 1; }

}  // namespace

long long current_process_id() { return static_cast<long long>(getpid()); }

void listen_for_stop_requests(bool honour) {
  struct sigaction action {};
  action.sa_handler = honour ? note_stop_request : SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
}

bool stop_requested() { return STOP_REQUESTED != 0; }
