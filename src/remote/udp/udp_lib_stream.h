// CUDPLibStream: one reliable-UDP connection as an ordinary asynchronous
// byte stream. Received messages are queued whole and read across their
// boundaries; writes go one at a time through the send wrapper (the UDP
// wrapper that owns the connection) and complete when the engine reports
// the message done.
//
// Threading: PushData, PopData and the buffer hold/release run on the UDP
// stack's thread (inside the engine's hooks, with the connection's mutex
// held), and PopData of an unacknowledged write on the writer's thread
// inside the wrapper call. read/peek/write run wherever CBaseStream's pumps
// run. m_lock guards the receive queue and the send state; it is never held
// while the wrapper (and so the engine) is called, nor while a handler runs.
// Lock order: a connection's mutex, then m_lock. No lock is held across a
// wrapper call either: calls are made both outside the engine (writers) and
// inside its hooks, under the connection's mutex, which the call takes
// again. A call only counts itself in; replacing the wrapper waits for the
// calls that may hold the old one.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <condition_variable>
#include <mutex>

#include "core/buffer/buffer.h"
#include "core/stream/base_stream.h"
#include "remote/rudp/sock_item.h"
#include "remote/udp/udp_lib_send_wrapper.h"

namespace quorv::udp {
// Unread input above this ends the stream: more than the largest message
// (0xD22000 bytes), so a reader that keeps up never meets it.
constexpr uint64_t kDefaultMaxUnreadBytes = 32ull << 20;
// CBaseStream::CItem::mark of a write sent without acknowledgement.
constexpr uint32_t kNoAckMark = 1;
}  // namespace quorv::udp

class CUDPLibStream : public CBaseStream {
 public:
  // Where a stream's connection goes: the peer as text (the key's IPv4
  // bytes in order, ":" and the key's peer port), the key, and the engine's
  // item as last reported.
  struct ADDRESS {
    char name[32] = "";
    SOCK_INDEX index;
    CSockItem item;
  };
  // The record a stream is built from.
  struct StreamType {
    IBaseStream::StreamType type = IBaseStream::accepted;
    ADDRESS address;
    int encrypt = 0;
    // Not owned: the wrapper outlives its streams' use of it (it detaches
    // the streams it still holds when it goes). With one, the stream starts
    // connected.
    IUDPLibSendWrapper* wrapper = nullptr;
    unsigned long reserved1 = 0;
    unsigned long reserved2 = 0;
  };

  // An ADDRESS for a connection the engine reported.
  static ADDRESS MakeAddress(const CSockItem& item);

  explicit CUDPLibStream(const StreamType& type);
  ~CUDPLibStream() override;

  // Takes a new record: queues and send state dropped, connected when it
  // has a wrapper. The stream's type stays the one it was built with.
  virtual bool Reset(const StreamType& type);
  // A message arrived on the connection. False when it was not taken: no
  // buffer, the stream closed, or the unread cap reached (which ends the
  // stream).
  virtual bool PushData(const void* data, unsigned len);
  // The engine is done with the bytes at `buf`: the write in flight, if it
  // is that one, completes. Other pointers are ignored.
  virtual bool PopData(const void* buf);
  // Holds the buffer of the write in flight while the engine has its bytes.
  void AddRefSendBuf();
  // Drops that hold when it is the buffer whose bytes start at `buf` (null:
  // whatever is held).
  void ReleaseSendBuf(const void* buf = nullptr);

  // Copies the bytes and sends them without acknowledgement; (null, 0) is
  // an empty ordinary write (a close marker). -1 when no buffer can be had
  // or the stream is not connected.
  int WriteNoAck(const void* data, unsigned long len);
  // Queues the first `len` bytes of `buf` to go without acknowledgement
  // (no time-out). -1 when not connected.
  int WriteNoAck(IBuffer* buf, unsigned long len);
  // Progress of the big message being received, and the connection's byte
  // totals; false without a wrapper, once closed, or when the engine has
  // nothing to say.
  bool LastRecvState(unsigned long& received, unsigned long& total);
  bool GetTotalTraffic(unsigned long long& received, unsigned long long& sent);

  // CBaseStream's close, then (for a connection that was up) the engine's
  // disconnect, then client_disconnect to the handler.
  bool Disconnect_impl(int how) override;
  const char* GetStreamName_impl() const override { return m_streamName; }
  const char* GetPeerName_impl() const override { return m_address.name; }

  // Used by the wrapper.
  SOCK_INDEX Index() const;
  void SetIndex(const SOCK_INDEX& index);
  // The connection is up: its address and the wrapper; marks it connected.
  // Waits only when that replaces another wrapper (the UDP wrapper's hooks
  // pass the one the stream already has).
  void SetConnectedAddress(const ADDRESS& address, IUDPLibSendWrapper* wrapper);
  // Before a connect: the wrapper, the mode, not connected.
  void PrepareConnect(IUDPLibSendWrapper* wrapper, int encrypt);
  // Forgets the wrapper; waits for the wrapper calls in progress to return.
  void DetachWrapper();
  void SetStreamName(const char* name);
  void SetMaxUnreadBytes(uint64_t bytes) { m_maxUnread.store(bytes); }
  int Encrypt() const { return m_encrypt.load(); }
  // client_connect to the handler, if any.
  void NotifyConnected() { NotifyHandler(IBaseStream::client_connect, nullptr, 0); }

 protected:
  bool read(char* dst, long size, long& got, long ms) override;
  bool peek(char* dst, long size, long& got, long ms) override;
  bool write(const char* src, long size, long& sent, long ms) override;
  bool read_done(IBuffer* buffer, unsigned long total) override;
  bool write_done(IBuffer* buffer, unsigned long total) override;
  bool read_step(IBuffer* buffer, unsigned long n) override;
  bool peek_done(IBuffer* buffer, unsigned long n) override;
  bool write_step(IBuffer* buffer, unsigned long n) override;

 private:
  // Runs `call` with the wrapper, which no replacement takes away before it
  // returns; false without a wrapper.
  template <class F>
  bool WithWrapper(F call);
  // Puts `wrapper` in; when that replaces another one, waits for the calls
  // still using it. Never called inside a call of the same stream.
  void SwapWrapper(IUDPLibSendWrapper* wrapper);
  void ClearQueues();

  std::atomic<int> m_encrypt{0};
  std::atomic<uint64_t> m_maxUnread{quorv::udp::kDefaultMaxUnreadBytes};
  char m_streamName[32] = "";

  std::atomic<IUDPLibSendWrapper*> m_wrapper{nullptr};
  std::atomic<unsigned> m_wrapperCalls{0};  // wrapper calls in progress
  std::mutex m_drainLock;                   // taken by nothing else while held
  std::condition_variable m_drained;        // m_wrapperCalls reached 0

  mutable std::mutex m_lock;  // guards everything below
  ADDRESS m_address;
  std::deque<CRefObj<IBuffer>> m_recvQueue;  // one received message each
  size_t m_readOffset = 0;                   // into the first message
  uint64_t m_unread = 0;                     // bytes queued and not read
  // The write in flight: its bytes (which the engine holds) and length.
  const char* m_sendBuf = nullptr;
  unsigned long m_sendLen = 0;
  bool m_inFlight = false;
  // The length the engine reported done for m_doneBuf; 0 while none.
  const char* m_doneBuf = nullptr;
  unsigned long m_dwTransfBytes = 0;
  IBuffer* m_currentBuf = nullptr;  // the current write item's buffer (CBaseStream holds it)
  CRefObj<IBuffer> m_sendHeld;      // held while the engine has its bytes
};
