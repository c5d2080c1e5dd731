#include "core/stream/base_stream.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/base/file_log.h"
#include "core/base/immortal.h"
#include "core/base/tick.h"
#include "core/buffer/mem_buffer.h"

namespace {

uint32_t Now32() { return static_cast<uint32_t>(gettickcount()); }

// 0xFFFFFFFF or more (all bits set of a 64-bit unsigned long too) means none.
uint32_t ToTimeout(unsigned long ms) { return ms >= kInfiniteMs ? kInfiniteMs : static_cast<uint32_t>(ms); }

uint64_t PackWatch(uint32_t start, uint32_t timeout) { return (static_cast<uint64_t>(start) << 32) | timeout; }

// Milliseconds left of `timeout` counted from `start`, wrap-safe on 32-bit
// ticks; false when the time is up (no time left at all).
bool TimeLeft(uint32_t start, uint32_t timeout, uint32_t now, uint32_t& left) {
  uint32_t elapsed = now - start;
  if (elapsed >= timeout) {
    left = 0;
    return false;
  }
  left = timeout - elapsed;
  return true;
}

}  // namespace

namespace {

// Never destroyed: streams of threads still running while the process ends
// take their buffers from it.
quorv::Immortal<CRefObj<IMemAlloctor>> g_streamAllocator(new CMemAlloctorEx<CMemBuffer>());

}  // namespace

CRefObj<IMemAlloctor>& CBaseStream::s_bufAlloc = g_streamAllocator.value;

CBaseStream::CBaseStream(IBaseStream::StreamType type, bool connected)
    : m_pThreadSafty(static_cast<IThreadSaftyImpl*>(this)),
      m_connectStart(Now32()),
      m_pAlloc(s_bufAlloc),
      m_bConnected(connected),
      m_type(type) {}

CBaseStream::~CBaseStream() {
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_recv.queue.clear();
    m_send.queue.clear();
    m_recv.current = CItem();
    m_send.current = CItem();
  }
  m_pAlloc = nullptr;
  // Last: the attached decorators go with the stream.
  IPropertyList_Impl::DeleteAll();
}

bool CBaseStream::ChangeThreadSaftyImpl(IThreadSafty* token) {
  if (!token) return false;
  m_pThreadSafty.store(token);
  return true;
}

uint32_t CBaseStream::RequestTimeout(unsigned long ms) const {
  uint32_t io = m_ioTimeout.load();
  return io != kInfiniteMs ? io : ToTimeout(ms);
}

bool CBaseStream::GetFreeBuffer(IBuffer** out, unsigned long size) {
  if (!out) return false;
  *out = nullptr;
  if (!m_pAlloc) return false;
  return m_pAlloc->GetFreeBuffer(out, size);
}

void CBaseStream::SetAllocator(IMemAlloctor* allocator) { m_pAlloc = allocator; }

void CBaseStream::SetConnectTimeout(unsigned long connect_ms, unsigned long, unsigned long io_ms) {
  m_connectStart.store(Now32());
  m_connectTimeout.store(ToTimeout(connect_ms));
  m_ioTimeout.store(ToTimeout(io_ms));
}

void CBaseStream::SetConnected(bool connected) { m_bConnected.store(connected); }

void CBaseStream::ReopenStream(bool connected) {
  m_bConnected.store(connected);
  m_bClosed.store(false);
}

int CBaseStream::Read_impl(IBuffer* buffer, unsigned long size, unsigned long ms) {
  return QueueReceive(buffer, size, ms, false);
}

int CBaseStream::Peek_impl(IBuffer* buffer, unsigned long size, unsigned long ms) {
  return QueueReceive(buffer, size, ms, true);
}

int CBaseStream::QueueReceive(IBuffer* buffer, unsigned long size, unsigned long ms, bool peek) {
  if (!IsConnect_impl()) return -1;
  if (size == 0) return 0;
  CItem item;
  item.remaining = static_cast<uint32_t>(size);
  item.timeout = RequestTimeout(ms);
  item.start = Now32();
  item.peek = peek;
  if (buffer) {
    item.buffer = buffer;
  } else {
    IBuffer* fresh = nullptr;
    if (!GetFreeBuffer(&fresh, size)) return 0;
    item.buffer.Attach(fresh);
  }
  assert(item.buffer->GetFreeSize() >= size && "item.m_pBuf->GetFreeSize() >= size");
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_recv.queue.push_back(std::move(item));
  }
  return RecvRout(false);
}

