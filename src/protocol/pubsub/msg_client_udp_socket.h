// The pub/sub client's UDP socket: a datagram socket of the client thread's
// socket server that hands every datagram it reads to the client.
// Threading: signals arrive on the client's step() thread; SendTo may be
// called from any thread. Reference counted (RefCountedObject): the client
// holds it and lets go of it outside its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "jingle/async_socket.h"
#include "jingle/ref_count.h"
#include "jingle/thread.h"
#include "protocol/wire_constants.h"

class VelkMessageClient;

class MsgClientUdpSocket : public talk_base::RefCountInterface, public sigslot::has_slots {
 public:
  // `thread` and `client` outlive the socket.
  MsgClientUdpSocket(talk_base::Thread* thread, VelkMessageClient* client);
  ~MsgClientUdpSocket() override;

  // Binds to `local` (a port of its own: no address reuse) and connects the
  // read, write and close signals. False when there is no socket or it cannot be bound.
  bool Open(const talk_base::SocketAddress& local);
  int SendTo(const void* data, size_t length, const talk_base::SocketAddress& to);
  talk_base::SocketAddress GetLocalAddress() const;
  void Close();

 private:
  void OnRead(talk_base::AsyncSocket* socket);
  void OnWrite(talk_base::AsyncSocket* socket);
  void OnClose(talk_base::AsyncSocket* socket, int error);

  std::unique_ptr<talk_base::AsyncSocket> socket_;
  uint8_t buffer_[quorv::kPubSubReceiveSize];  // used on the step() thread only
  VelkMessageClient* client_;
};
