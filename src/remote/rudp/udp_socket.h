// UdpSocket: the stack's datagram socket on its network thread's socket
// server. Reads whole passes of datagrams and hands each to the stack.
// Threading: signals arrive on the network thread; SendTo and WaitWritable
// from any thread. Reference counted; never destroyed inside its own read
// signal (the stack keeps a socket closed there until later).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "jingle/async_socket.h"
#include "jingle/ref_count.h"

class CUdpStack;

class UdpSocket : public talk_base::RefCountInterface, public sigslot::has_slots {
 public:
  // `stack` outlives the socket's signals (it closes the socket first).
  UdpSocket(std::unique_ptr<talk_base::AsyncSocket> socket, CUdpStack* stack);
  ~UdpSocket() override;

  int Bind(const talk_base::SocketAddress& addr) { return m_socket->Bind(addr); }
  // Asks for `bytes` of buffer both ways, beyond the system's cap when allowed.
  void SetBuffers(int bytes);
  // Connects the read signal; from then on the network thread reads.
  void Start();
  int SendTo(const void* data, size_t len, const talk_base::SocketAddress& to) {
    return m_socket->SendTo(data, len, to);
  }
  int SendBatch(const talk_base::AsyncSocket::OutDatagram* items, size_t n, const talk_base::SocketAddress& to) {
    return m_socket->SendBatch(items, n, to);
  }
  bool LastSendBlocked() const { return m_socket->IsBlocking(); }
  bool WaitWritable(int ms) { return m_socket->WaitWritable(ms); }
  talk_base::SocketAddress GetLocalAddress() const { return m_socket->GetLocalAddress(); }
  void Close() { m_socket->Close(); }

 private:
  void OnRead(talk_base::AsyncSocket* socket);

  // Longer than any datagram of ours, so an oversized one is seen whole
  // enough to be refused rather than cut to a valid-looking length.
  static constexpr size_t kReadSize = 2048;
  // Datagrams taken from the socket per system call.
  static constexpr size_t kReadBatch = 32;

  std::unique_ptr<talk_base::AsyncSocket> m_socket;
  CUdpStack* m_stack;
  std::unique_ptr<uint8_t[]> m_buffers;  // kReadBatch x kReadSize; network thread only
};
