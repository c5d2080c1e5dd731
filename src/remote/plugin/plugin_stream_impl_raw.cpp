/*
 * Implements the raw plugin stream over a base stream: an input queue that the receive side fills
 * and plugin reads drain, plus an ordered write path. Received bytes are queued until the unread
 * total would pass a hard limit, and then the connection is dropped. MayReceive and ReadTaken
 * pause and resume receiving around a read-ahead mark. Writes in waiting modes first take a single
 * turn, which is free only when no writer holds it and the last handed-over buffer has no send
 * completion outstanding. HandOverInOrder passes buffers to the stream in queue order from one
 * thread at a time, and OnSendOk frees the turn once the last buffer's completions are counted
 * down. OnConnect resets this state; OnDisconnect and Close end tracking so that blocked writers
 * fail.
 */
#include "remote/plugin/plugin_stream_impl_raw.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/base/file_log.h"
#include "core/base/task_bind.h"
#include "core/base/tick.h"
#include "core/buffer/mem_alloctor.h"

namespace {

// The plugin time-out 0 means no limit; the queues read 0 as "do not wait".
unsigned long QueueWaitMs(unsigned long timeout) { return timeout == 0 ? kInfiniteMs : timeout; }

// Whether the caller's reference is the only one. A holder that let go
// published its last use of the bytes with its release; this reads it.
bool OnlyHolder(IBuffer* buffer) {
  // The temporary reference means the count Release returns includes the caller's, so 1 means only
  // the spare slot holds the buffer.
  buffer->AddRef();
  return buffer->Release() == 1;
}

}  // namespace

PluginStreamImplRaw::PluginStreamImplRaw(IBaseStream& stream) : m_stream(stream) {}

PluginStreamImplRaw::~PluginStreamImplRaw() = default;

bool PluginStreamImplRaw::OnConnect() {
  // Run on each connect, undoing a previous disconnect's CloseTracking.
  m_queInput.Reset();
  m_receiveHeld = false;
  std::lock_guard<std::mutex> hold(m_writeLock);
  m_tracking = true;
  m_lastPending = 0;
  m_turnTaken = false;
  return true;
}

bool PluginStreamImplRaw::OnSendOk(IBuffer* buffer) {
  {
    std::lock_guard<std::mutex> hold(m_writeLock);
    // Only completions for the most recently handed buffer count. If the same buffer was handed
    // twice, m_lastPending is 2, and only the second completion wakes waiting writers.
    if (!buffer || buffer != m_lastHanded.get() || m_lastPending == 0) return true;
    if (--m_lastPending > 0) return true;
  }
  m_writeCv.notify_all();
  return true;
}

bool PluginStreamImplRaw::OnDisconnect() {
  // The spares are dropped under their own lock, so SpareBuffer cannot hand one out at the same
  // time.
  m_queInput.Clear();
  CloseTracking();
  std::lock_guard<std::mutex> hold(m_spareLock);
  m_writeSpares.Drop();
  m_readSpares.Drop();
  return true;
}

CRefObj<IBuffer> PluginStreamImplRaw::WriteBuffer(unsigned long capacity) {
  return SpareBuffer(m_writeSpares, capacity);
}

CRefObj<IBuffer> PluginStreamImplRaw::ReceiveBuffer(unsigned long capacity) {
  return SpareBuffer(m_readSpares, capacity);
}

void PluginStreamImplRaw::Spares::Drop() {
  for (auto& spare : slot) spare = nullptr;
}

