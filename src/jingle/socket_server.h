// A socket server makes sockets and waits for their events on behalf of a
// message queue. Wait runs on the queue's thread; WakeUp from any thread.
#pragma once

#include <memory>

#include "jingle/async_socket.h"

namespace talk_base {

class SocketServer {
 public:
  virtual ~SocketServer() = default;

  // A non-blocking socket of `type` (SOCK_DGRAM); null when it cannot be made.
  virtual std::unique_ptr<AsyncSocket> CreateAsyncSocket(int type) = 0;

  // Waits up to `cms` milliseconds (-1: no limit) for a WakeUp or, with
  // `process_io`, for socket events, and emits the sockets' signals before
  // returning. False on a failure of the wait itself.
  virtual bool Wait(int cms, bool process_io) = 0;

  // Makes the current or the next Wait return soon. Thread-safe.
  virtual void WakeUp() = 0;
};

}  // namespace talk_base
