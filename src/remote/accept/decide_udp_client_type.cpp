/*
 * Classifies a stream from a UDP peer by its first message, using one buffer throughout.
 * client_connect peeks the 8-byte header. peek_tranf then does one of three things: it closes a
 * short message, reads the whole 48-byte hello into the same buffer, or hands the still-unread
 * bytes to a P2P plugin stream. read_completed takes the session id out of the hello. m_decided
 * makes the peek act once, and each notification's buffer must be m_buffer to count. After either
 * decision ConnectNext tells the new handler of the connection, and the subclass either has the
 * accept deadline await a pending plugin logon or settles it.
 */
#include "remote/accept/decide_udp_client_type.h"

#include <cstring>
#include <string>

#include "core/base/file_log.h"
#include "core/base/log_rate_limit.h"
#include "core/base/tick.h"
#include "core/buffer/mem_alloctor.h"
#include "remote/accept/plugin_stream_install.h"
#include "remote/endpoint/remt_ctrl_client.h"
#include "remote/multichannel/multi_channel_stream.h"

CDecideMultiChannelClient::CDecideMultiChannelClient(IBaseStream& stream) : m_stream(stream) {}

void CDecideMultiChannelClient::ConnectNext() {
  // A decision replaces this handler on the stream; only a different handler on a still-open
  // stream gets client_connect, so a decision that closed the stream or installed nothing sends no
  // second connect.
  IBaseStream::IBaseHandler* next = m_stream.Handler();
  if (next && next != this && !m_stream.IsClosed()) next->Handle(&m_stream, IBaseStream::client_connect, nullptr, 0);
}

bool CDecideMultiChannelClient::Handle(IBaseStream*, IBaseStream::NotifyType code, IBuffer* buffer,
                                       unsigned long count) {
  switch (code) {
    case IBaseStream::client_connect:
      // A refused connect has already closed the stream; nothing is allocated or read.
      if (!OnConnect()) return true;
      // Sized for the full hello: the same buffer is first filled by the header peek and then, for
      // a hello, by the read.
      m_buffer = g_pMemAlloctor->GetFreeBuffer(kHelloBytes);
      if (!m_buffer) {
        // Without a buffer nothing can be read, so the stream is closed.
        m_stream.Disconnect(0);
        return true;
      }
      m_buffer->SetSize(0);
      // A peek leaves the header in the stream, so a P2P plugin stream later reads the message
      // from its first byte.
      m_stream.Peek(m_buffer.get(), kHeaderBytes, kInfiniteMs);
      return true;
    case IBaseStream::client_disconnect:
      OnDisconnect();
      return true;
    case IBaseStream::peek_tranf: {
      // Only the first peek into this decider's own buffer decides; later or foreign notifications
      // are ignored.
      if (m_decided || buffer != m_buffer.get()) return true;
      m_decided = true;
      // Both the reported count and the buffer's size must reach 8 bytes before byte 4 may be
      // looked at.
      if (count < kHeaderBytes || buffer->GetSize() < kHeaderBytes) {
        CLogRateLimit::network().write("", "acceptor short first message", LOG_LEVEL_WARNING,
                                       "[Acceptor] %s: first message of %lu bytes, closed", m_stream.GetPeerName(),
                                       count);
        m_stream.Disconnect(0);
        return true;
      }
      if (static_cast<unsigned char>(buffer->GetPointer()[4]) == kHelloMark) {
        // The hello is consumed: the buffer is emptied and the read takes all 48 bytes, header
        // included.
        buffer->SetSize(0);
        m_stream.Read(buffer, kHelloBytes, kInfiniteMs);
        return true;
      }
      // The buffer is released before handing on; the peeked bytes stay unread for the plugin
      // stream.
      m_buffer = nullptr;
      DecideP2PStream(&m_stream);
      ConnectNext();
      return true;
    }
    case IBaseStream::read_completed: {
      // Acts only after a hello was seen, and only on a complete 48-byte read into the held
      // buffer.
      if (!m_decided || !m_buffer || buffer != m_buffer.get() || buffer->GetSize() < kHelloBytes) return true;
      const char* id = buffer->GetPointer() + kHelloIdOffset;
      // strnlen caps the id at the 32 bytes from offset 16 to the end of the hello, so an id with
      // no zero byte still ends inside the buffer.
      const std::string session(id, strnlen(id, kHelloBytes - kHelloIdOffset));
      m_buffer = nullptr;
      DecideMultiChannelStream(&m_stream, session.c_str());
      ConnectNext();
      return true;
    }
    default:
      return true;
  }
}

CHttpDecideUdpClientType::CHttpDecideUdpClientType(IBaseStream& stream, CRemtCtrlClient* endpoint,
                                                   IWriteNoAck* no_ack)
    : CDecideMultiChannelClient(stream), m_endpoint(endpoint), m_noAck(no_ack) {}

void CHttpDecideUdpClientType::Settle() {
  if (m_deadline) m_deadline->Settle();
}

bool CHttpDecideUdpClientType::OnConnect() { return AdmitAcceptedStream(m_endpoint, m_stream, true, m_deadline); }

void CHttpDecideUdpClientType::OnDisconnect() { Settle(); }

void CHttpDecideUdpClientType::DecideP2PStream(IBaseStream* stream) {
  std::function<bool()> pending = InstallP2PPluginStream(stream, m_endpoint, m_noAck);
  // The deadline keeps watching only while a plugin logon is pending; with no deadline or no logon
  // question it is settled at once.
  if (m_deadline && pending) {
    m_deadline->AwaitLogon(std::move(pending));
  } else {
    Settle();
  }
}

void CHttpDecideUdpClientType::DecideMultiChannelStream(IBaseStream* stream, const char* id) {
  // Without an endpoint there is nothing to join, which takes the same close path as an unknown
  // id.
  CRefObj<CMultiChannelStream> multi =
      m_endpoint ? m_endpoint->JoinMultiChannelStream(id, stream->GetPeerName(), nullptr) : nullptr;
  if (!multi) {
    Settle();
    stream->Disconnect(0);
    return;
  }
  // A failed bind settles the deadline; this path does not disconnect the stream itself.
  if (!multi->BindP2PStream(stream, nullptr, m_noAck)) {
    Settle();
    return;
  }
  // Null when the multi-channel stream's handler is not a plugin stream, which settles the
  // deadline below.
  std::function<bool()> pending = MultiChannelLogonPending(multi.get());
  if (m_deadline && pending) {
    m_deadline->AwaitLogon(std::move(pending));
  } else {
    Settle();
  }
}