CRefObj<IBuffer> PluginStreamImplRaw::SpareBuffer(Spares& spares, unsigned long capacity) {
  // Buffers larger than kSpareBytes are never cached.
  if (capacity > kSpareBytes) return g_pMemAlloctor->GetFreeBuffer(capacity);
  std::lock_guard<std::mutex> hold(m_spareLock);
  // A large-enough idle buffer is emptied and returned at once. Otherwise the loop remembers an
  // empty slot or a too-small idle buffer as the place for a fresh one.
  int slot = -1;  // a slot whose buffer nobody else holds
  for (int i = 0; i < static_cast<int>(spares.count); ++i) {
    IBuffer* spare = spares.slot[i].get();
    if (!spare) {
      if (slot < 0) slot = i;
      continue;
    }
    if (!OnlyHolder(spare)) continue;
    if (spare->GetBufferSize() >= capacity) {
      spare->SetSize(0);
      return spares.slot[i];
    }
    slot = i;
  }
  CRefObj<IBuffer> fresh = g_pMemAlloctor->GetFreeBuffer(capacity);
  // A failed or undersized allocation yields null, and Write then reports an error.
  if (!fresh || fresh->GetBufferSize() < capacity) return nullptr;
  if (slot < 0) {
    // Every spare is still out: the oldest slot takes the new one.
    slot = static_cast<int>(spares.next);
    spares.next = (spares.next + 1) % spares.count;
  }
  spares.slot[slot] = fresh;
  return fresh;
}

void PluginStreamImplRaw::CloseTracking() {
  {
    std::lock_guard<std::mutex> hold(m_writeLock);
    // With tracking off, AwaitTurn stops waiting and fails, so writers blocked on a turn return.
    m_tracking = false;
  }
  m_writeCv.notify_all();
}

unsigned long PluginStreamImplRaw::Read(void* data, unsigned long size, unsigned long* count, unsigned long) {
  if (!data) return quorv::kPluginStreamNoDestination;
  if (count) *count = 0;
  if (m_stream.IsClosed()) return quorv::kPluginStreamReadClosed;
  // Blocks up to the plugin time-out (0: no limit) and copies at most size bytes.
  const unsigned long n = m_queInput.PopFront(data, size, QueueWaitMs(m_timeout.load()));
  if (n == 0) {
    flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "m_queInput.PopFrontBuffer == 0");
    return quorv::kPluginStreamNothingRead;
  }
  if (count) *count = n;
  // Each successful read may lift a receive pause.
  ReadTaken();
  return quorv::kPluginStreamOk;
}

unsigned long PluginStreamImplRaw::ReadInPlace(unsigned long size, CRefObj<IBuffer>* out) {
  if (!out) return quorv::kPluginStreamNoDestination;
  *out = nullptr;
  if (m_stream.IsClosed()) return quorv::kPluginStreamReadClosed;
  CRefObj<IBuffer> bytes = m_queInput.PopFrontView(size, QueueWaitMs(m_timeout.load()));
  if (!bytes) {
    flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "m_queInput.PopFrontBuffer == 0");
    return quorv::kPluginStreamNothingRead;
  }
  *out = std::move(bytes);
  ReadTaken();
  return quorv::kPluginStreamOk;
}

void PluginStreamImplRaw::ReadTaken() {
  // The exchange lets only one reader resume. With a read-ahead mark of 1000, receiving resumes
  // once fewer than 500 bytes are unread.
  if (m_receiveHeld.load() && m_queInput.QueuedBytes() < quorv::kPluginReadAheadBytes / 2 &&
      m_receiveHeld.exchange(false)) {
    Resume();
  }
}

void PluginStreamImplRaw::Resume() {
  // With a timer, the resume runs as a task on it. Without one, or if SetTimer fails, it runs on
  // this thread.
  if (ITimer* timer = m_resumeTimer.load()) {
    CRefObj<PluginStreamImplRaw> self(this);  // the stream too, until the task ran
    CRefObj<ITask> task(ITaskBind([self] { self->ResumeReceive(); }));
    if (timer->SetTimer(task.get(), 0, true)) return;
  }
  ResumeReceive();
}

bool PluginStreamImplRaw::MayReceive() {
  // Under the mark this returns true. Otherwise receiving is marked held and the result is false,
  // leaving ReadTaken to resume it.
  if (m_queInput.QueuedBytes() < quorv::kPluginReadAheadBytes) return true;
  m_receiveHeld = true;
  // A reader that took the bytes below the mark before the flag was up did
  // not see it: read on now instead of waiting for a resume that never comes.
  return m_queInput.QueuedBytes() < quorv::kPluginReadAheadBytes / 2 && m_receiveHeld.exchange(false);
}

