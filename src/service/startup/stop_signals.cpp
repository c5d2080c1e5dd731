/*
 * Blocks SIGINT and SIGTERM and ignores SIGPIPE and SIGXFSZ, then waits for the stop pair on one
 * detached thread that calls the handler for each.
 */
#include "service/startup/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace quorv {

namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = stop_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

bool StartStopSignalThread(void (*handler)(int)) {
  try {
    std::thread([handler] {
      const sigset_t set = stop_set();
      for (;;) {
        int signal = 0;
        if (::sigwait(&set, &signal) == 0) handler(signal);
      }
    }).detach();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace quorv
