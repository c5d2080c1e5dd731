// CSSLStream: the TLS decorator of the asynchronous streams. It runs TLS over
// any inner IBaseStream and offers the decrypted bytes as a stream of its own.
// The engine never touches a socket: ciphertext moves between the engine and
// the inner stream through in-memory queues, and all waiting is done by the
// inner stream. Over a connecting stream it is the TLS client and verifies
// the server (core/tls_trust.h): the chain against the trusted CAs and the
// name against SetHostName's host, or else the host of the inner stream's
// peer name (a proxy connector answers its destination there).
// Built with StreamDecorator<CSSLStream>(inner), which makes it the inner
// stream's handler; its own handler (the protocol above) is notified with the
// TLS stream as the stream.
// Threading: requests come from any thread; the inner stream's notifications
// come on the reactor's work thread or on the thread that called the inner
// stream. One recursive lock per stream guards the engine and the queues; the
// same thread takes it again when the inner stream calls back from inside a
// handshake flight. Ciphertext is handed to the inner stream with the lock
// released, one thread at a time and in the engine's order, so a send on the
// socket never holds up a decryption on another thread. A writer never waits
// for the lock: its write is queued, and the thread that holds the lock
// encrypts it as it lets go (the write's notifications then come on that
// thread). The handler is never notified under the lock: a notification due
// while this thread holds it waits in order until the thread's outermost hold
// ends. A handler with a lock of its own (the multiplexer) may then call the
// stream while holding it without the two locks ever being taken in the
// opposite order.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "core/base/mutex_lock.h"
#include "core/base/reference.h"
#include "core/buffer/mem_alloctor.h"
#include "core/stream/stream.h"
#include "core/stream/stream_interface_proxy.h"
#include "core/tls/ssl_ctx.h"

