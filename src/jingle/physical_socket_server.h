// The socket server over the operating system's sockets: non-blocking IPv4
// datagram sockets, waited on with poll() together with a self-pipe that
// WakeUp writes to.
// Threading: one thread at a time runs Wait (the owning queue's thread); it
// emits the socket signals there. Sockets may be created, sent on and
// destroyed from other threads: destroying a socket while Wait is emitting
// one of its signals on another thread blocks until that signal returns.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "jingle/socket_server.h"

namespace talk_base {

class PhysicalSocket;

class PhysicalSocketServer : public SocketServer {
 public:
  PhysicalSocketServer();
  ~PhysicalSocketServer() override;
  PhysicalSocketServer(const PhysicalSocketServer&) = delete;
  PhysicalSocketServer& operator=(const PhysicalSocketServer&) = delete;

  std::unique_ptr<AsyncSocket> CreateAsyncSocket(int type) override;
  bool Wait(int cms, bool process_io) override;
  void WakeUp() override;

 private:
  friend class PhysicalSocket;
  void Add(PhysicalSocket* socket);
  void Remove(PhysicalSocket* socket);
  bool IsRegistered(PhysicalSocket* socket) const;

  int wake_read_fd_ = -1;
  int wake_write_fd_ = -1;

  mutable std::mutex mutex_;  // guards sockets_, dispatching_ and dispatch_thread_
  std::condition_variable dispatch_done_;
  std::vector<PhysicalSocket*> sockets_;
  PhysicalSocket* dispatching_ = nullptr;  // socket whose signals Wait is emitting
  std::thread::id dispatch_thread_;
};

}  // namespace talk_base
