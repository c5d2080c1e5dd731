#include "core/tls/ssl_stream.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

#include "core/base/file_log.h"
#include "core/base/immortal.h"
#include "core/base/tick.h"
#include "core/buffer/mem_buffer.h"
#include "core/tls/tls_trust.h"

namespace {

bool WantMore(int r) { return r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE; }

bool TakeFlag(std::atomic<int>& flag) {
  int expected = 0;
  return flag.compare_exchange_strong(expected, 1);
}

}  // namespace

namespace {

// Never destroyed: TLS streams of threads still running while the process
// ends take their buffers from it.
quorv::Immortal<CRefObj<IMemAlloctor>> g_tlsAllocator(new CMemAlloctorEx<CMemBuffer>());

}  // namespace

CRefObj<IMemAlloctor>& CSSLStream::s_bufAlloc = g_tlsAllocator.value;

CSSLStream::CSSLStream(IBaseStream& inner) : CStreamInterfaceProxy(&inner), m_alloc(s_bufAlloc) {}

CSSLStream::~CSSLStream() = default;

void CSSLStream::SetHostName(const std::string& host) {
  std::lock_guard<StreamLock> lock(m_lock);
  m_hostName = host;
}

bool CSSLStream::IsConnect_impl() const {
  return m_handshakeDone.load() != 0 && !m_failed.load() && m_inner->IsConnect();
}

std::string CSSLStream::PeerHost() const {
  std::string peer = m_inner->GetPeerName();
  size_t colon = peer.rfind(':');
  return colon == std::string::npos ? peer : peer.substr(0, colon);
}

// ---- the lock and the notifications due under it ---------------------------

void CSSLStream::StreamLock::lock() {
  m_mutex.Lock();
  if (m_depth++ == 0) m_holder.store(std::this_thread::get_id());
}

bool CSSLStream::StreamLock::try_lock() {
  if (!m_mutex.TryLock()) return false;
  if (m_depth++ == 0) m_holder.store(std::this_thread::get_id());
  return true;
}

void CSSLStream::StreamLock::unlock() {
  const bool outermost = --m_depth == 0;
  if (outermost) m_holder.store(std::thread::id());
  m_mutex.Unlock();
  if (outermost) {
    m_owner.DeliverDue();
    m_owner.PumpWaitingWrites();
  }
}

void CSSLStream::Notify(NotifyType code, IBuffer* buffer, unsigned long count) {
  if (m_lock.HeldHere()) {
    m_due.push_back(DueNotice{code, CRefObj<IBuffer>(buffer), count});
    return;
  }
  IBaseStream::IBaseHandler* handler = CHandlerImpl::Handler_impl();
  if (!handler) return;
  // A handler that drops its last reference must not free the chain mid-call.
  CRefObj<IBaseStream> hold(static_cast<IBaseStream*>(this));
  handler->Handle(static_cast<IBaseStream*>(this), code, buffer, count);
}

void CSSLStream::DeliverDue() {
  for (;;) {
    DueNotice due;
    {
      // The bare mutex: taking m_lock here would come back to this loop.
      std::lock_guard<CMutexLock> lock(m_lock.Mutex());
      if (m_due.empty()) return;
      due = std::move(m_due.front());
      m_due.pop_front();
    }
    Notify(due.code, due.buffer, due.count);
  }
}

// ---- engine transfer: in-memory queues only ------------------------------

int CSSLStream::BioRecv(void* context, unsigned char* data, size_t length) {
  CSSLStream* self = static_cast<CSSLStream*>(context);
  if (self->m_cipherIn.empty()) return MBEDTLS_ERR_SSL_WANT_READ;
  size_t got = 0;
  while (got < length && !self->m_cipherIn.empty()) {
    TASK_ITEM& chunk = self->m_cipherIn.front();
    size_t n = std::min<size_t>(length - got, chunk.left);
    const char* from = chunk.pBuf->GetPointer() + chunk.pBuf->GetSize() - chunk.left;
    std::memcpy(data + got, from, n);
    got += n;
    chunk.left -= n;
    if (chunk.left == 0) self->m_cipherIn.pop_front();
  }
  return static_cast<int>(got);
}

int CSSLStream::BioSend(void* context, const unsigned char* data, size_t length) {
  CSSLStream* self = static_cast<CSSLStream*>(context);
  if (length == 0 || length > 0x7FFFFFFFu) return MBEDTLS_ERR_NET_SEND_FAILED;
  TASK_ITEM chunk;
  chunk.pBuf = cpy2buf(self->m_alloc, data, static_cast<unsigned long>(length));
  if (!chunk.pBuf) return MBEDTLS_ERR_NET_SEND_FAILED;
  chunk.size = chunk.left = static_cast<unsigned long>(length);
  self->m_cipherOut.push_back(std::move(chunk));
  return static_cast<int>(length);
}