class CSSLStream : public CStreamInterfaceProxy,
                   public IBaseStream::IBaseHandler,
                   CHandlerImpl,
                   IBaseStream::IIOOperatorImpl,
                   IBaseStream::IStatusImpl {
 public:
  // Bytes asked of the inner stream per read while ciphertext is wanted:
  // one full TLS record's worth, so a record costs about one receive rather
  // than sixteen (the pieces are taken as they arrive; nothing waits for a
  // read to fill up).
  static constexpr unsigned long kInnerReadSize = 16384;

  // Buffers for requests made without one; shared by all TLS streams.
  static CRefObj<IMemAlloctor>& s_bufAlloc;

  explicit CSSLStream(IBaseStream& inner);
  ~CSSLStream() override;
  CSSLStream(const CSSLStream&) = delete;
  CSSLStream& operator=(const CSSLStream&) = delete;

  // The name the server's certificate must carry; call before the inner
  // stream connects. Without it the host part of the inner stream's peer
  // name is used (a dotted address for a socket stream).
  void SetHostName(const std::string& host);
  // Nothing: one TLS stream serves one connection.
  void ResetSslSession() {}

  // Parts the TLS stream keeps itself; user data, properties and the
  // ownership token stay the inner stream's.
  IBaseStream::IHandlerImpl* HandlerImpl() override { return this; }
  IBaseStream::IIOOperatorImpl* IOOperatorImpl() override { return this; }
  IBaseStream::IStatusImpl* StatusImpl() override { return this; }

  // Connected: the inner stream is connected and the handshake is over (and
  // no TLS error ended the connection).
  bool IsConnect_impl() const override;
  bool IsClosed_impl() const override { return m_inner->IsClosed(); }
  StreamType GetStreamType_impl() const override { return m_inner->GetStreamType(); }
  const char* GetStreamName_impl() const override { return m_inner->GetStreamName(); }
  const char* GetPeerName_impl() const override { return m_inner->GetPeerName(); }
  bool HadConnected_impl() const override { return m_handshakeDone.load() != 0; }

  // Requests: -1 when not connected; otherwise queued, answering 1 (0 when no
  // buffer can be had, or for a read or peek of 0 bytes). A read gives
  // read_tranf per piece and read_completed once `size` bytes arrived; a peek
  // gives one peek_tranf and leaves its bytes for the next read; a write gives
  // write_tranf and write_completed, both with its whole size, once all its
  // bytes are encrypted and handed to the inner stream. A null-buffer write
  // reaches the inner stream as a close marker behind every earlier byte.
  // `ms` is kept with the request; the inner stream enforces time-outs.
  int Write_impl(_WRITE_BUF* items, unsigned long count, unsigned long ms) override;
  int Read_impl(IBuffer* buffer, unsigned long size, unsigned long ms) override;
  int Peek_impl(IBuffer* buffer, unsigned long size, unsigned long ms) override;
  int Write_impl(IBuffer* buffer, unsigned long size, unsigned long ms) override;
  // Disconnects the inner stream; its client_disconnect comes back up.
  bool Disconnect_impl(int code) override { return m_inner->Disconnect(code); }

  // Notifications of the inner stream.
  using IBaseStream::IBaseHandler::Handle;
  bool Handle(IBaseStream* stream, NotifyType code, IBuffer* buffer, unsigned long count) override;

 private:
  // One request or one chunk of bytes.
  struct TASK_ITEM {
    CRefObj<IBuffer> pBuf;      // request: the buffer that receives or supplies the bytes
    unsigned long size = 0;     // request's total byte count
    unsigned long left = 0;     // bytes still to move; chunk: the last `left` bytes of its used part
    unsigned long timeout = 0;  // kept, not enforced here
    int kind = 0;               // 1 read; 0 peek, write or chunk
  };
  static constexpr int kRead = 1;

  int QueueRead(IBuffer* buffer, unsigned long size, unsigned long ms, int kind);
  void StartTls();
  void CheckOK();
  void TryRead();
  void CheckReceive();
  // Encrypts the next part of the current write (EncryptNext, under the
  // lock) and hands it over (Flush, with the lock released).
  void TryWrite();
  void EncryptNext();
  bool CheckSend();
  void PumpWrites();
  void Flush();
  void FlushLocked();
  // Encrypts and hands over the writes queued by threads that did not wait
  // for the lock; run by each thread as its outermost hold ends.
  void PumpWaitingWrites();
  void Fail(const char* what, int code);
  void DisconnectIfFailed();
  // Notifies the handler now, or once this thread's outermost hold of the
  // lock ends when it holds the lock.
  void Notify(NotifyType code, IBuffer* buffer, unsigned long count);
  // Notifies the handler of everything due; called with the lock not held.
  void DeliverDue();
  std::string PeerHost() const;

  static int BioSend(void* self, const unsigned char* data, size_t length);
  static int BioRecv(void* self, unsigned char* data, size_t length);

  std::atomic<int> m_innerReading{0};  // one read is outstanding on the inner stream
  std::atomic<int> m_handshakeDone{0};
  std::atomic<int> m_engineBusy{0};          // a handshake step is under way
  std::atomic<bool> m_failed{false};         // a TLS error ended the connection
  std::atomic<bool> m_disconnectDue{false};  // set with m_failed; cleared by the one disconnect

  // The stream's lock: recursive, and it knows which thread holds it, so that
  // notifications due under it are delivered when the outermost hold ends.
  class StreamLock {
   public:
    explicit StreamLock(CSSLStream& owner) : m_owner(owner) {}
    void lock();
    void unlock();
    bool try_lock();
    bool HeldHere() const { return m_holder.load() == std::this_thread::get_id(); }
    CMutexLock& Mutex() { return m_mutex; }

   private:
    CSSLStream& m_owner;
    CMutexLock m_mutex;
    std::atomic<std::thread::id> m_holder{};
    int m_depth = 0;  // holds by m_holder
  };

  // A notification waiting for the lock to be released.
  struct DueNotice {
    NotifyType code = client_connect;
    CRefObj<IBuffer> buffer;
    unsigned long count = 0;
  };

  StreamLock m_lock{*this};     // guards the fields below but m_writes and the atomics (see the file comment)
  std::deque<DueNotice> m_due;  // in the order they fell due
  CRefObj<IMemAlloctor> m_alloc;
  std::string m_hostName;
  std::mutex m_writesLock;            // guards m_writes only; taken last
  std::deque<TASK_ITEM> m_writes;     // pending writes, in submission order
  std::atomic<bool> m_writesWaiting{false};  // writes were queued after the last pump looked
  std::atomic<bool> m_pumping{false};        // a thread runs PumpWaitingWrites
  std::deque<TASK_ITEM> m_reads;      // pending reads and peeks, in submission order
  TASK_ITEM m_current;                // the write being encrypted; none while pBuf is null
  CRefObj<CSSLctx> m_ctx;             // made on the first client_connect
  std::deque<TASK_ITEM> m_cipherIn;   // received ciphertext
  std::deque<TASK_ITEM> m_cipherOut;  // ciphertext to send; a null buffer is a close marker
  bool m_flushing = false;            // a thread is handing ciphertext to the inner stream
  std::deque<TASK_ITEM> m_peeked;     // plaintext decrypted for a peek, not yet read
};
