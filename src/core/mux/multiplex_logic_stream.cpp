/*
 * Implements one tunnel as a stream. Reads are queued with the owner's current read state, writes
 * wrap the caller's bytes in a data frame addressed to the peer's id, and closing unfiles the
 * tunnel from the owner and tells the peer. Public references also pin the carrier, while the
 * owner and frame buffers hold internal references that count only this object. Write completions
 * find the tunnel through the frame buffer's recorded origin and are delivered through NotifyData.
 */
#include "core/mux/multiplex_logic_stream.h"

#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "core/buffer/mem_alloctor.h"
#include "core/mux/cur_mem_buffer.h"
#include "core/mux/multiplex_handler.h"
#include "core/mux/multiplex_header.h"
#include "core/wire_constants.h"

namespace {

// Fills a data header at `dst`.
void PutDataHeader(char* dst, uint32_t body_length, uint16_t peer_id, uint16_t own_id) {
  // The header is built in a local struct and then copied, so `dst` needs no alignment.
  _MULTIPLEX_HEADER head{};
  head.length = body_length;
  head.header_length = quorv::kMultiplexHeaderSize;
  head.dst_id = peer_id;
  head.src_id = own_id;
  head.flag = quorv::kMultiplexFlagData;
  std::memcpy(dst, &head, sizeof(head));
}

// This is the largest body for which header plus body still fits in 32 bits.
constexpr unsigned long kMaxBody = std::numeric_limits<uint32_t>::max() - quorv::kMultiplexHeaderSize;

}  // namespace

CMultiplexLogicStream::CMultiplexLogicStream(CMultiplexHandler& owner, IBaseStream& carrier,
                                             IBaseStream::StreamType type)
    : m_owner(owner), m_carrier(carrier), m_type(type) {}

CMultiplexLogicStream::~CMultiplexLogicStream() {
  m_readQueue.clear();
  IPropertyList_Impl::DeleteAll();
}

long CMultiplexLogicStream::AddRef() {
  // Each public reference also holds the carrier, so a user holding only a tunnel keeps the
  // carrier and its handler alive.
  m_carrier.AddRef();
  return CReference::AddRef();
}

long CMultiplexLogicStream::Release() {
  // The carrier first: our own count keeps this object alive meanwhile, even
  // when the carrier and its handler go now.
  m_carrier.Release();
  return CReference::Release();
}

// Only this object's own count is dropped, and the carrier is left alone.
long CMultiplexLogicStream::InternalRelease() { return CReference::Release(); }

bool CMultiplexLogicStream::IsConnect_impl() const { return m_connected && !m_closed && m_carrier.IsConnect(); }

int CMultiplexLogicStream::Read_impl(IBuffer* buf, unsigned long count, unsigned long) {
  return QueueRead(buf, count, false);
}

int CMultiplexLogicStream::Peek_impl(IBuffer* buf, unsigned long count, unsigned long) {
  return QueueRead(buf, count, true);
}

// Returns -1 when the tunnel is not connected or the target lacks free room for count bytes, and 0
// otherwise. With a null buf and count 100, a 100-byte buffer is taken from g_pMemAlloctor.
int CMultiplexLogicStream::QueueRead(IBuffer* buf, unsigned long count, bool peek) {
  if (!IsConnect()) return -1;
  if (count == 0) return 0;
  CRefObj<IBuffer> target(buf);
  if (!target) {
    target = g_pMemAlloctor->GetFreeBuffer(count);
    if (!target) return 0;
  }
  // The body goes straight into this buffer, so it must have room for all of it.
  if (target->GetFreeSize() < count) return -1;
  // The current read state decides what the request does. Holding the lock keeps that state from
  // changing meanwhile.
  std::lock_guard<CMutexLock> hold(m_owner.m_lock);
  m_owner.m_state->InternalRead(this, target.get(), count, peek);
  return 0;
}