// Hands the queued ciphertext to the inner stream in order, under the lock
// (the handshake's flights). Nothing when another hand-over is under way:
// that one takes these chunks too, behind its own.
void CSSLStream::FlushLocked() {
  if (m_flushing) return;
  m_flushing = true;
  while (!m_cipherOut.empty()) {
    TASK_ITEM chunk = std::move(m_cipherOut.front());
    m_cipherOut.pop_front();
    m_inner->Write(chunk.pBuf, chunk.size, kInfiniteMs);
  }
  m_flushing = false;
}

// Hands the queued ciphertext to the inner stream in order, with the lock
// released around the inner writes (a socket stream sends at once), so
// that the other direction can use the engine meanwhile. One thread hands
// over at a time: chunks queued while it writes are taken by it, in order,
// before it stops; a thread that finds a hand-over under way (here or up
// its own stack, when the inner stream calls back) leaves its chunks to it.
void CSSLStream::Flush() {
  std::unique_lock<StreamLock> lock(m_lock);
  if (m_flushing || m_cipherOut.empty()) return;
  m_flushing = true;
  std::deque<TASK_ITEM> out;
  while (!m_cipherOut.empty()) {
    out.swap(m_cipherOut);
    lock.unlock();
    for (TASK_ITEM& chunk : out) m_inner->Write(chunk.pBuf, chunk.size, kInfiniteMs);
    out.clear();
    lock.lock();
  }
  m_flushing = false;
}

// ---- failure ---------------------------------------------------------------

// Under the lock: the connection is over. The stream answers unconnected at
// once; the inner stream is disconnected once the lock is released.
void CSSLStream::Fail(const char* what, int code) {
  if (m_failed.exchange(true)) return;
  std::string host = m_hostName.empty() ? PeerHost() : m_hostName;
  std::string why = m_ctx ? TlsVerifyFailure(m_ctx->Engine()) : std::string();
  if (!why.empty()) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[sslstream] certificate of %s refused: %s", host.c_str(),
                                why.c_str());
  }
  flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[sslstream] %s with %s failed: %s(%d)", what, host.c_str(),
                              SslErrorText(code).c_str(), code);
  m_disconnectDue.store(true);
}

void CSSLStream::DisconnectIfFailed() {
  if (!m_disconnectDue.exchange(false)) return;
  // An alert the engine queued still goes out first (unless another thread
  // is handing ciphertext over right now: then it may follow the close).
  Flush();
  m_inner->Disconnect(0);
}

// ---- handshake -------------------------------------------------------------

void CSSLStream::StartTls() {
  m_innerReading.store(0);
  m_engineBusy.store(0);
  bool made = true;
  {
    std::lock_guard<StreamLock> lock(m_lock);
    if (!m_ctx) {
      bool server = m_inner->GetStreamType() == IBaseStream::accepted;
      CSSLctx* ctx = nullptr;
      made = CSSLctx::Create(&ctx, server, nullptr, nullptr, kSslProtocolAny, nullptr);
      if (made) {
        m_ctx.Attach(ctx);
        if (!server) {
          std::string host = m_hostName.empty() ? PeerHost() : m_hostName;
          int r = m_ctx->SetPeerName(host);
          if (r != 0) {
            flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[sslstream] no usable host name \"%s\" to verify: %s(%d)",
                                        host.c_str(), SslErrorText(r).c_str(), r);
            m_ctx = nullptr;
            made = false;
          }
        }
        if (made) mbedtls_ssl_set_bio(m_ctx->Engine(), this, BioSend, BioRecv, nullptr);
      }
    }
  }
  if (!made) {
    std::puts("InitSSL failed\r");
    m_inner->Disconnect(0);
    return;
  }
  CheckOK();
  PumpWrites();
  TryRead();
}

void CSSLStream::CheckOK() {
  std::lock_guard<StreamLock> lock(m_lock);
  if (m_handshakeDone.load() || m_failed.load() || !m_ctx) return;
  if (!TakeFlag(m_engineBusy)) return;
  mbedtls_ssl_context* ssl = m_ctx->Engine();
  int r = 0;
  while (ssl->state != MBEDTLS_SSL_HANDSHAKE_OVER) {
    r = mbedtls_ssl_handshake_step(ssl);
    FlushLocked();
    if (r != 0) break;
  }
  m_engineBusy.store(0);
  if (ssl->state == MBEDTLS_SSL_HANDSHAKE_OVER) {
    if (TakeFlag(m_handshakeDone)) {
      flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "[sslstream] connected to %s with %s, %s", m_inner->GetPeerName(),
                                  mbedtls_ssl_get_version(ssl), mbedtls_ssl_get_ciphersuite(ssl));
      Notify(client_connect, nullptr, 0);
    }
  } else if (!WantMore(r)) {
    Fail("handshake", r);
  }
}