unsigned long PluginStreamImplRaw::Write(const void* data, unsigned long length, unsigned long* count,
                                         unsigned long mode) {
  if (count) *count = 0;
  // (null, 0) becomes the empty write that closes the stream after earlier writes.
  if (!data && length == 0) return Write(static_cast<IBuffer*>(nullptr), mode);
  // The data is copied into a write buffer, often a reused spare. count is set only when the write
  // was accepted.
  CRefObj<IBuffer> buffer = WriteBuffer(length);
  if (!buffer) return 0x8007000E;
  std::memcpy(buffer->GetPointer(), data, length);
  buffer->SetSize(length);
  const unsigned long status = Write(buffer.get(), mode);
  if (status == quorv::kPluginStreamOk && count) *count = length;
  return status;
}

unsigned long PluginStreamImplRaw::AwaitTurn() {
  const unsigned long timeout = m_timeout.load();
  // With a timeout of 0 the deadline goes unused and the wait is unbounded.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  std::unique_lock<std::mutex> hold(m_writeLock);
  for (;;) {
    if (m_stream.IsClosed()) return quorv::kPluginStreamWriteFailed;
    if (!m_tracking) break;
    if (!m_turnTaken && m_lastPending == 0) {
      m_turnTaken = true;
      // Re-checked once the turn is ours: the stream may have closed meanwhile.
      if (!m_stream.IsClosed()) return quorv::kPluginStreamOk;
      m_turnTaken = false;
      hold.unlock();
      m_writeCv.notify_all();
      return quorv::kPluginStreamWriteFailed;
    }
    if (timeout == 0) {
      m_writeCv.wait(hold);
    } else if (m_writeCv.wait_until(hold, deadline) == std::cv_status::timeout) {
      // If the turn has come free by the deadline, the loop still takes it rather than failing.
      if (!m_turnTaken && m_lastPending == 0 && m_tracking) continue;
      break;
    }
  }
  hold.unlock();
  std::fputs("Write2Stream !pPop\r", stdout);
  std::fflush(stdout);
  return quorv::kPluginStreamWriteFailed;
}

void PluginStreamImplRaw::HandOverInOrder(IBuffer* buffer, bool no_ack, bool had_turn) {
  std::unique_lock<std::mutex> hold(m_writeLock);
  // Recorded before the hand-over: the completion may arrive inside Write.
  if (buffer) {
    // Handing the same buffer again while its completions are pending adds one expected completion
    // instead of restarting the count.
    if (buffer == m_lastHanded.get() && m_lastPending > 0) {
      ++m_lastPending;
    } else {
      m_lastHanded = buffer;
      m_lastPending = 1;
    }
  }
  // Only writes that took the turn clear it; no-wait writes never hold it.
  if (had_turn) m_turnTaken = false;
  m_handOverQueue.push_back(HandOver{CRefObj<IBuffer>(buffer), no_ack});
  // A writer that waited for the turn now waits for this buffer instead.
  m_writeCv.notify_all();
  if (m_handingOver) return;  // that thread hands this buffer after the earlier ones
  // Only this thread drains the queue, so buffers reach the stream in order. The lock is released
  // around each stream write because a completion may call OnSendOk, which takes it.
  m_handingOver = true;
  while (!m_handOverQueue.empty()) {
    HandOver next = std::move(m_handOverQueue.front());
    m_handOverQueue.pop_front();
    hold.unlock();
    // The no-ack writer is used only when the mode asks for it and one was set.
    IWriteNoAck* writer = next.no_ack ? m_noAck.load() : nullptr;
    if (!next.buffer) {
      // The stream sends an empty write as a close once earlier writes are out.
      m_stream.Write(static_cast<IBuffer*>(nullptr), 0, kInfiniteMs);
    } else if (writer) {
      writer->Write(next.buffer.get(), next.buffer->GetSize(), kInfiniteMs);
    } else {
      m_stream.Write(next.buffer.get(), next.buffer->GetSize(), kInfiniteMs);
    }
    next.buffer = nullptr;  // released outside the lock
    hold.lock();
  }
  m_handingOver = false;
}

void PluginStreamImplRaw::GiveTurnBack() {
  {
    std::lock_guard<std::mutex> hold(m_writeLock);
    m_turnTaken = false;
  }
  m_writeCv.notify_all();
}