int CBaseStream::Write_impl(IBuffer* buffer, unsigned long size, unsigned long ms) {
  assert((!buffer || buffer->GetSize() >= size) && "pBuf->GetSize() >= size");
  if (!IsConnect_impl()) return -1;
  CItem item;
  item.remaining = static_cast<uint32_t>(size);
  item.timeout = RequestTimeout(ms);
  item.start = Now32();
  item.buffer = buffer;
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_send.queue.push_back(std::move(item));
  }
  return SendRout(false);
}

int CBaseStream::Write_impl(_WRITE_BUF* items, unsigned long count, unsigned long ms) {
  if (!IsConnect_impl()) return -1;
  uint32_t timeout = RequestTimeout(ms);
  uint32_t start = Now32();
  {
    // One hold of the lock: no other writer's item falls between them.
    std::lock_guard<std::mutex> lock(m_queueLock);
    for (unsigned long i = 0; i < count; ++i) {
      assert((!items[i].buffer || items[i].buffer->GetSize() >= items[i].size) && "pBuf->GetSize() >= size");
      CItem item;
      item.remaining = items[i].size;
      item.timeout = timeout;
      item.start = start;
      item.buffer = items[i].buffer;
      m_send.queue.push_back(std::move(item));
    }
  }
  return SendRout(false);
}

int CBaseStream::QueueWriteItem(CItem item) {
  if (!IsConnect_impl()) return -1;
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_send.queue.push_back(std::move(item));
  }
  return SendRout(false);
}

int CBaseStream::Write(const void* data, unsigned long len, unsigned long ms) {
  if (!data && len == 0) return Write_impl(static_cast<IBuffer*>(nullptr), 0, kInfiniteMs);
  if (!data) return -1;
  assert(m_pAlloc && "m_pAlloc");
  IBuffer* raw = nullptr;
  if (!GetFreeBuffer(&raw, len)) return -1;
  CRefObj<IBuffer> buffer;
  buffer.Attach(raw);
  if (buffer->GetBufferSize() < len) return -1;
  std::memcpy(buffer->GetPointer(), data, len);
  buffer->SetSize(len);
  return Write_impl(buffer.get(), len, ms);
}

bool CBaseStream::Disconnect_impl(int) {
  // The exchange makes exactly one caller the one that closed the stream.
  return !m_bClosed.exchange(true);
}

bool CBaseStream::timeout(unsigned long now) { return timeleft(now) == 0; }

unsigned long CBaseStream::timeleft(unsigned long now) {
  uint32_t now32 = static_cast<uint32_t>(now);
  uint32_t start, limit;
  const char* text;
  if (m_bConnected.load()) {
    uint64_t w = m_recv.watch.load();
    text = "[basestream] read data timeout, %lu";
    if (static_cast<uint32_t>(w) == kInfiniteMs) {
      w = m_send.watch.load();
      text = "[basestream] write data timeout, %lu";
    }
    if (static_cast<uint32_t>(w) == kInfiniteMs) return kInfiniteMs;
    start = static_cast<uint32_t>(w >> 32);
    limit = static_cast<uint32_t>(w);
  } else {
    limit = m_connectTimeout.load();
    if (limit == kInfiniteMs) return kInfiniteMs;
    start = m_connectStart.load();
    text = "[basestream] connect server timeout, %lu";
  }
  uint32_t left;
  if (TimeLeft(start, limit, now32, left)) return left;
  flogger::s_logger.write_log(LOG_LEVEL_ERROR, text, static_cast<unsigned long>(limit));
  return 0;
}

bool CBaseStream::NotifyHandler(NotifyType code, IBuffer* buffer, unsigned long count) {
  IBaseHandler* handler = Handler();
  if (!handler) return true;
  CRefObj<CBaseStream> hold(this);
  return handler->Handle(static_cast<IBaseStream*>(this), code, buffer, count);
}

int CBaseStream::RecvRout(bool ready) { return Rout(m_recv, true, ready); }

int CBaseStream::SendRout(bool ready) { return Rout(m_send, false, ready); }

