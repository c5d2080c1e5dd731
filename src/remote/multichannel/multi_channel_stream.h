// CMultiChannelStream: one logical byte stream over two channels of one
// peer session: a forward channel (a TCP connection or a relayed virtual
// stream) that works at once, and a P2P channel (a reliable-UDP stream or a
// direct TCP connection) that may come later. Data flows over the forward
// channel until the P2P channel has exchanged a 12-byte handshake; from then
// on it flows over the P2P channel, after each side has finished on the
// forward channel exactly the bytes the other side still expects there.
//
// Threading: channel notifications arrive on the channels' threads, user
// operations on any thread; the stream's handler may therefore be called from
// either channel's thread. One recursive lock guards the state; it is never
// held while a channel or the handler is called. Operations of one direction
// reach the channels in the order they were made: while a split, a queued
// task or another thread's hand-over of that direction is pending, later
// operations queue behind it.
//
// Lifetime: each bound channel holds the stream through its property list;
// the stream holds each channel until the channel reports client_disconnect.
#pragma once

#include <cstdint>
#include <deque>

#include "core/base/mutex_lock.h"
#include "core/base/reference.h"
#include "core/base/thread_safty.h"
#include "core/buffer/buffer.h"
#include "core/stream/property_list.h"
#include "core/stream/stream.h"
#include "core/stream/stream_interface_proxy.h"
#include "remote/plugin/stream_info.h"
#include "remote/plugin/write_no_ack.h"

namespace quorv {

// Bytes still owed on the forward channel in one direction: what the peer
// reported (its forward total in the other direction) minus what this side
// moved there before and after the switch. The totals are 32-bit and wrap;
// their difference read as signed stays right across the wrap. Positive:
// that many bytes still go over the forward channel.
inline int32_t MultiChannelOwed(uint32_t peer_total, uint32_t own_before, uint32_t own_after) {
  return static_cast<int32_t>(peer_total - own_before - own_after);
}

// A handshake announcing more than this many bytes is treated as malformed.
constexpr uint32_t kMultiChannelMaxShakeSize = 65536;
// Handshake bytes beyond the first 12 are read and dropped in pieces of at
// most this many bytes.
constexpr unsigned long kMultiChannelShakeRestPiece = 4096;

}  // namespace quorv

