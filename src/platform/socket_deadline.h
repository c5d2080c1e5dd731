// A bound on one wait on a socket's peer: while a SocketDeadline lives, a
// process-wide watchdog shuts the socket down (both ways) once the bound has
// passed, which ends any read or poll blocked on it, inside a library too.
// The watchdog is one thread, started on first use and ended once no
// deadline has been armed for a while, that sleeps until the earliest
// deadline: nothing polls. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace quorv::platform {

class SocketDeadline {
 public:
  // `fd` must stay open until the SocketDeadline ends: the watchdog acts on
  // the descriptor's number.
  SocketDeadline(int fd, std::chrono::milliseconds bound);
  ~SocketDeadline();
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;

 private:
  uint64_t m_id;
};

}  // namespace quorv::platform
