/*
 * Presents one reliable-UDP connection as a CBaseStream. PushData queues each received message
 * whole, and read and peek drain that queue across message boundaries. On the sending side, write
 * hands one buffer at a time to the send wrapper, and PopData turns the engine's done report into
 * a completion that the re-run pump then collects through write. Every wrapper call goes through
 * WithWrapper, which counts itself in so that SwapWrapper can wait until no call still holds a
 * replaced wrapper.
 */
#include "remote/udp/udp_lib_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/base/file_log.h"

using quorv::udp::kNoAckMark;

CUDPLibStream::ADDRESS CUDPLibStream::MakeAddress(const CSockItem& item) {
  ADDRESS a;
  const auto* ip = reinterpret_cast<const unsigned char*>(&item.index.ip);
  std::snprintf(a.name, sizeof a.name, "%u.%u.%u.%u:%u", ip[0], ip[1], ip[2], ip[3], unsigned(item.index.peer_port));
  a.index = item.index;
  a.item = item;
  return a;
}

// A record with a wrapper makes CBaseStream start connected; one without starts it unconnected.
CUDPLibStream::CUDPLibStream(const StreamType& type)
    : CBaseStream(type.type, type.wrapper != nullptr),
      m_encrypt(type.encrypt),
      m_wrapper(type.wrapper),
      m_address(type.address) {}

CUDPLibStream::~CUDPLibStream() = default;

template <class F>
bool CUDPLibStream::WithWrapper(F call) {
  // The call is counted in before the wrapper is loaded, so a SwapWrapper that exchanges after
  // this point sees a nonzero count and waits, and one that exchanged earlier leaves this load
  // seeing the new wrapper.
  m_wrapperCalls.fetch_add(1);
  IUDPLibSendWrapper* wrapper = m_wrapper.load();
  const bool ok = wrapper && call(wrapper);
  // The last call to leave wakes the waiters; notifying under m_drainLock stops the wake-up from
  // falling between a waiter's predicate check and its sleep.
  if (m_wrapperCalls.fetch_sub(1) == 1) {
    std::lock_guard<std::mutex> g(m_drainLock);
    m_drained.notify_all();
  }
  return ok;
}

void CUDPLibStream::SwapWrapper(IUDPLibSendWrapper* wrapper) {
  IUDPLibSendWrapper* old = m_wrapper.exchange(wrapper);
  // No wait when there was no wrapper or it is unchanged; this is what lets hooks pass the
  // stream's own wrapper from inside a wrapper call without deadlocking on their own count.
  if (!old || old == wrapper) return;
  // A call counted in before the exchange may still be using the old one.
  std::unique_lock<std::mutex> g(m_drainLock);
  m_drained.wait(g, [this] { return m_wrapperCalls.load() == 0; });
}

// Caller holds m_lock. Drops every received message, every trace of a write in flight or
// completed, and the hold on the send buffer.
void CUDPLibStream::ClearQueues() {
  m_recvQueue.clear();
  m_readOffset = 0;
  m_unread = 0;
  m_sendBuf = nullptr;
  m_sendLen = 0;
  m_inFlight = false;
  m_doneBuf = nullptr;
  m_dwTransfBytes = 0;
  m_currentBuf = nullptr;
  m_sendHeld = nullptr;
}

bool CUDPLibStream::Reset(const StreamType& type) {
  // The swap comes first and outside m_lock because it may wait for wrapper calls, and those calls
  // can reach hooks that take m_lock.
  SwapWrapper(type.wrapper);
  m_encrypt.store(type.encrypt);
  {
    std::lock_guard<std::mutex> g(m_lock);
    ClearQueues();
    m_address = type.address;
  }
  ReopenStream(type.wrapper != nullptr);
  return true;
}

SOCK_INDEX CUDPLibStream::Index() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_address.index;
}

void CUDPLibStream::SetIndex(const SOCK_INDEX& index) {
  std::lock_guard<std::mutex> g(m_lock);
  m_address.index = index;
}

void CUDPLibStream::SetConnectedAddress(const ADDRESS& address, IUDPLibSendWrapper* wrapper) {
  SwapWrapper(wrapper);
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_address = address;
  }
  SetConnected(true);
}

void CUDPLibStream::PrepareConnect(IUDPLibSendWrapper* wrapper, int encrypt) {
  SwapWrapper(wrapper);
  m_encrypt.store(encrypt);
  ReopenStream(false);
}

void CUDPLibStream::DetachWrapper() { SwapWrapper(nullptr); }

void CUDPLibStream::SetStreamName(const char* name) {
  std::lock_guard<std::mutex> g(m_lock);
  std::snprintf(m_streamName, sizeof m_streamName, "%s", name ? name : "");
}

// ---------------------------------------------------------------- receiving

