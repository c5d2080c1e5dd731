// PluginStreamImplRaw: the blocking, plugin-facing end of an accepted
// remote-control connection. Received bytes go into an input queue that Read
// drains with a time-out; Write hands one buffer at a time to the stream and
// lets the next ordinary write wait until the stream reports the previous one
// sent.
//
// Threading: OnConnect, OnSendOk, OnDisconnect and QueueReceived run on the
// thread that drives the stream (a reactor's work thread, the reliable-UDP
// stack's thread), or on a plugin thread whose request the stream carried
// out at once, and never block it. Read and Write run on plugin threads and
// block there; several plugin threads may write at once.
//
// Lifetime: a derived class is the stream's handler, built with
// StreamDecorator, which also supplies AddRef and Release; the stream is held
// without a reference.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "core/base/reference.h"
#include "core/base/task.h"
#include "core/buffer/buffer.h"
#include "core/buffer/buffer_queue.h"
#include "core/plugin/plugin_stream_raw.h"
#include "core/stream/stream.h"
#include "remote/plugin/stream_info.h"
#include "remote/plugin/write_no_ack.h"

namespace quorv {

// Write modes of IPluginStreamRaw::Write.
constexpr unsigned long kPluginWriteOrdinary = 0;  // waits for the previous write's completion
constexpr unsigned long kPluginWriteNoAck = 1;     // as 0, sent through the no-ack writer when there is one
constexpr unsigned long kPluginWriteNoWait = 2;    // handed over at once; the next write waits for it

// Received bytes a plugin may leave unread before the stream is closed: the
// delivering thread never waits for room.
constexpr uint64_t kPluginMaxUnreadBytes = 16u << 20;
// Received bytes a deliverer that posts its own reads of the stream lets a
// plugin leave unread before it stops reading (the peer is then held back by
// the transport's own flow control); it reads on once the plugin has taken
// them below half of this.
constexpr uint64_t kPluginReadAheadBytes = 4u << 20;

}  // namespace quorv

class PluginStreamImplRaw : public IPluginStreamRaw, public IPluginStreamReadInPlace {
 public:
  // `stream` outlives this object (the object is the stream's decorator).
  explicit PluginStreamImplRaw(IBaseStream& stream);
  ~PluginStreamImplRaw() override;
  PluginStreamImplRaw(const PluginStreamImplRaw&) = delete;
  PluginStreamImplRaw& operator=(const PluginStreamImplRaw&) = delete;

  // IPluginStreamRaw. Read waits up to get_timeout() (0: no limit); the
  // fourth argument is not used.
  unsigned long Read(void* data, unsigned long size, unsigned long* count, unsigned long) override;
  // As Read, with the bytes left where they were received.
  unsigned long ReadInPlace(unsigned long size, CRefObj<IBuffer>* out) override;
  unsigned long Write(const void* data, unsigned long length, unsigned long* count, unsigned long mode) override;
  // Drops unread input, releases waiting readers and writers and asks the
  // stream to disconnect: 0 when it accepted, 1 otherwise.
  unsigned long Close() override;
  bool GetP2PInfo(unsigned long& first, unsigned long& second) override;
  bool IsClose() override;
  unsigned long get_timeout() override { return m_timeout.load(); }
  unsigned long put_timeout(unsigned long ms) override {
    m_timeout = ms;
    return ms;
  }
  uint64_t get_total_recv() override;
  uint64_t get_total_send() override;
  float get_currnet_packet_percent() override;
  // The stream's names, copied; valid until the next call of the same one.
  const char* get_local_name() override;
  const char* get_peer_name() override;

  // The stream reported `buffer` sent. Never blocks.
  virtual bool OnSendOk(IBuffer* buffer);
  // The stream ended: input dropped and closed, waiting readers and writers
  // released.
  virtual bool OnDisconnect();
  // The stream connected: input reset, the write tracking opened with the
  // last handed buffer counted as complete.
  virtual bool OnConnect();
  // Hands `buffer` (null: a close once queued writes are out) to the stream
  // in `mode`; see the mode constants.
  virtual unsigned long Write(IBuffer* buffer, unsigned long mode);

  // Attach optional parts (not counted; their owners outlive this object).
  IWriteNoAck* NoAckImpl(IWriteNoAck* writer);
  IStreamInfoImpl* StreamInfoImpl(IStreamInfoImpl* info);
  // Where a held deliverer's reading resumes (MayReceive): with a timer (the
  // reactor that drives the stream), ResumeReceive runs as a task on its
  // thread, so the plugin thread goes straight back to taking bytes while the
  // stream is read; without one, or when the timer refuses the task, it runs
  // on the plugin's thread inside Read, which then reads the stream itself
  // until the stream has nothing more or holds again.
  void ResumeOn(ITimer* timer) { m_resumeTimer = timer; }

 protected:
  // Queues received bytes for Read without waiting. Past
  // kPluginMaxUnreadBytes unread (or the queue's piece limit) the stream is
  // disconnected instead and the answer is false.
  bool QueueReceived(const void* data, unsigned long length);
  // As QueueReceived, but queues bytes offset .. offset + length of `buffer`
  // without copying them: the deliverer never writes those bytes again (a
  // buffer from ReceiveBuffer that a read of the stream goes on filling past
  // them keeps that rule).
  bool QueueReceived(const CRefObj<IBuffer>& buffer, unsigned long offset, unsigned long length);

