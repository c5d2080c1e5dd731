// CInitSocket: the process-wide socket start-up. Its one static instance,
// g_init_sock, sets SIGPIPE to be ignored before the main procedure runs, so
// a send on a connection the peer has closed fails with EPIPE instead of
// ending the process. Constructed once, at static initialisation.
#pragma once

#include <signal.h>

class CInitSocket : public sigaction {
 public:
  CInitSocket();
};

extern CInitSocket g_init_sock;
