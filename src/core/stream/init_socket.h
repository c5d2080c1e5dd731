// CInitSocket: the process-wide socket start-up: SIGPIPE is ignored, so a send
// on a connection the peer has closed fails with EPIPE instead of ending the
// process. Its one instance, g_init_sock, does that at static initialisation,
// before the main procedure runs, in every program that links this file.
// A static library links a file only when something calls into it, so a
// program that uses sockets calls InitSocket() (quorvad first thing in main;
// the socket streams when the first one is made): the call links g_init_sock
// and ignores SIGPIPE again. Safe from any thread.
#pragma once

#include <signal.h>

class CInitSocket : public sigaction {
 public:
  CInitSocket();
};

extern CInitSocket g_init_sock;

// Sets SIGPIPE to be ignored (again); any number of calls, any thread.
void InitSocket();