int CBaseStream::Rout(Direction& d, bool recv, bool ready) {
  if (!IsConnect_impl()) return -1;
  // A handler may drop the last reference from inside a notification; the
  // stream (and with it its decorators) stays alive until the loop is left.
  CRefObj<CBaseStream> hold(this);
  long total = 0;
  bool waited = false;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(m_queueLock);
      if (d.busy.exchange(1) == 1) {
        // Another thread runs the loop; it looks at the re-run word before
        // it stops, so a readiness report is not lost.
        if (ready) d.rerun.store(1);
        return static_cast<int>(total);
      }
      if (waited && d.rerun.load() == 0) {
        d.busy.store(0);
        return static_cast<int>(total);
      }
    }
    PassEnd end = Pass(d, recv, total, waited);
    if (end != PassEnd::kStopped) d.busy.store(0);
    if (end != PassEnd::kNext) return static_cast<int>(total);
  }
}

CBaseStream::PassEnd CBaseStream::Pass(Direction& d, bool recv, long& total, bool& waited) {
  if (!IsConnect_impl()) return PassEnd::kStop;
  CItem& item = d.current;
  if (item.remaining == 0) {
    std::lock_guard<std::mutex> lock(m_queueLock);
    if (d.queue.empty()) {
      // Released under the lock, so a request queued right now either is
      // seen here or finds the loop free.
      item = CItem();
      d.busy.store(0);
      return PassEnd::kStopped;
    }
    item = std::move(d.queue.front());
    d.queue.pop_front();
    d.watch.store(item.remaining > 0 ? PackWatch(item.start, item.timeout) : PackWatch(0, kInfiniteMs));
  }

  if (!item.buffer) {
    // The close marker: every earlier write item has been sent.
    d.watch.store(PackWatch(0, kInfiniteMs));
    Disconnect(0);
    return PassEnd::kStop;
  }

  while (item.remaining > 0) {
    long ms = static_cast<long>(kInfiniteMs);
    if (item.timeout != kInfiniteMs) {
      uint32_t now = Now32();
      uint32_t elapsed = now - item.start;
      if (elapsed > item.timeout) {
        Disconnect(0);
        return PassEnd::kStop;
      }
      ms = static_cast<long>(item.timeout - elapsed);
    }
    IBuffer* buffer = item.buffer.get();
    long n = 0;
    bool ok;
    errno = 0;
    if (recv) {
      if (buffer->GetFreeSize() < item.remaining) {
        Disconnect(0);
        return PassEnd::kStop;
      }
      char* dst = buffer->GetPointer() + buffer->GetSize();
      ok = item.peek ? peek(dst, item.remaining, n, ms) : read(dst, item.remaining, n, ms);
    } else {
      ok = write(buffer->GetPointer() + item.offset, item.remaining, n, ms);
    }
    if (!ok) {
      Disconnect(errno);
      return PassEnd::kStop;
    }
    if (n <= 0) {
      std::lock_guard<std::mutex> lock(m_queueLock);
      if (d.rerun.load() == 1) {
        d.rerun.store(0);
        continue;
      }
      waited = true;
      return PassEnd::kNext;
    }
    if (static_cast<unsigned long>(n) > item.remaining) n = item.remaining;
    // Progress: the loop goes on until it meets would-block again (which
    // arranges the next readiness report) or runs out of items.
    waited = false;
    item.remaining -= static_cast<uint32_t>(n);
    item.done += static_cast<uint32_t>(n);
    total += n;
    if (recv) {
      buffer->SetSize(buffer->GetSize() + n);
      if (item.peek) {
        item.remaining = 0;
      } else {
        read_step(buffer, static_cast<unsigned long>(n));
      }
    } else {
      item.offset += static_cast<uint32_t>(n);
      write_step(buffer, static_cast<unsigned long>(n));
    }
    if (!IsConnect_impl()) return PassEnd::kStop;
  }

  // Complete. A write item of 0 bytes (outside the callers' contract)
  // completes here at once, so it never stalls the items behind it.
  item.completed = true;
  d.watch.store(PackWatch(0, kInfiniteMs));
  CRefObj<IBuffer> buffer = std::move(item.buffer);
  unsigned long done = item.done;
  bool peeked = item.peek;
  item = CItem();
  if (!recv) {
    write_done(buffer.get(), done);
  } else if (peeked) {
    peek_done(buffer.get(), done);
  } else {
    read_done(buffer.get(), done);
  }
  return PassEnd::kNext;
}
