// The multiplexer's read state machine: which carrier read is outstanding and
// what its completion means. Every function here runs under the handler's
// lock. A state that issues a carrier read does so as its last step: the read
// may complete inside the call, and the completion then finds the state that
// asked for it already current.
#include <algorithm>

#include "core/base/tick.h"
#include "core/buffer/mem_alloctor.h"
#include "core/mux/multiplex_handler.h"
#include "core/mux/multiplex_header.h"
#include "core/wire_constants.h"

namespace {
// Caps the drain buffer, so a 5000-byte unwanted body is dropped in reads of 2048, 2048 and 904
// bytes.
constexpr uint32_t kBlackHoleChunk = 2048;  // body bytes dropped per carrier read
}  // namespace

// Out runs before the switch and In after it, so a carrier read that In issues and that completes
// inside the call already finds m_state pointing at the new state.
void CMultiplexHandler::ChangeState(IState* next) {
  m_state->Out();
  m_state = next;
  next->In();
}

// Enter loads the body count and tunnel before In, because READING_BODY::In serves the tunnel's
// first queued request at once; the tunnel's read queue must not be empty here.
void CMultiplexHandler::ToReadingBody(uint32_t body_left, TunnelRef tunnel) {
  m_state->Out();
  m_readingBody.Enter(body_left, tunnel);
  m_state = &m_readingBody;
  m_readingBody.In();
}

void CMultiplexHandler::ToSuspension(uint32_t to_read, TunnelRef tunnel) {
  m_state->Out();
  m_suspension.Enter(to_read, tunnel);
  m_state = &m_suspension;
  m_suspension.In();
}

void CMultiplexHandler::ToBlackHole(uint32_t bytes) {
  m_state->Out();
  m_blackHole.Enter(bytes);
  m_state = &m_blackHole;
  m_blackHole.In();
}

// A zero-byte body has nothing to drain, so the next header is read directly.
void CMultiplexHandler::SkipBody(uint32_t bytes) {
  if (bytes) {
    ToBlackHole(bytes);
  } else {
    ToReadingHeader();
  }
}

// No time-out: the result comes back through the current state's completion handlers.
void CMultiplexHandler::ReadCarrier(IBuffer* buf, unsigned long count, bool peek) {
  if (peek) {
    m_carrier.Peek(buf, count, kInfiniteMs);
  } else {
    m_carrier.Read(buf, count, kInfiniteMs);
  }
}

// The base behaviour only queues the request; a state that is not waiting for this tunnel leaves
// it for a later data frame to serve.
void CMultiplexHandler::IState::InternalRead(CMultiplexLogicStream* tunnel, IBuffer* buf, unsigned long count,
                                             bool peek) {
  CMultiplexLogicStream::READITEM item;
  item.buf = buf;
  item.left = count;
  item.peek = peek;
  tunnel->m_readQueue.push_back(std::move(item));
}

// READ_IDLE

void CMultiplexHandler::READ_IDLE::InternalRead(CMultiplexLogicStream* tunnel, IBuffer* buf, unsigned long count,
                                                bool peek) {
  // In idle no carrier read is outstanding, so the first queued request starts header reading.
  IState::InternalRead(tunnel, buf, count, peek);
  m_owner.ToReadingHeader();
}

// READING_HEADER

void CMultiplexHandler::READING_HEADER::In() {
  m_buf = g_pMemAlloctor->GetFreeBuffer(quorv::kMultiplexHeaderSize);
  // Without a header buffer the frame stream cannot go on, so the whole carrier is dropped.
  if (!m_buf) {
    m_owner.m_carrier.Disconnect(0);
    return;
  }
  m_owner.ReadCarrier(m_buf.get(), quorv::kMultiplexHeaderSize, false);
}

void CMultiplexHandler::READING_HEADER::Out() { m_buf = nullptr; }

void CMultiplexHandler::READING_HEADER::OnReadCompleted(IBuffer* buf, unsigned long) {
  // Completions for another buffer or a short header are ignored; only a full header is parsed.
  if (!buf || buf != m_buf.get() || buf->GetSize() < quorv::kMultiplexHeaderSize) return;
  _MULTIPLEX_HEADER head;
  // Copied out rather than cast, as the buffer's pointer need not be aligned for the header
  // struct.
  std::memcpy(&head, buf->GetPointer(), sizeof(head));
  m_owner.OnReadHeaderOK(head.length, head.dst_id, head.src_id, head.flag);
}

// READING_BODY

void CMultiplexHandler::READING_BODY::Enter(uint32_t body_left, TunnelRef tunnel) {
  m_bodyLeft = body_left;
  m_pTunnel = std::move(tunnel);
}

void CMultiplexHandler::READING_BODY::In() { ServeFirst(); }

void CMultiplexHandler::READING_BODY::Out() {
  m_pTunnel = TunnelRef();
  m_item = CMultiplexLogicStream::READITEM();
  m_bodyLeft = 0;
}

void CMultiplexHandler::READING_BODY::ServeFirst() {
  m_item = m_pTunnel->m_readQueue.front();
  // The read takes the smaller of the body left and the bytes wanted: a 100-byte body and a
  // 30-byte request read 30 and leave 70. A peek subtracts nothing, since its bytes stay unread on
  // the carrier.
  const uint32_t n = static_cast<uint32_t>(std::min<unsigned long>(m_bodyLeft, m_item.left));
  if (!m_item.peek) {
    m_item.left -= n;
    m_bodyLeft -= n;
  }
  m_owner.ReadCarrier(m_item.buf.get(), n, m_item.peek);
}

