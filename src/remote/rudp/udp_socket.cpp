#include "remote/rudp/udp_socket.h"

#include <algorithm>
#include <cerrno>

#include "remote/rudp/udp_stack.h"

UdpSocket::UdpSocket(std::unique_ptr<talk_base::AsyncSocket> socket, CUdpStack* stack)
    : m_socket(std::move(socket)), m_stack(stack), m_buffers(new uint8_t[kReadBatch * kReadSize]) {}

UdpSocket::~UdpSocket() = default;

void UdpSocket::SetBuffers(int bytes) {
  using talk_base::AsyncSocket;
  if (m_socket->SetOption(AsyncSocket::OPT_RCVBUFFORCE, bytes) != 0) {
    m_socket->SetOption(AsyncSocket::OPT_RCVBUF, bytes);
  }
  if (m_socket->SetOption(AsyncSocket::OPT_SNDBUFFORCE, bytes) != 0) {
    m_socket->SetOption(AsyncSocket::OPT_SNDBUF, bytes);
  }
}

void UdpSocket::Start() { m_socket->SignalReadEvent.connect(this, &UdpSocket::OnRead); }

void UdpSocket::OnRead(talk_base::AsyncSocket* socket) {
  // A bounded pass: the thread goes back to its timers (and to Close) even
  // under a flood; the socket is still readable and the next wait returns.
  const uint32_t limit = m_stack->params().datagrams_per_pass;
  talk_base::AsyncSocket::InDatagram batch[kReadBatch];
  for (size_t i = 0; i < kReadBatch; ++i) batch[i] = {m_buffers.get() + i * kReadSize, kReadSize, 0, {}};
  for (uint32_t n = 0; n < limit && m_stack->IsOpen();) {
    const int got = socket->RecvBatch(batch, std::min<size_t>(kReadBatch, limit - n));
    if (got < 0) {
      // An ICMP answer to an earlier send surfaces here: not this read's error.
      int e = socket->GetError();
      if (e == ECONNRESET || e == ECONNREFUSED) {
        ++n;
        continue;
      }
      return;
    }
    for (int i = 0; i < got && m_stack->IsOpen(); ++i) {
      m_stack->OnDatagram(static_cast<const uint8_t*>(batch[i].buffer), batch[i].length, batch[i].from);
    }
    n += uint32_t(got);
  }
}
