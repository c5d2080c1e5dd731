// CMultiplexHandler: carries many tunnels (CMultiplexLogicStream) over one
// carrier stream in 12-byte-header frames. Installed as the carrier's
// handler with StreamDecorator; users derive from it and override the hooks.
// Either end opens tunnels: Connect sends an open request, the other end
// answers it while it has an Accept pending.
//
// Reading: at most one carrier read is outstanding, issued by the current read
// state. Body bytes go straight from the carrier into the buffer of the
// tunnel's read request; a frame for a tunnel with no request pending stops
// all reading until that tunnel reads or closes, so a slow reader holds the
// others back instead of memory growing.
//
// Threading: carrier notifications arrive on the carrier's reactor thread;
// tunnels are opened, read, written and closed from any thread. m_lock
// (recursive) guards the tunnel map, the pending accepts, the ids in use, the
// next id and the read state machine; header processing runs under it and
// takes it again, and tunnel handlers notified meanwhile may read their
// tunnel. Tunnel hooks run after the inner level of the lock is released.
#pragma once

#include <bitset>
#include <cstdint>
#include <deque>
#include <map>

#include "core/base/mutex_lock.h"
#include "core/base/reference.h"
#include "core/buffer/buffer.h"
#include "core/mux/multiplex_logic_stream.h"
#include "core/stream/stream.h"

class CMultiplexHandler : public IBaseStream::IBaseHandler, public virtual IReference {
 public:
  // `carrier` is not referenced: the decorator ties the handler's life to it.
  explicit CMultiplexHandler(IBaseStream& carrier);
  ~CMultiplexHandler() override;
  CMultiplexHandler(const CMultiplexHandler&) = delete;
  CMultiplexHandler& operator=(const CMultiplexHandler&) = delete;

  using IBaseStream::IBaseHandler::Handle;
  // Carrier notifications; always true.
  bool Handle(IBaseStream* stream, IBaseStream::NotifyType type, IBuffer* buffer, unsigned long count) override;

  // Opens a tunnel to the peer. The tunnel is stored in *out with one
  // reference (when out is given); hook->OnInitialize sees it before any
  // notification. False when the carrier is closed or every id is in use;
  // *out is then null, and the refused tunnel, with whatever the hook put on
  // it, is gone.
  bool Connect(IBaseStream** out, IBaseStream::IInitHook* hook);
  bool Connect(CMultiplexLogicStream* tunnel);
  // Waits for the peer's next open request. *out is set to null, then to the
  // tunnel with one reference. False when the carrier is not connected or
  // every id is in use (*out stays null). The hook is not used.
  bool Accept(IBaseStream** out, IBaseStream::IInitHook* hook);
  bool Accept(CMultiplexLogicStream* tunnel);

  // Registered tunnels (those answered, accepted or opened by Connect).
  unsigned long StreamCount();
  // The id the next tunnel is offered.
  uint16_t LastIndex();

 protected:
  // Hooks; they do nothing and answer true unless a subclass overrides them.
  // OnAccept: an accepted tunnel was registered and answered (its result has
  // no effect). OnConnect(tunnel): a tunnel became connected. OnDisconnect
  // (tunnel): a tunnel closed. OnConnect(): the carrier connected.
  // OnDisconnect(): the carrier disconnected and every tunnel was closed.
  virtual bool OnAccept(IBaseStream* tunnel) { return true; }
  virtual bool OnConnect() { return true; }
  virtual bool OnDisconnect() { return true; }
  virtual bool OnConnect(IBaseStream* tunnel) { return true; }
  virtual bool OnDisconnect(IBaseStream* tunnel) { return true; }

  IBaseStream& Carrier() const { return m_carrier; }

 private:
  friend class CMultiplexLogicStream;
  using TunnelRef = CInternalRefObj<CMultiplexLogicStream>;

  // The read states. Entering a state issues its carrier read last, so a
  // completion delivered inside that read finds the state already current.
  class IState {
   public:
    explicit IState(CMultiplexHandler& owner) : m_owner(owner) {}
    virtual ~IState() = default;
    virtual void In() {}
    virtual void Out() {}
    // Queues a tunnel's read request.
    virtual void InternalRead(CMultiplexLogicStream* tunnel, IBuffer* buf, unsigned long count, bool peek);
    virtual void OnReadCompleted(IBuffer* buf, unsigned long count) {}
    virtual void OnReadTranf(IBuffer* buf, unsigned long count, bool peek) {}
    virtual bool OnDisconnect(CMultiplexLogicStream* tunnel) { return true; }

   protected:
    CMultiplexHandler& m_owner;
  };