void CMultiplexHandler::READING_BODY::OnReadTranf(IBuffer* buf, unsigned long count, bool peek) {
  if (!m_pTunnel || buf != m_item.buf.get()) return;
  // For a plain read, partial progress is only reported; the request stays current until
  // OnReadCompleted.
  if (!peek) {
    m_pTunnel->NotifyData(IBaseStream::read_tranf, buf, count);
    return;
  }
  // A peek is served at once and leaves its bytes counted as unread.
  CRefObj<IBuffer> peeked = m_item.buf;
  m_pTunnel->m_readQueue.pop_front();
  m_item = CMultiplexLogicStream::READITEM();
  // The local reference keeps the tunnel alive through the notification even if a state change
  // resets m_pTunnel meanwhile.
  TunnelRef tunnel = m_pTunnel;
  tunnel->NotifyData(IBaseStream::peek_tranf, peeked.get(), count);
  AfterRequest();
}

void CMultiplexHandler::READING_BODY::OnReadCompleted(IBuffer* buf, unsigned long count) {
  if (!m_pTunnel || buf != m_item.buf.get()) return;
  CMultiplexLogicStream::READITEM& first = m_pTunnel->m_readQueue.front();
  // Writes the remaining count back into the queued request, so a partly filled request resumes
  // with the right count.
  first.left = m_item.left;
  if (m_item.left > 0) {
    // A 100-byte request against a 60-byte body leaves 40 wanted and no body.
    if (m_bodyLeft == 0) {
      // The request stays first, partly filled; the tunnel's next data frame
      // continues it.
      m_owner.ToReadingHeader();
      return;
    }
    const uint32_t n = static_cast<uint32_t>(std::min<unsigned long>(m_bodyLeft, m_item.left));
    m_item.left -= n;
    m_bodyLeft -= n;
    m_owner.ReadCarrier(m_item.buf.get(), n, false);
    return;
  }
  CRefObj<IBuffer> done = m_item.buf;
  // The request is popped before the notification, so the handler sees a queue without it and may
  // queue the next one.
  m_pTunnel->m_readQueue.pop_front();
  m_item = CMultiplexLogicStream::READITEM();
  TunnelRef tunnel = m_pTunnel;
  tunnel->NotifyData(IBaseStream::read_completed, done.get(), count);
  AfterRequest();
}

// Picks the next state once a request is finished: the next header, a drain when the tunnel is no
// longer connected, the next queued request, or suspension.
void CMultiplexHandler::READING_BODY::AfterRequest() {
  if (m_bodyLeft == 0) {
    m_owner.ToReadingHeader();
  } else if (!m_pTunnel->IsConnect()) {
    // Closed meanwhile: the rest of the frame is nobody's.
    m_owner.ToBlackHole(m_bodyLeft);
  } else if (!m_pTunnel->m_readQueue.empty()) {
    ServeFirst();
  } else {
    // The carrier stays mid-frame until this tunnel queues a read or disconnects.
    m_owner.ToSuspension(m_bodyLeft, m_pTunnel);
  }
}

// READBODY_SUSPENSION

void CMultiplexHandler::READBODY_SUSPENSION::Enter(uint32_t to_read, TunnelRef tunnel) {
  m_nToRead = to_read;
  m_pTunnel = std::move(tunnel);
}

void CMultiplexHandler::READBODY_SUSPENSION::Out() {
  m_pTunnel = TunnelRef();
  m_nToRead = 0;
}

void CMultiplexHandler::READBODY_SUSPENSION::InternalRead(CMultiplexLogicStream* tunnel, IBuffer* buf,
                                                          unsigned long count, bool peek) {
  IState::InternalRead(tunnel, buf, count, peek);
  // Only a read on the suspended tunnel resumes the body; other tunnels' reads just queue, because
  // the carrier's next bytes belong to this tunnel.
  if (tunnel == m_pTunnel.get()) m_owner.ToReadingBody(m_nToRead, m_pTunnel);
}

bool CMultiplexHandler::READBODY_SUSPENSION::OnDisconnect(CMultiplexLogicStream* tunnel) {
  // The suspended tunnel's disconnect leaves its body to be drained.
  if (tunnel == m_pTunnel.get()) m_owner.ToBlackHole(m_nToRead);
  return true;
}

// BLACK_HOLE

void CMultiplexHandler::BLACK_HOLE::Enter(uint32_t bytes) { m_left = bytes; }

void CMultiplexHandler::BLACK_HOLE::In() {
  // With 5000 bytes left the buffer asks for 2048; n is capped by the size actually granted.
  m_buf = g_pMemAlloctor->GetFreeBuffer(std::min(m_left, kBlackHoleChunk));
  if (!m_buf) {
    m_owner.m_carrier.Disconnect(0);
    return;
  }
  const uint32_t n = std::min<uint32_t>(m_left, m_buf->GetBufferSize());
  m_left -= n;
  m_owner.ReadCarrier(m_buf.get(), n, false);
}

void CMultiplexHandler::BLACK_HOLE::Out() {
  m_buf = nullptr;
  m_left = 0;
}

void CMultiplexHandler::BLACK_HOLE::OnReadCompleted(IBuffer* buf, unsigned long) {
  if (!buf || buf != m_buf.get()) return;
  // m_left is already reduced when each read is issued, so 0 here means the completed read was the
  // last chunk.
  if (m_left == 0) {
    m_owner.ToReadingHeader();
    return;
  }
  // Empties the buffer so the next chunk has its full room again.
  m_buf->SetSize(0);
  const uint32_t n = std::min<uint32_t>(m_left, m_buf->GetBufferSize());
  m_left -= n;
  m_owner.ReadCarrier(m_buf.get(), n, false);
}