bool CUDPLibStream::PushData(const void* data, unsigned len) {
  // Empty or null input, or a closed stream, is refused before anything is locked or allocated.
  if (!data || len == 0 || IsClosed_impl()) return false;
  bool over = false;
  char peer[sizeof m_address.name];
  {
    std::lock_guard<std::mutex> g(m_lock);
    // The unread bytes plus this message are checked against the cap: with the default 32 MiB and
    // 31 MiB already unread, a 2 MiB message ends the stream.
    over = m_unread + len > m_maxUnread.load();
    // The peer name is copied under the lock so that the log line can be written after it is
    // released.
    std::memcpy(peer, m_address.name, sizeof peer);
  }
  if (over) {
    // A reader that stopped reading: ending the stream is better than
    // dropping bytes out of its middle or queueing without bound.
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[udplibstream] %s: more than %llu bytes unread, disconnect", peer,
                                static_cast<unsigned long long>(m_maxUnread.load()));
    // Disconnect runs outside m_lock, since it reaches the wrapper and the handler.
    Disconnect(0);
    return false;
  }
  IBuffer* raw = nullptr;
  // Without a buffer the message is refused but the stream stays open.
  if (!GetFreeBuffer(&raw, len)) return false;
  CRefObj<IBuffer> buffer;
  buffer.Attach(raw);
  std::memcpy(buffer->GetPointer(), data, len);
  buffer->SetSize(len);
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_recvQueue.push_back(std::move(buffer));
    m_unread += len;
  }
  // The receive pump is prompted only after the message and its count are both in place.
  RecvRout(true);
  return true;
}

bool CUDPLibStream::read(char* dst, long size, long& got, long) {
  got = 0;
  std::lock_guard<std::mutex> g(m_lock);
  // Copies across message boundaries until size is met or the queue is empty. For example,
  // messages of 3 and 5 bytes read with size 4 give got 4, pop the first message and leave
  // m_readOffset at 1 in the second.
  while (got < size && !m_recvQueue.empty()) {
    IBuffer* front = m_recvQueue.front().get();
    const size_t left = front->GetSize() - m_readOffset;
    const size_t n = std::min(left, static_cast<size_t>(size - got));
    std::memcpy(dst + got, front->GetPointer() + m_readOffset, n);
    got += static_cast<long>(n);
    m_readOffset += n;
    if (m_readOffset == front->GetSize()) {
      m_recvQueue.pop_front();
      m_readOffset = 0;
    }
  }
  m_unread -= static_cast<uint64_t>(got);
  // An empty queue still returns true, with got 0.
  return true;
}

bool CUDPLibStream::peek(char* dst, long size, long& got, long) {
  got = 0;
  std::lock_guard<std::mutex> g(m_lock);
  // Only the rest of the first message is copied, never past its boundary, and nothing is
  // consumed.
  if (m_recvQueue.empty()) return true;
  IBuffer* front = m_recvQueue.front().get();
  const size_t n = std::min(front->GetSize() - m_readOffset, static_cast<size_t>(size));
  std::memcpy(dst, front->GetPointer() + m_readOffset, n);
  got = static_cast<long>(n);
  return true;
}

// ---------------------------------------------------------------- sending

bool CUDPLibStream::write(const char* src, long size, long& sent, long) {
  sent = 0;
  bool no_ack = false;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // A nonzero done length means PopData has completed the write in flight. The pump's re-run
    // must pass the same pointer and size; anything else fails with EIO, and the recorded
    // completion is cleared either way.
    if (m_dwTransfBytes != 0) {
      // The completion of the write in flight, found by the re-run pump.
      const bool same = m_doneBuf == src && m_dwTransfBytes == static_cast<unsigned long>(size);
      m_dwTransfBytes = 0;
      m_doneBuf = nullptr;
      if (!same) {
        flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[udplibstream] %s: completion of another write", m_address.name);
        errno = EIO;
        return false;
      }
      sent = size;
      return true;
    }
    // A call made while a write is still in flight returns true with sent 0, so the pump waits for
    // PopData instead of sending twice.
    if (m_inFlight) return true;
    // Marked before the wrapper runs: an unacknowledged write completes
    // inside that call.
    m_inFlight = true;
    m_sendBuf = src;
    m_sendLen = static_cast<unsigned long>(size);
    m_currentBuf = CurrentWriteBuffer();
    // The current write item's mark, set by WriteNoAck, selects the unacknowledged send.
    no_ack = CurrentWriteMark() == kNoAckMark;
  }
  // The self reference is what the wrapper's operations take, and it keeps the stream alive for
  // the length of the call.
  CRefObj<CUDPLibStream> self(this);
  const bool ok = WithWrapper([&](IUDPLibSendWrapper* w) {
    return no_ack ? w->UDPLibSendNoAck(self, src, static_cast<unsigned>(size))
                  : w->UDPLibSend(self, src, static_cast<unsigned>(size));
  });
  // A refused or wrapperless send undoes the in-flight state so the next write starts afresh;
  // errno ENOTCONN tells the caller why.
  if (!ok) {
    std::lock_guard<std::mutex> g(m_lock);
    m_inFlight = false;
    m_sendBuf = nullptr;
    m_currentBuf = nullptr;
    m_sendHeld = nullptr;
    errno = ENOTCONN;
    return false;
  }
  return true;
}

