// Handing an open descriptor to another process over a Unix-domain socket
// (SCM_RIGHTS), one descriptor with one byte of data per message: the
// screen agent gives each accepted connection to the process doing its X
// work. Stateless; safe from any thread.
#pragma once

namespace quorv::platform {

// Sends `fd` with the byte `tag` on `socket` without waiting (a peer that
// does not read does not hold the caller) and without SIGPIPE. False when it
// was not sent.
bool SendDescriptor(int socket, int fd, char tag);

// The next descriptor received on `socket` (close-on-exec), waiting for it;
// messages without one are passed over. -1 when the peer is gone.
int ReceiveDescriptor(int socket);

}  // namespace quorv::platform
