#include "core/stream/init_socket.h"

#include <cstring>

namespace {

void IgnoreSigpipe(struct sigaction* action) {
  std::memset(action, 0, sizeof(struct sigaction));
  action->sa_handler = SIG_IGN;
  sigemptyset(&action->sa_mask);
  ::sigaction(SIGPIPE, action, nullptr);
}

}  // namespace

CInitSocket::CInitSocket() { IgnoreSigpipe(this); }

CInitSocket g_init_sock;

// Its own record rather than g_init_sock's: a call made while other files are
// initialised may come before g_init_sock is constructed.
void InitSocket() {
  struct sigaction ignore;
  IgnoreSigpipe(&ignore);
}
