#include "protocol/pubsub/msg_client_udp_socket.h"

#include <sys/socket.h>

#include <cerrno>

#include "protocol/pubsub/velk_message_client.h"

MsgClientUdpSocket::MsgClientUdpSocket(talk_base::Thread* thread, VelkMessageClient* client)
    : socket_(thread->socketserver()->CreateAsyncSocket(SOCK_DGRAM)), client_(client) {}

MsgClientUdpSocket::~MsgClientUdpSocket() = default;

bool MsgClientUdpSocket::Open(const talk_base::SocketAddress& local) {
  if (!socket_) return false;
  // No address reuse: on a datagram socket it would let another local user's
  // socket share the port and take the server's datagrams.
  if (socket_->Bind(local) != 0) return false;
  socket_->SignalReadEvent.connect(this, &MsgClientUdpSocket::OnRead);
  socket_->SignalWriteEvent.connect(this, &MsgClientUdpSocket::OnWrite);
  socket_->SignalCloseEvent.connect(this, &MsgClientUdpSocket::OnClose);
  return true;
}

int MsgClientUdpSocket::SendTo(const void* data, size_t length, const talk_base::SocketAddress& to) {
  return socket_ ? socket_->SendTo(data, length, to) : -1;
}

talk_base::SocketAddress MsgClientUdpSocket::GetLocalAddress() const {
  return socket_ ? socket_->GetLocalAddress() : talk_base::SocketAddress();
}

void MsgClientUdpSocket::Close() {
  if (socket_) socket_->Close();
}

void MsgClientUdpSocket::OnRead(talk_base::AsyncSocket* socket) {
  for (;;) {
    talk_base::SocketAddress from;
    int n = socket->RecvFrom(buffer_, sizeof buffer_, &from);
    if (n < 0) {
      // An ICMP answer to an earlier send surfaces as a reset or refusal here:
      // not an error of this read, so go on with the next datagram.
      int e = socket->GetError();
      if (e == ECONNRESET || e == ECONNREFUSED) continue;
      return;
    }
    client_->OnDatagram(buffer_, static_cast<size_t>(n), from);
  }
}

void MsgClientUdpSocket::OnWrite(talk_base::AsyncSocket*) {}

void MsgClientUdpSocket::OnClose(talk_base::AsyncSocket*, int) {}