unsigned long PluginStreamImplRaw::Write(IBuffer* buffer, unsigned long mode) {
  if (m_stream.IsClosed()) return quorv::kPluginStreamWriteFailed;
  CRefObj<IBaseStream> keep(&m_stream);
  const bool waits = mode != quorv::kPluginWriteNoWait;
  if (waits) {
    const unsigned long status = AwaitTurn();
    if (status != quorv::kPluginStreamOk) return status;
  }
  // A buffer with a mode above kPluginWriteNoWait is refused, and any turn taken for it is given
  // back so other writers are not stuck. A null buffer passes in any mode.
  if (buffer && mode > quorv::kPluginWriteNoWait) {
    if (waits) GiveTurnBack();
    return quorv::kPluginStreamBadMode;
  }
  HandOverInOrder(buffer, mode == quorv::kPluginWriteNoAck, waits);
  return quorv::kPluginStreamOk;
}

unsigned long PluginStreamImplRaw::Close() {
  // Unread input is dropped and blocked writers fail. The result is 0 when Disconnect succeeds, 1
  // otherwise.
  m_queInput.Clear();
  CloseTracking();
  return m_stream.Disconnect(0) ? 0 : 1;
}

bool PluginStreamImplRaw::IsClose() { return m_stream.IsClosed(); }

bool PluginStreamImplRaw::GetP2PInfo(unsigned long& first, unsigned long& second) {
  // Until StreamInfoImpl sets the info interface, these report false or zero.
  IStreamInfoImpl* info = m_info.load();
  return info ? info->GetP2PInfo(first, second) : false;
}

uint64_t PluginStreamImplRaw::get_total_recv() {
  IStreamInfoImpl* info = m_info.load();
  return info ? info->get_TotalRecv() : 0;
}

uint64_t PluginStreamImplRaw::get_total_send() {
  IStreamInfoImpl* info = m_info.load();
  return info ? info->get_TotalSend() : 0;
}

float PluginStreamImplRaw::get_currnet_packet_percent() {
  IStreamInfoImpl* info = m_info.load();
  return info ? info->get_CurrnetPacketPercent() : 0.0f;
}

const char* PluginStreamImplRaw::get_local_name() {
  std::lock_guard<std::mutex> hold(m_nameLock);
  // Kept in a member so the returned pointer outlives the lock, until the next call replaces it.
  m_localName = m_stream.GetStreamName();
  return m_localName.c_str();
}

const char* PluginStreamImplRaw::get_peer_name() {
  std::lock_guard<std::mutex> hold(m_nameLock);
  m_peerName = m_stream.GetPeerName();
  return m_peerName.c_str();
}

IWriteNoAck* PluginStreamImplRaw::NoAckImpl(IWriteNoAck* writer) {
  // Stored as given; each hand-over reads it at the time of the write.
  m_noAck = writer;
  return writer;
}

IStreamInfoImpl* PluginStreamImplRaw::StreamInfoImpl(IStreamInfoImpl* info) {
  m_info = info;
  return info;
}

bool PluginStreamImplRaw::QueueReceived(const void* data, unsigned long length) {
  // A push that would pass kPluginMaxUnreadBytes, or one the queue refuses, drops the connection.
  // With a limit of 1000 and 900 bytes unread, a 200-byte message closes the stream.
  const uint64_t unread = m_queInput.QueuedBytes();
  if (unread + length <= quorv::kPluginMaxUnreadBytes && m_queInput.TryPushBuffer(data, length)) return true;
  return InputFull(unread);
}

bool PluginStreamImplRaw::QueueReceived(const CRefObj<IBuffer>& buffer, unsigned long offset, unsigned long length) {
  const uint64_t unread = m_queInput.QueuedBytes();
  if (unread + length <= quorv::kPluginMaxUnreadBytes && m_queInput.TryPushShared(buffer, offset, length)) return true;
  return InputFull(unread);
}

bool PluginStreamImplRaw::InputFull(uint64_t unread) {
  // Already closed: report failure without logging or disconnecting again.
  if (m_stream.IsClosed()) return false;
  flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[plugin] %s: %llu bytes unread, the plugin does not read; closing",
                              m_stream.GetPeerName(), static_cast<unsigned long long>(unread));
  m_stream.Disconnect(0);
  return false;
}