int CMultiplexLogicStream::Write_impl(IBuffer* buf, unsigned long count, unsigned long ms) {
  if (!IsConnect()) return -1;
  // A null buffer closes the tunnel instead of writing.
  if (!buf) {
    Disconnect(0);
    return -1;
  }
  // count may not exceed the bytes in buf, nor the largest body a frame can carry.
  if (count > buf->GetSize() || count > kMaxBody) return -1;
  // For example, count 100 gives a 112-byte frame: the header, then 100 copied bytes. Its
  // completion later reports buf and 100.
  CRefObj<IBuffer> frame = g_pCurAlloctor->GetFreeBuffer(quorv::kMultiplexHeaderSize + count);
  auto* cur = dynamic_cast<CCurMemBuffer*>(frame.get());
  if (!cur) return -1;
  PutDataHeader(cur->GetPointer(), static_cast<uint32_t>(count), m_peerId, m_ownId);
  if (count) std::memcpy(cur->GetPointer() + quorv::kMultiplexHeaderSize, buf->GetPointer(), count);
  cur->SetSize(quorv::kMultiplexHeaderSize + count);
  // SetOrigin takes an internal reference on this tunnel, so the tunnel outlives the queued frame.
  cur->SetOrigin(this, buf, count);
  m_carrier.Write(frame.get(), quorv::kMultiplexHeaderSize + count, ms);
  return -1;
}

int CMultiplexLogicStream::Write_impl(IBaseStream::_WRITE_BUF* bufs, unsigned long n, unsigned long ms) {
  if (!bufs || !IsConnect()) return -1;
  uint64_t body = 0;
  for (unsigned long i = 0; i < n; ++i) {
    // One bad piece refuses the whole write before anything is sent.
    if (!bufs[i].buffer || bufs[i].buffer->GetSize() < bufs[i].size) return -1;
    body += bufs[i].size;
  }
  if (body > kMaxBody) return -1;

  // The header buffer has no origin, so its completion is not reported to the tunnel.
  CRefObj<IBuffer> header = g_pCurAlloctor->GetFreeBuffer(quorv::kMultiplexHeaderSize);
  if (!header) return -1;
  PutDataHeader(header->GetPointer(), static_cast<uint32_t>(body), m_peerId, m_ownId);
  header->SetSize(quorv::kMultiplexHeaderSize);

  // The caller's buffers go out in place, each through a view that reports
  // its own completion.
  std::vector<CRefObj<IBuffer>> views;
  std::vector<IBaseStream::_WRITE_BUF> items;
  views.reserve(n);
  items.reserve(n + 1);
  items.push_back({header.get(), quorv::kMultiplexHeaderSize});
  for (unsigned long i = 0; i < n; ++i) {
    // Each view shares the caller's memory instead of copying it, and holds that buffer and an
    // internal tunnel reference for as long as the view lives.
    views.emplace_back(new CCurMemBuffer(bufs[i].buffer->GetPointer(), bufs[i].size, nullptr, this, bufs[i].buffer));
    items.push_back({views.back().get(), bufs[i].size});
  }
  // The header and the n views go to the carrier as one write of n+1 pieces, header first.
  m_carrier.Write(items.data(), items.size(), ms);
  return 1;
}

bool CMultiplexLogicStream::Disconnect_impl(int) {
  // Only the first call does the work; later calls return true at once.
  if (m_disconnecting.exchange(true)) return true;
  // This is set before the owner is called, so IsConnect is already false while the tunnel closes.
  m_closed = true;
  // Passing `this` keeps the call from closing a newer tunnel that reused the id. A filed tunnel
  // is notified inside CloseTunnel; a pending accept is not, so it is notified here.
  if (m_owner.CloseTunnel(m_ownId, this)) {
    m_owner.SendFrame(quorv::kMultiplexFlagClose, m_peerId, 0);
  } else if (m_owner.DropPending(this)) {
    Notify(IBaseStream::client_disconnect, nullptr, 0);
  }
  return true;
}

void CMultiplexLogicStream::Notify(IBaseStream::NotifyType type, IBuffer* buf, unsigned long count) {
  // The handler is loaded once, so a concurrent change cannot swap it between the test and the
  // call.
  if (IBaseStream::IBaseHandler* handler = m_handler.load()) handler->Handle(this, type, buf, count);
}

void CMultiplexLogicStream::NotifyData(IBaseStream::NotifyType type, IBuffer* buf, unsigned long count) {
  // Data notifications are dropped once the tunnel is closed or the carrier is down.
  if (IsConnect()) Notify(type, buf, count);
}
