// CMultiplexLogicStream: one tunnel (virtual stream) of a multiplexed
// carrier. It is an IBaseStream of its own, so every protocol handler runs on
// it as on a socket; its reads are served by the owning CMultiplexHandler's
// read state machine and its writes go to the carrier as data frames.
//
// Ownership: one count. InternalAddRef/InternalRelease change only that
// count (the handler's map, its pending accepts, its read states and frame
// buffers hold the tunnel so); AddRef/Release, used by every other holder,
// also reference the carrier, so a tunnel held from outside keeps its carrier
// and with it the handler alive.
// Threading: any thread may read, write and close a tunnel. The read queue is
// guarded by the handler's lock; the flags are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "core/base/reference.h"
#include "core/buffer/buffer.h"
#include "core/stream/property_list.h"
#include "core/stream/stream.h"

class CMultiplexHandler;

// An owning pointer that holds only a tunnel's internal count.
template <class T>
class CInternalRefObj {
 public:
  CInternalRefObj() = default;
  CInternalRefObj(T* p) : m_p(p) {
    if (m_p) m_p->InternalAddRef();
  }
  CInternalRefObj(const CInternalRefObj& other) : CInternalRefObj(other.m_p) {}
  CInternalRefObj(CInternalRefObj&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
  ~CInternalRefObj() {
    if (m_p) m_p->InternalRelease();
  }
  CInternalRefObj& operator=(CInternalRefObj other) noexcept {
    std::swap(m_p, other.m_p);
    return *this;
  }
  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }

 private:
  T* m_p = nullptr;
};

class CMultiplexLogicStream : public IBaseStream,
                              private CReference,
                              private IPropertyList_Impl,
                              private IBaseStream::IUserDataImpl,
                              private IBaseStream::IHandlerImpl,
                              private IBaseStream::IIOOperatorImpl,
                              private IBaseStream::IStatusImpl {
 public:
  // One queued read or peek: `left` bytes still wanted into `buf`.
  struct READITEM {
    CRefObj<IBuffer> buf;
    unsigned long left = 0;
    bool peek = false;
  };

  CMultiplexLogicStream(CMultiplexHandler& owner, IBaseStream& carrier, IBaseStream::StreamType type);
  ~CMultiplexLogicStream() override;
  CMultiplexLogicStream(const CMultiplexLogicStream&) = delete;
  CMultiplexLogicStream& operator=(const CMultiplexLogicStream&) = delete;

  long AddRef() override;
  long Release() override;
  long InternalAddRef() { return CReference::AddRef(); }
  // Out of line: inlined into the read states' destructors, GCC 12 at -O2
  // takes the final delete for one of a CReference alone and warns
  // (free-nonheap-object) about a delete that is correct.
  long InternalRelease();

  using IBaseStream::Write;

  IBaseStream::IUserDataImpl* UserDataImpl() override { return this; }
  IBaseStream::IHandlerImpl* HandlerImpl() override { return this; }
  IPropertyList* PropertyListImpl() override { return this; }
  IBaseStream::IIOOperatorImpl* IOOperatorImpl() override { return this; }
  IBaseStream::IStatusImpl* StatusImpl() override { return this; }
  IThreadSafty* ThreadSaftyImpl() override { return m_carrier.ThreadSaftyImpl(); }
  bool ChangeThreadSaftyImpl(IThreadSafty* token) override { return m_carrier.ChangeThreadSaftyImpl(token); }

  uint16_t OwnId() const { return m_ownId; }
  uint16_t PeerId() const { return m_peerId; }

 private:
  friend class CMultiplexHandler;

  // I/O part.
  int Read_impl(IBuffer* buf, unsigned long count, unsigned long ms) override;
  int Peek_impl(IBuffer* buf, unsigned long count, unsigned long ms) override;
  // One data frame; -1 in every case (completion comes as write_completed).
  int Write_impl(IBuffer* buf, unsigned long count, unsigned long ms) override;
  // One data frame whose body is the buffers in order; 1 when sent.
  int Write_impl(IBaseStream::_WRITE_BUF* bufs, unsigned long n, unsigned long ms) override;
  // The first call closes the tunnel; always true.
  bool Disconnect_impl(int code) override;

  // Status part.
  bool IsConnect_impl() const override;
  bool IsClosed_impl() const override { return m_closed; }
  bool HadConnected_impl() const override { return m_connected; }
  IBaseStream::StreamType GetStreamType_impl() const override { return m_type; }
  const char* GetStreamName_impl() const override { return m_carrier.GetStreamName(); }
  const char* GetPeerName_impl() const override { return m_carrier.GetPeerName(); }

  // User data and handler parts.
  void* SetUserData_impl(void* data) override { return m_userData.exchange(data); }
  void* GetUserData_impl() const override { return m_userData; }
  IBaseStream::IBaseHandler* Handler_impl() const override { return m_handler; }
  IBaseStream::IBaseHandler* Handler_impl(IBaseStream::IBaseHandler* handler) override {
    return m_handler.exchange(handler);
  }

  int QueueRead(IBuffer* buf, unsigned long count, bool peek);
  // Delivers one notification to the tunnel's handler.
  void Notify(IBaseStream::NotifyType type, IBuffer* buf, unsigned long count);
  // Data notifications go out only while the tunnel IsConnect.
  void NotifyData(IBaseStream::NotifyType type, IBuffer* buf, unsigned long count);

  CMultiplexHandler& m_owner;  // lives as long as the carrier, which outside holders keep alive
  IBaseStream& m_carrier;
  std::deque<READITEM> m_readQueue;  // guarded by the owner's lock
  uint16_t m_ownId = 0;              // set once, under the owner's lock, before the tunnel is filed
  std::atomic<uint16_t> m_peerId{0};
  // Guarded by the owner's lock: the tunnel has been answered (connecting
  // side) or accepted, so a further open answer must not re-bind it; and
  // whether such a repeat has been logged.
  bool m_bound = false;
  bool m_repeatLogged = false;
  std::atomic<bool> m_connected{false};
  std::atomic<bool> m_closed{false};
  std::atomic<bool> m_disconnecting{false};  // the first Disconnect has run
  std::atomic<void*> m_userData{nullptr};
  const IBaseStream::StreamType m_type;
  std::atomic<IBaseStream::IBaseHandler*> m_handler{nullptr};  // not counted
};
