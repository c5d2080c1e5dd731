#include "core/stream/init_socket.h"

#include <cstring>

CInitSocket::CInitSocket() {
  std::memset(static_cast<struct sigaction*>(this), 0, sizeof(struct sigaction));
  sa_handler = SIG_IGN;
  sigemptyset(&sa_mask);
  ::sigaction(SIGPIPE, this, nullptr);
}

CInitSocket g_init_sock;