// ---- reading ---------------------------------------------------------------

void CSSLStream::TryRead() {
  {
    std::lock_guard<StreamLock> lock(m_lock);
    if (m_failed.load()) return;
    if (m_reads.empty() && IsConnect_impl()) return;
  }
  if (!TakeFlag(m_innerReading)) return;
  if (m_inner->Read(nullptr, kInnerReadSize, kInfiniteMs) < 0) m_innerReading.store(0);
}

void CSSLStream::CheckReceive() {
  for (;;) {
    std::unique_lock<StreamLock> lock(m_lock);
    if (!m_handshakeDone.load() || m_failed.load() || !m_inner->IsConnect() || m_reads.empty()) return;
    mbedtls_ssl_context* ssl = m_ctx->Engine();
    TASK_ITEM& item = m_reads.front();
    IBuffer* buf = item.pBuf;
    unsigned char* to = reinterpret_cast<unsigned char*>(buf->GetPointer() + buf->GetSize());
    unsigned long n = 0;
    if (!m_peeked.empty()) {
      // Bytes a peek already decrypted come first, for reads and peeks alike.
      TASK_ITEM& chunk = m_peeked.front();
      n = std::min(item.left, chunk.left);
      std::memcpy(to, chunk.pBuf->GetPointer() + chunk.pBuf->GetSize() - chunk.left, n);
      if (item.kind == kRead) {
        chunk.left -= n;
        if (chunk.left == 0) m_peeked.pop_front();
      }
    } else {
      int r = mbedtls_ssl_read(ssl, to, item.left);
      if (r > 0) {
        n = static_cast<unsigned long>(r);
        if (item.kind != kRead) {
          TASK_ITEM chunk;
          chunk.pBuf = cpy2buf(m_alloc, to, n);
          chunk.size = chunk.left = n;
          if (!chunk.pBuf) {
            Fail("keeping peeked bytes", MBEDTLS_ERR_SSL_ALLOC_FAILED);
            lock.unlock();
            DisconnectIfFailed();
            return;
          }
          m_peeked.push_back(std::move(chunk));
        }
      } else if (r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
        flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "[sslstream] %s closed the TLS session", m_inner->GetPeerName());
        m_failed.store(true);
        m_disconnectDue.store(true);
      } else if (r < 0 && !WantMore(r)) {
        Fail("read", r);
      }
    }
    if (n == 0) {
      lock.unlock();
      DisconnectIfFailed();
      return;
    }
    buf->SetSize(buf->GetSize() + n);
    CRefObj<IBuffer> hold(buf);
    if (item.kind != kRead) {
      m_reads.pop_front();
      Notify(peek_tranf, hold, n);  // delivered as the lock is released
      return;
    }
    item.left -= n;
    bool done = item.left == 0;
    unsigned long size = item.size;
    if (done) m_reads.pop_front();
    lock.unlock();
    Notify(read_tranf, hold, n);
    if (done) Notify(read_completed, hold, size);
  }
}

// ---- writing ---------------------------------------------------------------

// Encrypts at most one record's worth of the current write; the next part
// follows the inner stream's next write_completed, the next incoming
// ciphertext or the next user write.
void CSSLStream::TryWrite() {
  EncryptNext();
  Flush();
}

void CSSLStream::EncryptNext() {
  std::lock_guard<StreamLock> lock(m_lock);
  if (!IsConnect_impl()) return;
  if (!m_current.pBuf) {
    TASK_ITEM next;
    {
      std::lock_guard<std::mutex> writes(m_writesLock);
      if (m_writes.empty()) return;
      next = std::move(m_writes.front());
      m_writes.pop_front();
    }
    if (!next.pBuf) {
      // A close marker: queued behind the ciphertext not yet handed over, so
      // every earlier byte reaches the peer first.
      m_cipherOut.push_back(std::move(next));
      return;
    }
    m_current = std::move(next);
  }
  if (!m_current.pBuf || m_current.left == 0) return;
  const unsigned char* from =
      reinterpret_cast<const unsigned char*>(m_current.pBuf->GetPointer()) + (m_current.size - m_current.left);
  int r = mbedtls_ssl_write(m_ctx->Engine(), from, m_current.left);
  if (r > 0) {
    m_current.left -= static_cast<unsigned long>(r);
  } else if (WantMore(r)) {
    std::printf("ssl_write failed %d/%lu\n", r, m_current.left);
  } else {
    Fail("write", r);
  }
}