class CMultiChannelStream : public IBaseStream,
                            public IStreamInfoImpl,
                            private CReference,
                            private IPropertyList_Impl,
                            private IBaseStream::IUserDataImpl,
                            private CHandlerImpl,
                            private IBaseStream::IIOOperatorImpl,
                            private IBaseStream::IStatusImpl {
 public:
  enum P2PState : int { UNCONNECTED = 0, SHAKE_HANDLES = 1, CONNECTED = 2 };

  // Sent first on the P2P channel by each side; little-endian fields.
  struct SHAKE_HANDLES_MSG {
    uint32_t size;           // of the message: 12 (a receiver drops bytes beyond 12)
    uint32_t forward_read;   // sender's forward read total when sending
    uint32_t forward_write;  // sender's forward write total when sending
  };
  static_assert(sizeof(SHAKE_HANDLES_MSG) == 12, "the handshake is 12 bytes on the wire");

  explicit CMultiChannelStream(IBaseStream::StreamType type);
  ~CMultiChannelStream() override;
  CMultiChannelStream(const CMultiChannelStream&) = delete;
  CMultiChannelStream& operator=(const CMultiChannelStream&) = delete;

  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }

  // Binds a channel: installs the channel handler on `stream` and makes the
  // stream hold this one. The binder then delivers client_connect to the
  // channel's handler. A further channel of a kind already bound, a second
  // P2P channel of the stream, or any channel after the stream ended is
  // closed instead and the answer is false.
  bool BindForwardStream(IBaseStream* stream, IStreamInfoImpl* info, IWriteNoAck* no_ack);
  bool BindP2PStream(IBaseStream* stream, IStreamInfoImpl* info, IWriteNoAck* no_ack);

  using IBaseStream::Write;
  // Write through the P2P channel's no-ack writer when `no_ack` and the
  // channel has one. 0 queued, -1 not possible, else the channel's answer.
  virtual int WriteNoAck(IBuffer* buffer, unsigned long length, unsigned long timeout, bool no_ack);
  // The writer that plugin streams use for their no-ack mode.
  IWriteNoAck* NoAckWriter() { return &NOACK; }

  // Reissues queued operations; bit 0 reads, bit 1 peeks, bit 2 writes.
  bool TrytoFlush(unsigned int mask);

  bool IsP2POk();
  bool IsForwardOk();
  // Marks the forward channel bound now as one that came through a tunnel
  // the registration channel opened; the binder calls it right after
  // BindForwardStream, when that channel opened the stream. The mark goes
  // with that channel: a later forward channel is unmarked.
  void MarkForwardRelayed();
  // A marked forward channel is bound.
  bool ForwardRelayed();
  // The channel's peer name ("" without one), kept in the stream's text.
  const char* GetP2PPeerName();
  const char* GetForwardPeerName();
  P2PState State();

  // IStreamInfoImpl: sums and picks over the channels' reports.
  uint64_t get_TotalRecv() override;
  uint64_t get_TotalSend() override;
  float get_CurrnetPacketPercent() override;
  bool GetP2PInfo(unsigned long& first, unsigned long& second) override;

  // Part accessors.
  IBaseStream::IUserDataImpl* UserDataImpl() override { return this; }
  IBaseStream::IHandlerImpl* HandlerImpl() override { return this; }
  IPropertyList* PropertyListImpl() override { return this; }
  IBaseStream::IIOOperatorImpl* IOOperatorImpl() override { return this; }
  IBaseStream::IStatusImpl* StatusImpl() override { return this; }
  IThreadSafty* ThreadSaftyImpl() override { return &m_threadSafty; }
  bool ChangeThreadSaftyImpl(IThreadSafty*) override { return false; }

 protected:
  // Hooks for a subclass; called without the lock.
  virtual bool OnConnect() { return true; }
  virtual bool OnDisconenct() { return true; }
  // 6 P2P switched to CONNECTED, 7 P2P connected (handshake started), 8 first
  // data on the forward channel, 9 forward connected, 10 forward ended after
  // receiving data with no P2P channel bound.
  virtual void OnConnectEvent(int event) {}

  // Reports the whole stream's connection to its handler, once.
  void HandleConnect();
  // Reports the whole stream's end to its handler, once, when no channel is
  // open any more.
  void HandleDisconnect();

 private:
  // The handler installed on a channel: the forward or the P2P one.
  template <bool kP2P>
  class ChannelHandler : public IBaseStream::IBaseHandler {
   public:
    explicit ChannelHandler(CMultiChannelStream& owner) : m_owner(owner) {}
    using IBaseStream::IBaseHandler::Handle;
    bool Handle(IBaseStream* stream, IBaseStream::NotifyType code, IBuffer* buffer, unsigned long count) override {
      if (kP2P) {
        m_owner.OnP2P(stream, code, buffer, count);
      } else {
        m_owner.OnForward(stream, code, buffer, count);
      }
      return true;
    }

   private:
    CMultiChannelStream& m_owner;
  };
  using ForwardHandler = ChannelHandler<false>;
  using P2PHandler = ChannelHandler<true>;

  class NoAck : public IWriteNoAck {
   public:
    explicit NoAck(CMultiChannelStream& owner) : m_owner(owner) {}
    int Write(IBuffer* buffer, unsigned long length, unsigned long timeout) override {
      return m_owner.WriteNoAck(buffer, length, timeout, true);
    }

   private:
    CMultiChannelStream& m_owner;
  };

  struct Channel {
    CRefObj<IBaseStream> stream;
    IStreamInfoImpl* info = nullptr;
    IWriteNoAck* no_ack = nullptr;
    bool relayed = false;  // forward only: see MarkForwardRelayed
  };

  // One queued operation.
  struct Task {
    CRefObj<IBuffer> buffer;
    unsigned long length = 0;
    unsigned long timeout = 0;
    bool no_ack = false;
  };

  enum Dir : int { kRead = 0, kPeek = 1, kWrite = 2, kDirs = 3 };

  // What one routing decision asks of a channel; carried out without the lock.
  struct Call {
    enum What { kNone, kRead, kPeek, kWrite, kWriteNoAck } what = kNone;
    CRefObj<IBaseStream> channel;
    IWriteNoAck* no_ack = nullptr;
    CRefObj<IBuffer> buffer;
    unsigned long length = 0;
    unsigned long timeout = 0;
  };

  enum class Route { kCall, kQueue, kFail, kEnd };

  struct ReadLeft {
    CRefObj<IBuffer> buffer;
    unsigned long total = 0;
    unsigned long left = 0;  // bytes still to read over the P2P channel
    bool on_p2p = false;     // the P2P part was issued
  };

  struct WriteLeft {
    CRefObj<IBuffer> buffer;
    unsigned long total = 0;
    unsigned long left = 0;  // bytes still to write over the P2P channel
    CRefObj<IBuffer> view;   // carries those bytes once issued
  };

  // I/O part.
  int Read_impl(IBuffer* buffer, unsigned long length, unsigned long timeout) override;
  int Peek_impl(IBuffer* buffer, unsigned long length, unsigned long timeout) override;
  int Write_impl(IBuffer* buffer, unsigned long length, unsigned long timeout) override;
  // Writes each element with Write, in order, without holding the lock.
  int Write_impl(IBaseStream::_WRITE_BUF* items, unsigned long count, unsigned long timeout) override;
  bool Disconnect_impl(int reason) override;

  // Status part.
  bool IsConnect_impl() const override;
  bool IsClosed_impl() const override;
  bool HadConnected_impl() const override;
  IBaseStream::StreamType GetStreamType_impl() const override { return m_type; }
  const char* GetStreamName_impl() const override;
  const char* GetPeerName_impl() const override;

  // User-data part.
  void* SetUserData_impl(void* data) override;
  void* GetUserData_impl() const override;

  // A user operation of one direction: queued behind pending ones, else
  // routed and carried out.
  int Submit(Dir dir, Task task);
  // Routes one operation under the lock: fills `call`, or says to queue it,
  // to fail it or to end the stream.
  Route RouteLocked(Dir dir, const Task& task, Call& call);
  // Carries out a call (lock not held); answers the channel's answer.
  static int Perform(const Call& call);
  // After a call of `dir` returned: ends its hand-over and reissues what
  // queued meanwhile.
  void Handed(Dir dir);
  // Reissues queued tasks of one direction while nothing is pending.
  void FlushDir(Dir dir);
  bool SplitPendingLocked(Dir dir) const;
  // Closes everything because a byte can no longer be delivered or awaited.
  void EndStream(const char* why);
  // Passes a notification to the stream's handler.
  void Notify(IBaseStream::NotifyType code, IBuffer* buffer, unsigned long count);
  bool ChannelOpen(const Channel& channel) const;
  int32_t OwedReadLocked() const;
  int32_t OwedWriteLocked() const;
  // The forward channel still carries bytes that one side waits for.
  bool ForwardNeededLocked() const;
  bool Bind(Channel& slot, bool p2p, IBaseStream* stream, IStreamInfoImpl* info, IWriteNoAck* no_ack);

  // Channel notifications.
  void OnForward(IBaseStream* stream, IBaseStream::NotifyType code, IBuffer* buffer, unsigned long count);
  void OnForwardDisconnect(IBaseStream* stream);
  void OnP2P(IBaseStream* stream, IBaseStream::NotifyType code, IBuffer* buffer, unsigned long count);
  void OnP2PConnect(IBaseStream* stream);
  void OnP2PShakeRead(IBaseStream* stream, IBuffer* buffer, unsigned long count);
  void OnP2PDisconnect(IBaseStream* stream);
  void SwitchToP2P();

  // Copies a channel's name into `text` under the lock.
  const char* CopyName(char* text, const Channel& channel, bool peer) const;

  ForwardHandler m_forwardHandler;
  P2PHandler m_p2pHandler;
  NoAck NOACK;
  IThreadSaftyImpl m_threadSafty;
  const IBaseStream::StreamType m_type;

  mutable CMutexLock m_lock;  // guards everything below (recursive)

  // Texts handed out by the name getters; rewritten in place, never freed.
  mutable char m_streamName[64] = "";
  mutable char m_peerName[64] = "";
  char m_p2pPeerName[64] = "";
  char m_forwardPeerName[64] = "";

  Channel m_forward;
  Channel m_p2p;
  bool m_p2pBound = false;     // a P2P channel was bound once; no second one
  bool m_forwardGone = false;  // a forward channel was bound and has ended
  void* m_userData = nullptr;
  bool m_connected = false;  // the stream reported client_connect
  bool m_connectAnnounced = false;
  bool m_closed = false;
  bool m_disconnectReported = false;
  P2PState m_eP2pState = UNCONNECTED;

  // Forward channel accounting.
  uint32_t m_forwardReceived = 0;  // bytes that arrived for forward reads
  bool m_forwardHadData = false;
  uint32_t m_forwardWritten = 0;  // bytes of completed forward writes
  uint32_t m_fwdReadTotal = 0;    // bytes requested on the forward channel before the switch
  uint32_t m_fwdWriteTotal = 0;   // bytes given to the forward channel before the switch
  uint32_t m_fwdReadsAfter = 0;   // ... and after it
  uint32_t m_fwdWritesAfter = 0;

  // P2P handshake.
  bool m_shakeSent = false;     // this side's handshake went out on the P2P channel
  bool m_shakeRefused = false;  // the P2P channel was closed here for a bad size
  CRefObj<IBuffer> m_ownShake;  // while its write is outstanding
  // What the next completed read of the P2P channel holds before the switch:
  // the peer's 12-byte head, or a piece of the bytes it announced beyond 12.
  enum ShakeRead { kShakeHead, kShakeRest } m_shakeRead = kShakeHead;
  uint32_t m_shakeRestLeft = 0;  // announced bytes beyond 12 not yet dropped
  SHAKE_HANDLES_MSG m_peerShake = {0, 0, 0};

  ReadLeft m_ReadLeftBuf;
  WriteLeft m_WriteLeftBuf;
  std::deque<Task> m_tasks[kDirs];
  int m_handing[kDirs] = {0, 0, 0};  // calls of that direction decided and not yet returned
};
