// CBaseStream: the abstract asynchronous stream. It keeps the request queues
// (reads and peeks share one, writes have theirs), runs one transfer loop per
// direction, tracks time-outs and closes the stream, on top of the primitive
// read/peek/write that a concrete stream supplies.
// Any thread may issue requests and Disconnect. At most one thread runs each
// direction's loop; a thread that finds it taken leaves at once. The queue
// lock is never held while bytes move or a notification runs, so a handler
// may issue requests from inside a notification (they are queued and taken
// by the running loop).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "core/base/reference.h"
#include "core/base/thread_safty.h"
#include "core/base/tick.h"
#include "core/buffer/mem_alloctor.h"
#include "core/stream/property_list.h"
#include "core/stream/stream.h"

// CReference comes first so that its `delete this` addresses the whole
// object (no pointer adjustment for the compiler to doubt).
class CBaseStream : public CReference,
                    public IBaseStream,
                    IPropertyList_Impl,
                    IBaseStream::IUserDataImpl,
                    IBaseStream::IHandlerImpl,
                    IBaseStream::IIOOperatorImpl,
                    IBaseStream::IStatusImpl,
                    IThreadSaftyImpl {
 public:
  // One queued read or peek request, or write item.
  struct CItem {
    uint32_t done = 0;               // bytes moved so far
    uint32_t remaining = 0;          // bytes still to move
    uint32_t offset = 0;             // write item: position of the next byte to send
    uint32_t timeout = kInfiniteMs;  // ms from `start`; all bits set: none
    uint32_t start = 0;              // low 32 bits of gettickcount when queued
    uint32_t mark = 0;               // 0 in items CBaseStream makes; a derived stream's own tag
    bool completed = false;
    bool peek = false;
    CRefObj<IBuffer> buffer;  // write item: null is a close marker
  };

  // The allocator every stream takes its buffers from unless told otherwise;
  // never destroyed.
  static CRefObj<IMemAlloctor>& s_bufAlloc;

  CBaseStream(IBaseStream::StreamType type, bool connected);
  ~CBaseStream() override;
  CBaseStream(const CBaseStream&) = delete;
  CBaseStream& operator=(const CBaseStream&) = delete;

  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }

  using IBaseStream::AddProperty;
  using IBaseStream::DeleteAll;
  using IBaseStream::DelProperty;
  using IBaseStream::Write;

  // Part accessors.
  IBaseStream::IUserDataImpl* UserDataImpl() override { return this; }
  IBaseStream::IHandlerImpl* HandlerImpl() override { return this; }
  IPropertyList* PropertyListImpl() override { return this; }
  IBaseStream::IIOOperatorImpl* IOOperatorImpl() override { return this; }
  IBaseStream::IStatusImpl* StatusImpl() override { return this; }
  IThreadSafty* ThreadSaftyImpl() override { return m_pThreadSafty.load(); }
  // Answers `token` from ThreadSaftyImpl from now on (not owned); false for null.
  bool ChangeThreadSaftyImpl(IThreadSafty* token) override;

  // The copying write: one copy of `len` bytes into a buffer of the stream's
  // allocator. -1 also when no buffer can be had. (null, 0) queues a close
  // marker.
  virtual int Write(const void* data, unsigned long len, unsigned long ms);

  // I/O part.
  int Write_impl(_WRITE_BUF* items, unsigned long count, unsigned long ms) override;
  int Read_impl(IBuffer* buffer, unsigned long size, unsigned long ms) override;
  int Peek_impl(IBuffer* buffer, unsigned long size, unsigned long ms) override;
  int Write_impl(IBuffer* buffer, unsigned long size, unsigned long ms) override;
  // Closes the stream: true for exactly one call. `code` is not used here; a
  // concrete stream's override closes its source and delivers
  // client_disconnect when this answers true.
  bool Disconnect_impl(int code) override;

  // User-data part.
  void* SetUserData_impl(void* data) override { return m_pUserData.exchange(data); }
  void* GetUserData_impl() const override { return m_pUserData.load(); }

  // Handler part.
  IBaseHandler* Handler_impl() const override { return m_pHandler.load(std::memory_order_acquire); }
  IBaseHandler* Handler_impl(IBaseHandler* handler) override { return m_pHandler.exchange(handler); }

  // Status part.
  bool IsConnect_impl() const override { return m_bConnected.load() && !m_bClosed.load(); }
  bool IsClosed_impl() const override { return m_bClosed.load(); }
  bool HadConnected_impl() const override { return m_bConnected.load(); }
  IBaseStream::StreamType GetStreamType_impl() const override { return m_type; }
  const char* GetStreamName_impl() const override { return ""; }
  const char* GetPeerName_impl() const override { return ""; }

  // Connect start = now, connect time-out = connect_ms, I/O time-out
  // override = io_ms (replaces the time-out of every later request; all bits
  // set: none). The middle argument has no effect.
  void SetConnectTimeout(unsigned long connect_ms, unsigned long, unsigned long io_ms);

  // A buffer of at least `size` bytes from the stream's allocator, with one
  // reference for the caller; false without an allocator or memory.
  virtual bool GetFreeBuffer(IBuffer** out, unsigned long size);
  // Replaces the allocator (null: none; the copying Write then fails).
  void SetAllocator(IMemAlloctor* allocator);

  // For the reactor's socket tasks: whether the current connect, read or
  // write has run out of time, and how many ms it has left (0xFFFFFFFF: no
  // limit). `now` is a millisecond tick; only its low 32 bits count.
  virtual bool timeout(unsigned long now);
  virtual unsigned long timeleft(unsigned long now);

  // The transfer loops. Requests call them with false; the owner of the
  // source calls them with true when bytes may move again. Answer the bytes
  // this call moved, or -1 when the stream is not connected.
  virtual int RecvRout(bool ready);
  virtual int SendRout(bool ready);

 protected:
  // Primitives of the concrete stream. True with n > 0 when bytes moved; true
  // with 0 when none can move now and the stream has arranged that
  // RecvRout(true) / SendRout(true) runs when they may; false on failure
  // (errno says why). `ms` is the time left to the request's deadline,
  // 0xFFFFFFFF for none.
  virtual bool read(char* dst, long size, long& got, long ms) = 0;
  virtual bool peek(char* dst, long size, long& got, long ms) = 0;
  virtual bool write(const char* src, long size, long& sent, long ms) = 0;
  // Completion hooks; concrete streams deliver them to Handler() as
  // read_completed, write_completed, read_tranf, peek_tranf and write_tranf
  // (NotifyHandler does that). Answers are not consulted.
  virtual bool read_done(IBuffer* buffer, unsigned long total) = 0;
  virtual bool write_done(IBuffer* buffer, unsigned long total) = 0;
  virtual bool read_step(IBuffer* buffer, unsigned long n) { return true; }
  virtual bool peek_done(IBuffer* buffer, unsigned long n) { return true; }
  virtual bool write_step(IBuffer* buffer, unsigned long n) { return true; }

  // Delivers one notification to the handler with this stream held, so a
  // handler that drops the last reference does not free it mid-call.
  // Answers the handler's answer, or true without a handler.
  bool NotifyHandler(NotifyType code, IBuffer* buffer, unsigned long count);

  // Marks the connection as up (never cleared), or, with false, back to
  // connecting and not closed (a stream given a new descriptor).
  void SetConnected(bool connected);
  void ReopenStream(bool connected);

  // The current write item's mark, for a derived stream that tags its items.
  uint32_t CurrentWriteMark() const { return m_send.current.mark; }
  // The current write item's buffer, for a derived stream whose source keeps
  // the bytes' address after write() returns. Only inside write().
  IBuffer* CurrentWriteBuffer() const { return m_send.current.buffer.get(); }
  // Queues a write item made by a derived stream (with its own mark).
  int QueueWriteItem(CItem item);

 private:
  // Queues a read (peek = false) or a peek request and runs the receive loop.
  int QueueReceive(IBuffer* buffer, unsigned long size, unsigned long ms, bool peek);
  struct Direction {
    std::deque<CItem> queue;
    CItem current;
    std::atomic<int> busy{0};   // 1 while a thread runs this loop
    std::atomic<int> rerun{0};  // a readiness report came while the loop was busy
    // Start (high 32 bits) and time-out (low 32) of the current item while it
    // has bytes remaining, for timeleft() on another thread.
    std::atomic<uint64_t> watch{kInfiniteMs};
  };
  enum class PassEnd { kNext, kStop, kStopped };

  int Rout(Direction& d, bool recv, bool ready);
  PassEnd Pass(Direction& d, bool recv, long& total, bool& waited);
  uint32_t RequestTimeout(unsigned long ms) const;

  std::atomic<IThreadSafty*> m_pThreadSafty;       // not owned
  std::atomic<IBaseHandler*> m_pHandler{nullptr};  // not counted
  std::atomic<uint32_t> m_connectStart;
  std::atomic<uint32_t> m_connectTimeout{kInfiniteMs};
  std::atomic<uint32_t> m_ioTimeout{kInfiniteMs};
  CRefObj<IMemAlloctor> m_pAlloc;  // set at construction or by SetAllocator before use
  std::atomic<void*> m_pUserData{nullptr};
  std::atomic<bool> m_bConnected;
  std::atomic<bool> m_bClosed{false};
  IBaseStream::StreamType m_type;

  std::mutex m_queueLock;  // guards both queues, the taking of the next item and the re-run words
  Direction m_recv;
  Direction m_send;
};