  // For a deliverer that posts its own reads of the stream: whether to post
  // the next one now. False while kPluginReadAheadBytes or more are unread;
  // Read then calls ResumeReceive once the plugin has taken them below half
  // of that.
  bool MayReceive();
  // Posts the deliverer's next read after MayReceive held it back. Called
  // once per hold, with no lock held: on the ResumeOn timer's thread, or on
  // the plugin's thread inside Read.
  virtual void ResumeReceive() {}

  // Bytes received and not yet read.
  uint64_t UnreadBytes() { return m_queInput.QueuedBytes(); }
  // An empty buffer of at least `capacity` bytes for the next write: one of
  // the last few this stream wrote once nothing else holds it (the stream
  // reported it sent and let it go), else a new one; null without memory.
  // Reused buffers spare the heap a large allocation and release per write.
  CRefObj<IBuffer> WriteBuffer(unsigned long capacity);
  // The same for the deliverer's reads of the stream: an empty buffer of at
  // least `capacity` bytes, one of the last few it read into once Read has
  // taken all their bytes, else a new one; null without memory.
  CRefObj<IBuffer> ReceiveBuffer(unsigned long capacity);
  IBaseStream& Stream() const { return m_stream; }

 private:
  // Waits (up to the time-out) until the last handed buffer is reported sent
  // and no other writer holds the turn, then takes the turn. 0, or the
  // failure status.
  unsigned long AwaitTurn();
  // Records `buffer` (null: the close) as the next to hand over, gives a held
  // turn back and hands the queue to the stream unless another thread is
  // handing it now.
  void HandOverInOrder(IBuffer* buffer, bool no_ack, bool had_turn);
  void GiveTurnBack();
  // Runs ResumeReceive as a task of the ResumeOn timer, or here.
  void Resume();
  // A received piece found no room (`unread` bytes wait): closes the stream;
  // answers false.
  bool InputFull(uint64_t unread);
  // After a read took bytes: posts the deliverer's held-back read once the
  // unread bytes fell below half the mark.
  void ReadTaken();
  // Ends the write tracking and wakes every waiting writer.
  void CloseTracking();

  IBaseStream& m_stream;
  std::atomic<IStreamInfoImpl*> m_info{nullptr};
  std::atomic<IWriteNoAck*> m_noAck{nullptr};
  CBufferQueueEx m_queInput;
  std::atomic<unsigned long> m_timeout{0};
  std::atomic<bool> m_receiveHeld{false};  // MayReceive held the deliverer back
  std::atomic<ITimer*> m_resumeTimer{nullptr};

  // Guards the write tracking below; never held while the stream is called,
  // so the delivering thread's OnSendOk never waits for a plugin thread.
  std::mutex m_writeLock;
  std::condition_variable m_writeCv;
  bool m_tracking = false;         // between OnConnect and OnDisconnect / Close
  CRefObj<IBuffer> m_lastHanded;   // counted, so its address cannot be reused meanwhile
  unsigned int m_lastPending = 0;  // hand-overs of m_lastHanded not yet reported sent
  bool m_turnTaken = false;        // a writer passed its wait and has not handed its buffer yet

  // Buffers recorded and not yet handed to the stream, in recording order (a
  // null buffer: the close), and whether a thread is handing them over now.
  // Guarded by m_writeLock. No lock of ours is held while the stream is
  // called: a reliable-UDP stream's Write takes its connection's lock, under
  // which that stack delivers messages whose handling writes here (keep-alive
  // echoes, rate-control answers, the logon result). A writer that finds the
  // queue being handed over leaves its buffer to that thread, which hands it
  // after the ones before it.
  struct HandOver {
    CRefObj<IBuffer> buffer;
    bool no_ack;  // through the no-ack writer when there is one
  };
  std::deque<HandOver> m_handOverQueue;
  bool m_handingOver = false;

  // Buffers kept for reuse (at most kSpareBytes each), dropped when the
  // stream ends: those of earlier writes for WriteBuffer (one or two are out
  // at a time), those of earlier reads for ReceiveBuffer (as many as the
  // plugin has yet to read, and more while it falls behind).
  static constexpr unsigned long kSpareBytes = 256ul << 10;
  static constexpr unsigned int kMaxSpares = 16;
  struct Spares {
    explicit Spares(unsigned int n) : count(n) {}
    void Drop();
    const unsigned int count;  // slots in use, at most kMaxSpares
    CRefObj<IBuffer> slot[kMaxSpares];
    unsigned int next = 0;  // the slot to replace when every spare is still out
  };
  CRefObj<IBuffer> SpareBuffer(Spares& spares, unsigned long capacity);
  std::mutex m_spareLock;  // guards both spare sets
  Spares m_writeSpares{3};
  Spares m_readSpares{kMaxSpares};

  std::mutex m_nameLock;  // guards the two name copies
  std::string m_localName;
  std::string m_peerName;
};