// Reports the current write once all its bytes are encrypted; true when it did.
bool CSSLStream::CheckSend() {
  std::unique_lock<StreamLock> lock(m_lock);
  if (!m_current.pBuf || m_current.left != 0 || !IsConnect_impl()) return false;
  CRefObj<IBuffer> buf = std::move(m_current.pBuf);
  unsigned long size = m_current.size;
  m_current = TASK_ITEM();
  lock.unlock();
  Notify(write_tranf, buf, size);
  Notify(write_completed, buf, size);
  return true;
}

// Tries to write; a write that finished is reported and the next one started.
void CSSLStream::PumpWrites() {
  do {
    TryWrite();
  } while (CheckSend());
}

// ---- requests --------------------------------------------------------------

int CSSLStream::Read_impl(IBuffer* buffer, unsigned long size, unsigned long ms) {
  return QueueRead(buffer, size, ms, kRead);
}

int CSSLStream::Peek_impl(IBuffer* buffer, unsigned long size, unsigned long ms) {
  return QueueRead(buffer, size, ms, 0);
}

int CSSLStream::QueueRead(IBuffer* buffer, unsigned long size, unsigned long ms, int kind) {
  if (!IsConnect_impl()) return -1;
  if (size == 0) return 0;
  TASK_ITEM item;
  item.pBuf = buffer ? CRefObj<IBuffer>(buffer) : m_alloc->GetFreeBuffer(size);
  if (!item.pBuf) return 0;
  item.size = item.left = size;
  item.timeout = ms;
  item.kind = kind;
  assert(item.pBuf->GetFreeSize() >= item.left && "Item.pBuf->GetFreeSize() >= Item.left");
  if (kind == kRead) CheckReceive();  // reads already queued go first
  {
    std::lock_guard<StreamLock> lock(m_lock);
    m_reads.push_back(std::move(item));
  }
  CheckReceive();
  TryRead();
  DisconnectIfFailed();
  return 1;
}

int CSSLStream::Write_impl(IBuffer* buffer, unsigned long size, unsigned long ms) {
  _WRITE_BUF one{buffer, static_cast<uint32_t>(size)};
  return Write_impl(&one, 1, ms);
}

int CSSLStream::Write_impl(_WRITE_BUF* items, unsigned long count, unsigned long ms) {
  if (!IsConnect_impl()) return -1;
  {
    std::lock_guard<std::mutex> writes(m_writesLock);
    for (unsigned long i = 0; i < count; ++i) {
      TASK_ITEM item;
      item.pBuf = items[i].buffer;
      item.size = item.left = items[i].size;
      item.timeout = ms;
      m_writes.push_back(std::move(item));
    }
  }
  // The writer does not wait for the lock: a thread that holds it (the
  // reactor decrypting, say) encrypts these as it lets go; when none does,
  // taking and letting go of it here does the same on this thread.
  m_writesWaiting.store(true);
  if (m_lock.try_lock()) m_lock.unlock();
  DisconnectIfFailed();
  return 1;
}

void CSSLStream::PumpWaitingWrites() {
  while (m_writesWaiting.load()) {
    bool idle = false;
    // One thread pumps; it looks at the flag again before it stops.
    if (!m_pumping.compare_exchange_strong(idle, true)) return;
    while (m_writesWaiting.exchange(false)) {
      CheckSend();
      PumpWrites();
    }
    m_pumping.store(false);
  }
}

// ---- notifications of the inner stream -------------------------------------

bool CSSLStream::Handle(IBaseStream*, NotifyType code, IBuffer* buffer, unsigned long count) {
  switch (code) {
    case client_connect:
      StartTls();
      break;
    case client_disconnect:
      Notify(client_disconnect, buffer, count);
      break;
    case read_tranf:
      if (buffer && count > 0 && count <= buffer->GetSize()) {
        TASK_ITEM chunk;
        chunk.pBuf = cpy2buf(m_alloc, buffer->GetPointer() + buffer->GetSize() - count, count);
        chunk.size = chunk.left = count;
        std::lock_guard<StreamLock> lock(m_lock);
        if (chunk.pBuf) {
          m_cipherIn.push_back(std::move(chunk));
        } else {
          Fail("keeping received bytes", MBEDTLS_ERR_SSL_ALLOC_FAILED);
        }
      }
      CheckOK();
      PumpWrites();
      CheckReceive();
      break;
    case read_completed:
      m_innerReading.store(0);
      TryRead();
      break;
    case write_tranf:
      CheckOK();
      TryRead();
      CheckSend();
      break;
    case write_completed:
      PumpWrites();
      break;
    default:
      break;
  }
  DisconnectIfFailed();
  return true;
}
