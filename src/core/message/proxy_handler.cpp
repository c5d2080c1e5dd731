/*
 * Relays bytes between two paired streams, each with its own CProxyHandler that points at the
 * other. Bytes read from one stream are copied and written to the peer's stream. A stream is read
 * again only after the peer's write window (m_nWriteLeft) has drained to zero and a write has
 * completed, which bounds what is in flight. With an active rate, that next read waits for the
 * rest of the current period on a timer and asks for one chunk. An optional HTTP header is sent
 * before any relayed byte, and a disconnect on one side closes the other.
 */
#include "core/message/proxy_handler.h"

#include "core/base/file_log.h"
#include "core/base/task_bind.h"
#include "core/base/tick.h"
#include "core/buffer/mem_alloctor.h"

namespace {

// The throttled read of a rate-limited direction.
struct read_task {
  CRefObj<rate> limit;
  CRefObj<CProxyHandler> handler;
  void operator()() const {
    limit->Start();
    if (CRefObj<CProxyHandler> peer = handler->Peer()) peer->ReadNext(limit->Chunk(), false);
  }
};

}  // namespace

// rate

rate::rate(uint64_t bits_per_second, ITimer* timer) : m_timer(timer) {
  if (bits_per_second == 0) return;  // no limit
  // Example: 80000 bits/s gives 10000 bytes/s and 3 blocks of 4096, hence 4 steps, a 250 ms period
  // and 2500-byte chunks. More than 5 blocks always gives 8 steps.
  const uint64_t bytes_per_second = (bits_per_second + 7) / 8;
  const uint64_t blocks = (bytes_per_second + 4095) / 4096;
  const uint64_t steps = blocks > 5 ? 8 : blocks == 3 ? 4 : blocks;
  m_period = static_cast<uint32_t>(1000 / steps);
  m_chunk = (bytes_per_second + steps - 1) / steps;
  m_start = Now();
}

uint64_t rate::Now() { return gettickcount(); }

void rate::control(CProxyHandler* handler) {
  const uint64_t elapsed = Now() - m_start;
  // Waits only for the rest of the period since the last Start; once the period has passed, the
  // read is scheduled at once.
  const unsigned long wait = elapsed >= m_period ? 0 : static_cast<unsigned long>(m_period - elapsed);
  if (m_timer) m_timer->SetTimer(ITaskBind(read_task{this, handler}), wait, true);
}

// CProxyHandler

CProxyHandler::CProxyHandler(IBaseStream& stream) : m_stream(stream) {}

CProxyHandler::~CProxyHandler() = default;

void CProxyHandler::Peer(CProxyHandler* peer) {
  CRefObj<CProxyHandler> old;
  std::lock_guard<std::mutex> hold(m_lock);
  // The previous peer is released only after the lock, because `old` is destroyed after `hold`.
  old = m_peer;  // released after the lock
  m_peer = peer;
}

CRefObj<CProxyHandler> CProxyHandler::Peer() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_peer;
}

void CProxyHandler::HttpHeader(IBuffer* header) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_header = header;
}

void CProxyHandler::Rate(rate* limit) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_rate = limit;
}

CRefObj<rate> CProxyHandler::Rate() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_rate;
}

CRefObj<rate> CProxyHandler::ActiveRate() {
  CRefObj<rate> limit = Rate();
  return limit && !limit->Unlimited() ? limit : CRefObj<rate>();
}

bool CProxyHandler::Handle(IBaseStream*, IBaseStream::NotifyType type, IBuffer* buffer, unsigned long count) {
  switch (type) {
    case IBaseStream::client_connect:
      OnConnect();
      break;
    case IBaseStream::client_disconnect:
      OnDisconnect();
      break;
    case IBaseStream::read_tranf:
      if (buffer && count && count <= buffer->GetSize()) {
        // The piece just received is the last `count` bytes of the buffer.
        Send2Peer(buffer->GetPointer() + buffer->GetSize() - count, count, false);
      }
      break;
    case IBaseStream::write_completed:
      OnWriteCompleted();
      break;
    default:
      break;
  }
  return true;
}

void CProxyHandler::OnConnect() {
  // Whichever stream connects last starts both directions.
  CRefObj<CProxyHandler> peer = Peer();
  if (!peer || !m_stream.IsConnect() || !peer->m_stream.IsConnect()) return;
  peer->Begin();
  Begin();
}

void CProxyHandler::OnDisconnect() {
  CRefObj<CProxyHandler> peer;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    peer = m_peer;
    m_peer = nullptr;
  }
  if (peer) peer->DisconnectPeer();
}

void CProxyHandler::OnWriteCompleted() {
  // More is read from the peer's stream only when everything granted here has been written; the
  // window is then refilled by what that read may deliver.
  if (m_nWriteLeft != 0) return;
  CRefObj<CProxyHandler> peer = Peer();
  if (!peer) return;
  if (CRefObj<rate> limit = ActiveRate()) {
    m_nWriteLeft = limit->Chunk();
    limit->control(this);
  } else {
    m_nWriteLeft = quorv::kRelayWindow;
    peer->ReadNext(quorv::kRelayWindow, false);
  }
}

void CProxyHandler::Begin() {
  // Both handlers' OnConnect may call Begin; the exchange lets only the first call run.
  if (m_begun.exchange(true)) return;
  CRefObj<rate> limit = ActiveRate();
  if (limit) limit->Start();
  CRefObj<IBuffer> header;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    header = m_header;
    m_header = nullptr;
  }
  if (header && header->GetSize() > 0) {
    // This side's stream is read only after the peer has written these bytes
    // and asked for more.
    Send2Peer(header->GetPointer(), header->GetSize(), true);
    return;
  }
  ReadNext(limit ? limit->Chunk() : quorv::kRelayWindow, true);
}

bool CProxyHandler::Write(const void* data, unsigned long length) {
  uint64_t left = m_nWriteLeft.load();
  // Subtracts the write from the window, stopping at zero. `left` keeps the value from before.
  // Example: a window of 100 and a write of 150 leave 0 and log the overrun.
  while (!m_nWriteLeft.compare_exchange_weak(left, left >= length ? left - length : 0)) {
  }
  if (left < length) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[relay:%s] write of %lu beyond the window of %llu", m_name.c_str(),
                                length, static_cast<unsigned long long>(left));
  }
  CRefObj<IBuffer> copy = cpy2buf(data, length);
  if (!copy) {
    m_stream.Disconnect(0);
    return false;
  }
  m_stream.Write(copy.get(), length, kInfiniteMs);
  return true;
}

void CProxyHandler::Send2Peer(const void* data, unsigned long length, bool grant) {
  CRefObj<CProxyHandler> peer = Peer();
  if (!peer) return;
  // Granting sets the peer's window to exactly these bytes, so the write drains it to zero and its
  // completion starts the next read.
  if (grant) peer->m_nWriteLeft = length;
  peer->Write(data, length);
}

void CProxyHandler::ReadNext(unsigned long long n, bool grant) {
  CRefObj<CProxyHandler> peer = Peer();
  if (!peer) return;
  // The peer's window is set before the read, so whatever the read delivers fits within it.
  if (grant) peer->m_nWriteLeft = n;
  m_stream.Read(nullptr, static_cast<unsigned long>(n), kInfiniteMs);
}

bool CProxyHandler::DisconnectPeer() {
  // A stream that cannot queue the close (not connected yet) is closed at once.
  if (m_stream.Write(static_cast<IBuffer*>(nullptr), 0, kInfiniteMs) < 0) m_stream.Disconnect(0);
  return true;
}