bool CUDPLibStream::PopData(const void* buf) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Only the pointer of the write in flight completes it; a stale or foreign pointer returns
    // false and changes nothing.
    if (!m_inFlight || buf != m_sendBuf) return false;
    m_inFlight = false;
    // The pointer and length are kept for write to match against; for example, a 100-byte write
    // completes when write is called again with the same src and size 100.
    m_doneBuf = m_sendBuf;
    m_dwTransfBytes = m_sendLen;
    m_sendBuf = nullptr;
    m_currentBuf = nullptr;
  }
  // Inside the writer's own wrapper call this only asks the running pump
  // to go round once more.
  SendRout(true);
  return true;
}

void CUDPLibStream::AddRefSendBuf() {
  std::lock_guard<std::mutex> g(m_lock);
  // Held only while a write is in flight and its item buffer is known; the wrapper's Send calls
  // this before handing the bytes to the engine.
  if (m_inFlight && m_currentBuf) m_sendHeld = m_currentBuf;
}

void CUDPLibStream::ReleaseSendBuf(const void* buf) {
  CRefObj<IBuffer> drop;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_sendHeld) return;
    if (buf) {
      const char* start = m_sendHeld->GetPointer();
      const char* p = static_cast<const char*>(buf);
      // A pointer outside the held buffer's storage leaves the hold in place.
      if (p < start || p >= start + m_sendHeld->GetBufferSize()) return;
    }
    // Moved into a local so that the last reference is dropped when the function returns, after
    // m_lock is released.
    drop = std::move(m_sendHeld);
  }
}

int CUDPLibStream::WriteNoAck(const void* data, unsigned long len) {
  // The (null, 0) pair becomes an empty ordinary write with no time-out, not an unacknowledged
  // send.
  if (!data && len == 0) return Write(static_cast<IBuffer*>(nullptr), 0, kInfiniteMs);
  if (!data) return -1;
  IBuffer* raw = nullptr;
  if (!GetFreeBuffer(&raw, len)) return -1;
  CRefObj<IBuffer> buffer;
  buffer.Attach(raw);
  // The caller's bytes are copied, so they need not outlive this call.
  std::memcpy(buffer->GetPointer(), data, len);
  buffer->SetSize(len);
  return WriteNoAck(buffer.get(), len);
}

int CUDPLibStream::WriteNoAck(IBuffer* buf, unsigned long len) {
  // The item has no time-out and starts now, and kNoAckMark is what write reads back through
  // CurrentWriteMark.
  if (!IsConnect_impl()) return -1;
  CItem item;
  item.remaining = static_cast<uint32_t>(len);
  item.timeout = kInfiniteMs;
  item.start = static_cast<uint32_t>(gettickcount());
  item.mark = kNoAckMark;
  item.buffer = buf;
  return QueueWriteItem(std::move(item));
}

// ---------------------------------------------------------------- state

bool CUDPLibStream::LastRecvState(unsigned long& received, unsigned long& total) {
  // A closed stream answers false without calling the wrapper.
  if (IsClosed_impl()) return false;
  CRefObj<CUDPLibStream> self(this);
  return WithWrapper([&](IUDPLibSendWrapper* w) { return w->LastRecvState(self, received, total); });
}

bool CUDPLibStream::GetTotalTraffic(unsigned long long& received, unsigned long long& sent) {
  if (IsClosed_impl()) return false;
  CRefObj<CUDPLibStream> self(this);
  return WithWrapper([&](IUDPLibSendWrapper* w) { return w->GetTotalTraffic(self, received, sent); });
}

bool CUDPLibStream::Disconnect_impl(int how) {
  // Stops when CBaseStream's close returns false, so neither the engine's disconnect nor
  // client_disconnect follows.
  if (!CBaseStream::Disconnect_impl(how)) return false;
  // Only a connection that was once up has an engine side to close.
  if (HadConnected_impl()) {
    CRefObj<CUDPLibStream> self(this);
    WithWrapper([&](IUDPLibSendWrapper* w) {
      w->UDPLibDisconnect(self);
      return true;
    });
  }
  NotifyHandler(IBaseStream::client_disconnect, nullptr, 0);
  return true;
}

// ---------------------------------------------------------------- notifications

bool CUDPLibStream::read_done(IBuffer* buffer, unsigned long total) {
  // The completions always report true; the step notifications below pass the handler's answer
  // back.
  NotifyHandler(IBaseStream::read_completed, buffer, total);
  return true;
}

bool CUDPLibStream::write_done(IBuffer* buffer, unsigned long total) {
  NotifyHandler(IBaseStream::write_completed, buffer, total);
  return true;
}

bool CUDPLibStream::read_step(IBuffer* buffer, unsigned long n) {
  return NotifyHandler(IBaseStream::read_tranf, buffer, n);
}

bool CUDPLibStream::peek_done(IBuffer* buffer, unsigned long n) {
  return NotifyHandler(IBaseStream::peek_tranf, buffer, n);
}

bool CUDPLibStream::write_step(IBuffer* buffer, unsigned long n) {
  return NotifyHandler(IBaseStream::write_tranf, buffer, n);
}