  // Until the carrier connects.
  class READ_IDLE : public IState {
   public:
    using IState::IState;
    void InternalRead(CMultiplexLogicStream* tunnel, IBuffer* buf, unsigned long count, bool peek) override;
  };

  // Filling the 12-byte header buffer.
  class READING_HEADER : public IState {
   public:
    using IState::IState;
    void In() override;
    void Out() override;
    void OnReadCompleted(IBuffer* buf, unsigned long count) override;

   private:
    CRefObj<IBuffer> m_buf;
  };

  // A data frame whose tunnel has read requests: serving them in order.
  class READING_BODY : public IState {
   public:
    using IState::IState;
    void Enter(uint32_t body_left, TunnelRef tunnel);
    void In() override;
    void Out() override;
    void OnReadCompleted(IBuffer* buf, unsigned long count) override;
    void OnReadTranf(IBuffer* buf, unsigned long count, bool peek) override;

   private:
    // Serves the tunnel's first queued request.
    void ServeFirst();
    // After a request was satisfied or peeked: the next one, or a new state.
    void AfterRequest();

    uint32_t m_bodyLeft = 0;  // body bytes of the frame not yet handed on
    CMultiplexLogicStream::READITEM m_item;
    TunnelRef m_pTunnel;
  };

  // A data frame whose tunnel has no request: nothing is read until it asks.
  class READBODY_SUSPENSION : public IState {
   public:
    using IState::IState;
    void Enter(uint32_t to_read, TunnelRef tunnel);
    void Out() override;
    void InternalRead(CMultiplexLogicStream* tunnel, IBuffer* buf, unsigned long count, bool peek) override;
    bool OnDisconnect(CMultiplexLogicStream* tunnel) override;

   private:
    uint32_t m_nToRead = 0;
    TunnelRef m_pTunnel;
  };

  // Reading and dropping body bytes nobody wants, in pieces of at most 2048.
  class BLACK_HOLE : public IState {
   public:
    using IState::IState;
    void Enter(uint32_t bytes);
    void In() override;
    void Out() override;
    void OnReadCompleted(IBuffer* buf, unsigned long count) override;

   private:
    uint32_t m_left = 0;
    CRefObj<IBuffer> m_buf;
  };

  // State changes (under m_lock): Out of the old state, In of the new one.
  void ChangeState(IState* next);
  void ToReadingHeader() { ChangeState(&m_readingHeader); }
  // The tunnel is passed as a reference of its own: leaving the old state
  // drops the old state's reference.
  void ToReadingBody(uint32_t body_left, TunnelRef tunnel);
  void ToSuspension(uint32_t to_read, TunnelRef tunnel);
  void ToBlackHole(uint32_t bytes);
  // BLACK_HOLE for a non-empty body, else READING_HEADER.
  void SkipBody(uint32_t bytes);
  // A carrier read with no time-out.
  void ReadCarrier(IBuffer* buf, unsigned long count, bool peek);

  void OnReadHeaderOK(uint32_t length, uint16_t dst, uint16_t src, uint16_t flag);
  bool AcceptTunnel(uint16_t source);
  bool CompleteTunnel(uint16_t destination, uint16_t source);
  // Takes the tunnel filed under `id` out of the map and closes it; no frame
  // is sent. True when one was found (and, when `expected` is given, it was
  // that tunnel: an id freed by an earlier close may name a newer tunnel).
  bool CloseTunnel(uint16_t id, CMultiplexLogicStream* expected = nullptr);
  // A tunnel closed while it waited for an open request leaves the pending
  // accepts for good; true when it was there.
  bool DropPending(CMultiplexLogicStream* tunnel);
  void OnCarrierConnect();
  void OnCarrierDisconnect();
  void OnWriteCompleted(IBuffer* buffer);

  // A free id under m_lock (marked in use), 0 when every id is taken.
  uint16_t TakeId();
  void FreeId(uint16_t id) { m_idsInUse.reset(id); }

  // A control frame (open request or answer, close) on the carrier.
  void SendFrame(uint16_t flag, uint16_t dst, uint16_t src);

  IBaseStream& m_carrier;

  CMutexLock m_lock;         // guards everything below
  bool m_connected = false;  // set by the carrier's client_connect; never cleared
  uint16_t m_nextId = 1;
  std::bitset<65536> m_idsInUse;  // ids of tunnels in the map or the pending accepts
  std::map<uint16_t, TunnelRef> m_tunnels;
  std::deque<TunnelRef> m_pendingAccepts;
  IState* m_state;
  READ_IDLE m_readIdle{*this};
  READING_HEADER m_readingHeader{*this};
  READING_BODY m_readingBody{*this};
  READBODY_SUSPENSION m_suspension{*this};
  BLACK_HOLE m_blackHole{*this};
};
