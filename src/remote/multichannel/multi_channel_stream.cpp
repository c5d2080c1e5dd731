// The multi-channel stream's user side: binding, operations and their routing
// between the two channels, and the reports to the stream's handler. The
// channel notifications are in multi_channel_channels.cpp.
#include "remote/multichannel/multi_channel_stream.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/base/file_log.h"
#include "core/base/log_rate_limit.h"
#include "core/base/tick.h"
#include "core/buffer/mem_alloctor.h"

namespace {

using Hold = std::lock_guard<CMutexLock>;

// A stream exists from its first channel's request head on, before any
// logon, so what a peer makes of its channels is written through the network
// rate limit: one line a minute of each kind, by direction (read, peek,
// write) where the direction picks the line.
constexpr const char* kNoForwardKinds[] = {"multichannel read, no forward", "multichannel peek, no forward",
                                           "multichannel write, no forward"};
// Each array is indexed by Dir, so kRead, kPeek and kWrite have to stay 0, 1 and 2 in that order.
constexpr const char* kForwardClosedKinds[] = {"multichannel read, forward closed", "multichannel peek, forward closed",
                                               "multichannel write, forward closed"};
constexpr const char* kOwedNoForwardKinds[] = {
    "multichannel read owed, no forward", "multichannel peek owed, no forward", "multichannel write owed, no forward"};
constexpr const char* kNoP2PKinds[] = {"multichannel read, no p2p", "multichannel peek, no p2p",
                                       "multichannel write, no p2p"};

}  // namespace

// The two handler members are the ones Bind installs on the forward channel and on the P2P
// channel.
CMultiChannelStream::CMultiChannelStream(IBaseStream::StreamType type)
    : m_forwardHandler(*this), m_p2pHandler(*this), NOACK(*this), m_type(type), m_lock("CMultiChannelStream") {}

CMultiChannelStream::~CMultiChannelStream() = default;

bool CMultiChannelStream::BindForwardStream(IBaseStream* stream, IStreamInfoImpl* info, IWriteNoAck* no_ack) {
  return Bind(m_forward, false, stream, info, no_ack);
}

bool CMultiChannelStream::BindP2PStream(IBaseStream* stream, IStreamInfoImpl* info, IWriteNoAck* no_ack) {
  return Bind(m_p2p, true, stream, info, no_ack);
}

void CMultiChannelStream::MarkForwardRelayed() {
  Hold hold(m_lock);
  // The relayed mark belongs to the forward channel bound now. Nothing is marked when none is
  // bound, and OnForwardDisconnect replaces the whole slot.
  if (m_forward.stream) m_forward.relayed = true;
}

bool CMultiChannelStream::ForwardRelayed() {
  Hold hold(m_lock);
  return m_forward.stream && m_forward.relayed;
}

bool CMultiChannelStream::Bind(Channel& slot, bool p2p, IBaseStream* stream, IStreamInfoImpl* info,
                               IWriteNoAck* no_ack) {
  if (!stream) return false;
  bool refused;
  {
    Hold hold(m_lock);
    // One channel of a kind at a time, and one P2P channel per stream: its
    // handshake totals describe the forward channel only up to the switch.
    refused = m_closed || slot.stream || (p2p && m_p2pBound);
    if (!refused) {
      slot.stream = stream;
      slot.info = info;
      slot.no_ack = no_ack;
      // m_p2pBound is never cleared, so once a P2P channel has ended, no second one can bind.
      if (p2p) m_p2pBound = true;
    }
  }
  if (refused) {
    CLogRateLimit::network().write("", "multichannel further channel", LOG_LEVEL_WARNING,
                                   "[MultiChannel] refused a further %s channel %s", p2p ? "p2p" : "forward",
                                   stream->GetPeerName());
    // A refused channel is disconnected without ever getting this stream's handler or property.
    stream->Disconnect(0);
    return false;
  }
  stream->Handler(p2p ? static_cast<IBaseStream::IBaseHandler*>(&m_p2pHandler) : &m_forwardHandler);
  stream->AddProperty(static_cast<IBaseStream*>(this));
  flogger::s_logger.write_log(LOG_LEVEL_DEBUG, p2p ? "bind a p2p stream @ %d" : "bind a forward stream @ %d",
                              p2p ? 2 : 1);
  return true;
}

int CMultiChannelStream::Read_impl(IBuffer* buffer, unsigned long length, unsigned long timeout) {
  CRefObj<IBuffer> target(buffer);
  // A split read fills one buffer from both channels, so it must exist now.
  if (!target) target = g_pMemAlloctor->GetFreeBuffer(length);
  // If the allocation fails, the read fails at once with -1 and nothing is queued.
  if (!target) return -1;
  return Submit(kRead, Task{target, length, timeout, false});
}

int CMultiChannelStream::Peek_impl(IBuffer* buffer, unsigned long length, unsigned long timeout) {
  // Unlike a read, a peek passes its buffer on as it is, even when null.
  return Submit(kPeek, Task{CRefObj<IBuffer>(buffer), length, timeout, false});
}

int CMultiChannelStream::Write_impl(IBuffer* buffer, unsigned long length, unsigned long timeout) {
  return WriteNoAck(buffer, length, timeout, false);
}

int CMultiChannelStream::WriteNoAck(IBuffer* buffer, unsigned long length, unsigned long timeout, bool no_ack) {
  return Submit(kWrite, Task{CRefObj<IBuffer>(buffer), length, timeout, no_ack});
}

int CMultiChannelStream::Write_impl(IBaseStream::_WRITE_BUF* items, unsigned long count, unsigned long timeout) {
  // No lock across the elements: a channel may call back under a lock of its
  // own. Each element is queued in order behind the one before.
  for (unsigned long i = 0; items && i < count; ++i) Write(items[i].buffer, items[i].size, timeout);
  return 0;
}

bool CMultiChannelStream::SplitPendingLocked(Dir dir) const {
  if (dir == kRead) return m_ReadLeftBuf.buffer.get() != nullptr;
  if (dir == kWrite) return m_WriteLeftBuf.buffer.get() != nullptr;
  return false;
}

int32_t CMultiChannelStream::OwedReadLocked() const {
  // The bytes still to read on the forward channel come from the peer's reported forward writes,
  // set against this side's forward reads before and after the switch.
  return quorv::MultiChannelOwed(m_peerShake.forward_write, m_fwdReadTotal, m_fwdReadsAfter);
}

int32_t CMultiChannelStream::OwedWriteLocked() const {
  return quorv::MultiChannelOwed(m_peerShake.forward_read, m_fwdWriteTotal, m_fwdWritesAfter);
}

bool CMultiChannelStream::ForwardNeededLocked() const {
  // The totals before the switch plus the parts after it must equal what the forward channel has
  // completed. For example, 500 requested before and 40 after, with 520 received, leaves 20 bytes
  // in flight, so the channel is still needed.
  if (m_fwdReadTotal + m_fwdReadsAfter != m_forwardReceived) return true;   // a forward read is outstanding
  if (m_fwdWriteTotal + m_fwdWritesAfter != m_forwardWritten) return true;  // a forward write is outstanding
  if (m_eP2pState == CONNECTED) return OwedReadLocked() > 0 || OwedWriteLocked() > 0;
  return false;  // before the switch: decided when the peer's handshake arrives
}

CMultiChannelStream::Route CMultiChannelStream::RouteLocked(Dir dir, const Task& task, Call& call) {
  call = Call();
  // The task's buffer, length and timeout are copied into the call; only the owed case below
  // shortens the length.
  call.buffer = task.buffer;
  call.length = task.length;
  call.timeout = task.timeout;
  const Call::What plain = dir == kRead ? Call::kRead : dir == kPeek ? Call::kPeek : Call::kWrite;
  const int level = dir == kWrite ? LOG_LEVEL_ERROR : LOG_LEVEL_WARNING;

  // While no P2P channel is switched in, everything goes to the forward channel, and reads and
  // writes add to the totals the handshake will later report.
  if (m_eP2pState == UNCONNECTED) {
    if (!m_forward.stream) {
      CLogRateLimit::network().write(
          "", kNoForwardKinds[dir], level,
          "[MultiChannel] local forward stream has not connect when p2p state is UNCONNECTED @ %d", 10 + dir);
      return Route::kFail;
    }
    if (!m_forward.stream->IsConnect()) {
      CLogRateLimit::network().write(
          "", kForwardClosedKinds[dir], level,
          "[MultiChannel] local forward stream has disconnect when p2p state is UNCONNECTED @ %d", 20 + dir);
      return Route::kFail;
    }
    // Peeks consume nothing, so they add nothing the peer would have to send.
    if (dir == kRead) m_fwdReadTotal += static_cast<uint32_t>(task.length);
    if (dir == kWrite) m_fwdWriteTotal += static_cast<uint32_t>(task.length);
    call.what = plain;
    call.channel = m_forward.stream;
    return Route::kCall;
  }

  // During the handshake, tasks wait in m_tasks because FlushDir and TrytoFlush do nothing in this
  // state. SwitchToP2P, or a P2P disconnect, flushes them afterwards.
  if (m_eP2pState == SHAKE_HANDLES) {
    if (dir == kRead) {
      CLogRateLimit::network().write(
          "", "multichannel read in handshake", LOG_LEVEL_INFO,
          "[MultiChannel] read data(size:%lu,timeout:%lu) when p2p state is SHAKE_HANDLES @ %d", task.length,
          task.timeout, 30);
    } else if (dir == kPeek) {
      CLogRateLimit::network().write("", "multichannel peek in handshake", LOG_LEVEL_WARNING,
                                     "[MultiChannel] peek data when p2p state is SHAKE_HANDLES @ %d", 31);
    } else {
      flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "write data when p2p state is SHAKE_HANDLES @ %d", 32);
    }
    return Route::kQueue;
  }

  // CONNECTED: the forward channel first carries what is still owed on it.
  const int32_t owed = dir == kWrite ? OwedWriteLocked() : OwedReadLocked();
  // Only tasks that carry a buffer take the owed path. Read_impl always supplies one, while a peek
  // or write with a null buffer goes straight to the P2P channel.
  if (owed > 0 && task.buffer) {
    if (!m_forward.stream) {
      CLogRateLimit::network().write(
          "", kOwedNoForwardKinds[dir], dir == kWrite ? LOG_LEVEL_DEBUG : LOG_LEVEL_WARNING,
          dir == kWrite ? "[MultiChannel] write data when p2p state is CONNECTED when forward stream is "
                          "null @ %d"
                        : "[MultiChannel] local forward stream has not connect when p2p state is "
                          "CONNECTED @ %d",
          40 + dir);
      // A forward channel still to come carries them once it binds; one that
      // has ended never will, and nothing may wait for it.
      return m_forwardGone ? Route::kEnd : Route::kQueue;
    }
    // No more than the owed amount goes on the forward channel. For example, a 100-byte write with
    // 30 bytes owed sends 30 there and records a split with 70 left for the P2P channel once that
    // part completes. If the task fits within the debt, left is 0 and its forward completion ends
    // it.
    const unsigned long n = std::min<unsigned long>(task.length, static_cast<unsigned long>(owed));
    call.what = plain;
    call.channel = m_forward.stream;
    call.length = n;
    if (dir == kRead) {
      m_fwdReadsAfter += static_cast<uint32_t>(n);
      m_ReadLeftBuf = ReadLeft{task.buffer, task.length, task.length - n, false};
    } else if (dir == kWrite) {
      flogger::s_logger.write_log(
          LOG_LEVEL_DEBUG, "[MultiChannel] write data when p2p state is CONNECTED, writed data %ld / peer read  %ld",
          static_cast<long>(m_fwdWriteTotal + m_fwdWritesAfter), static_cast<long>(m_peerShake.forward_read));
      m_fwdWritesAfter += static_cast<uint32_t>(n);
      m_WriteLeftBuf = WriteLeft{task.buffer, task.length, task.length - n, nullptr};
    }
    return Route::kCall;
  }

  if (!m_p2p.stream) {
    if (dir == kRead) {
      CLogRateLimit::network().write("", kNoP2PKinds[dir], LOG_LEVEL_WARNING,
                                     "[MultiChannel] p2p stream is null when p2p state is CONNECTED @ %d", 50);
    } else if (dir == kPeek) {
      CLogRateLimit::network().write("", kNoP2PKinds[dir], LOG_LEVEL_WARNING,
                                     "[MultiChannel] p2p stream is null, p2p state is CONNECTED @ %d", 51);
    } else {
      CLogRateLimit::network().write("", kNoP2PKinds[dir], LOG_LEVEL_ERROR, "[MultiChannel] p2p stream is null @ %d",
                                     52);
    }
    return Route::kFail;
  }
  call.channel = m_p2p.stream;
  call.what = plain;
  // The no-ack path needs both the caller's no_ack flag and a no-ack writer bound with the P2P
  // channel; otherwise the task is a plain write.
  if (dir == kWrite && task.no_ack && m_p2p.no_ack) {
    call.what = Call::kWriteNoAck;
    call.no_ack = m_p2p.no_ack;
  }
  return Route::kCall;
}

int CMultiChannelStream::Perform(const Call& call) {
  switch (call.what) {
    case Call::kRead:
      return call.channel->Read(call.buffer.get(), call.length, call.timeout);
    case Call::kPeek:
      return call.channel->Peek(call.buffer.get(), call.length, call.timeout);
    case Call::kWrite:
      return call.channel->Write(call.buffer.get(), call.length, call.timeout);
    case Call::kWriteNoAck:
      return call.no_ack->Write(call.buffer.get(), call.length, call.timeout);
    case Call::kNone:
      break;
  }
  return -1;
}

int CMultiChannelStream::Submit(Dir dir, Task task) {
  Call call;
  Route route;
  {
    Hold hold(m_lock);
    // Once the stream is closed, every operation fails at once.
    if (m_closed) return -1;
    // Behind a pending split, queued task or hand-over of this direction, a
    // later operation waits its turn instead of overtaking.
    if (m_handing[dir] > 0 || !m_tasks[dir].empty() || SplitPendingLocked(dir)) {
      m_tasks[dir].push_back(std::move(task));
      return 0;
    }
    route = RouteLocked(dir, task, call);
    if (route == Route::kQueue) {
      m_tasks[dir].push_back(std::move(task));
      return 0;
    }
    // m_handing counts calls handed to a channel outside the lock. While it is non-zero, later
    // tasks of that direction queue, so none can reach a channel ahead of this one.
    if (route == Route::kCall) ++m_handing[dir];
  }
  if (route == Route::kFail) return -1;
  if (route == Route::kEnd) {
    EndStream("bytes are owed on a forward channel that has ended");
    return -1;
  }
  // The channel is called without m_lock held, because its completion may come straight back into
  // OnForward or OnP2P, which take m_lock.
  const int answer = Perform(call);
  // Handed lowers the count and then drains whatever queued in this direction in the meantime.
  Handed(dir);
  return answer;
}

void CMultiChannelStream::Handed(Dir dir) {
  {
    Hold hold(m_lock);
    --m_handing[dir];
  }
  FlushDir(dir);
}

void CMultiChannelStream::FlushDir(Dir dir) {
  for (;;) {
    Call call;
    Route route;
    {
      Hold hold(m_lock);
      // Draining stops at the first obstacle: a closed stream, the handshake, another hand-over, a
      // split in progress or an empty queue. A split's completion calls TrytoFlush again.
      if (m_closed || m_eP2pState == SHAKE_HANDLES || m_handing[dir] > 0 || SplitPendingLocked(dir) ||
          m_tasks[dir].empty()) {
        return;
      }
      Task task = std::move(m_tasks[dir].front());
      m_tasks[dir].pop_front();
      route = RouteLocked(dir, task, call);
      if (route == Route::kQueue) {
        // A task that still has to wait goes back to the front of the queue, so it keeps its
        // place.
        m_tasks[dir].push_front(std::move(task));
        return;
      }
      if (route == Route::kCall) ++m_handing[dir];
    }
    if (route != Route::kCall) {
      // It was answered "queued": failing it now would leave its caller
      // waiting for a completion that never comes.
      EndStream("a queued operation has no channel left");
      return;
    }
    // The channel's answer goes nowhere, because the caller was already answered 0 when the task
    // was queued.
    Perform(call);
    Hold hold(m_lock);
    --m_handing[dir];
  }
}

bool CMultiChannelStream::TrytoFlush(unsigned int mask) {
  {
    Hold hold(m_lock);
    // During the handshake nothing is flushed and the caller gets false.
    if (m_closed || m_eP2pState == SHAKE_HANDLES) return false;
  }
  // The mask bits are 1 for read, 2 for peek and 4 for write. kFlushAll (7) covers all three,
  // kFlushReads (3) covers reads and peeks, and kFlushWrites (4) covers writes only.
  if (mask & 1) FlushDir(kRead);
  if (mask & 2) FlushDir(kPeek);
  if (mask & 4) FlushDir(kWrite);
  return true;
}

void CMultiChannelStream::EndStream(const char* why) {
  CLogRateLimit::network().write("", "multichannel end", LOG_LEVEL_WARNING, "[MultiChannel] %s: closing the stream",
                                 why);
  Disconnect(0);
}

bool CMultiChannelStream::Disconnect_impl(int reason) {
  CRefObj<IBaseStream> forward;
  CRefObj<IBaseStream> p2p;
  {
    Hold hold(m_lock);
    // Only the first call closes the channels; later calls answer false.
    if (m_closed) return false;
    m_closed = true;
    forward = m_forward.stream;
    p2p = m_p2p.stream;
  }
  // The channels are disconnected after m_lock is released, because their disconnect notifications
  // come back into OnForward and OnP2P, which take it.
  if (forward) forward->Disconnect(reason);
  if (p2p) p2p->Disconnect(reason);
  // Without an open channel no channel reports back: report here.
  HandleDisconnect();
  return true;
}

bool CMultiChannelStream::ChannelOpen(const Channel& channel) const {
  return channel.stream && !channel.stream->IsClosed();
}

void CMultiChannelStream::HandleConnect() {
  {
    Hold hold(m_lock);
    // The connection is reported at most once and never after close. With no handler yet,
    // m_connected is still set but nothing is announced, and m_connectAnnounced stays false, which
    // is what GetP2PInfo reports.
    if (m_connected || m_closed) return;
    m_connected = true;
    if (!Handler()) return;
    m_connectAnnounced = true;
  }
  OnConnect();
  Notify(IBaseStream::client_connect, nullptr, 0);
}

void CMultiChannelStream::HandleDisconnect() {
  {
    Hold hold(m_lock);
    // The disconnect is reported only once and only when neither channel is still open. Each
    // channel's end calls this method, so the last channel to close is the one that triggers the
    // report.
    if (m_disconnectReported || ChannelOpen(m_forward) || ChannelOpen(m_p2p)) return;
    m_disconnectReported = true;
    m_closed = true;
    // Queued operations will never run; their buffers go now.
    for (auto& tasks : m_tasks) tasks.clear();
  }
  OnDisconenct();
  Notify(IBaseStream::client_disconnect, nullptr, 0);
}

void CMultiChannelStream::Notify(IBaseStream::NotifyType code, IBuffer* buffer, unsigned long count) {
  if (code != IBaseStream::client_connect && code != IBaseStream::client_disconnect) {
    Hold hold(m_lock);
    // Data notifications stop after the disconnect report; connect and disconnect notifications
    // themselves always pass.
    if (m_disconnectReported) return;
  }
  // keep holds a reference to this stream for the duration of the handler call, so the stream
  // stays alive even if the handler releases its own reference.
  CRefObj<IBaseStream> keep(this);
  if (IBaseStream::IBaseHandler* handler = Handler()) handler->Handle(this, code, buffer, count);
}

bool CMultiChannelStream::IsConnect_impl() const {
  Hold hold(m_lock);
  return m_connected && !m_closed;
}

bool CMultiChannelStream::IsClosed_impl() const {
  Hold hold(m_lock);
  return m_closed;
}

bool CMultiChannelStream::HadConnected_impl() const {
  Hold hold(m_lock);
  return m_connected;
}

void* CMultiChannelStream::SetUserData_impl(void* data) {
  Hold hold(m_lock);
  void* old = m_userData;
  m_userData = data;
  return old;
}

void* CMultiChannelStream::GetUserData_impl() const {
  Hold hold(m_lock);
  return m_userData;
}

const char* CMultiChannelStream::CopyName(char* text, const Channel& channel, bool peer) const {
  CRefObj<IBaseStream> stream;
  {
    Hold hold(m_lock);
    stream = channel.stream;
  }
  // The name is read without the lock and then copied under it into the caller's 64-byte buffer.
  // Longer names are cut to 63 characters, and an unbound channel gives empty text.
  const char* name = stream ? (peer ? stream->GetPeerName() : stream->GetStreamName()) : "";
  Hold hold(m_lock);
  std::strncpy(text, name ? name : "", 63);
  text[63] = '\0';
  return text;
}

const char* CMultiChannelStream::GetStreamName_impl() const {
  bool p2p;
  {
    Hold hold(m_lock);
    p2p = m_eP2pState == CONNECTED;
  }
  // Names follow the active channel: the P2P channel's once CONNECTED, otherwise the forward
  // channel's.
  return CopyName(m_streamName, p2p ? m_p2p : m_forward, false);
}

const char* CMultiChannelStream::GetPeerName_impl() const {
  bool p2p;
  {
    Hold hold(m_lock);
    p2p = m_eP2pState == CONNECTED;
  }
  return CopyName(m_peerName, p2p ? m_p2p : m_forward, true);
}

const char* CMultiChannelStream::GetP2PPeerName() { return CopyName(m_p2pPeerName, m_p2p, true); }

const char* CMultiChannelStream::GetForwardPeerName() { return CopyName(m_forwardPeerName, m_forward, true); }

bool CMultiChannelStream::IsP2POk() {
  Hold hold(m_lock);
  return m_eP2pState == CONNECTED;
}

bool CMultiChannelStream::IsForwardOk() {
  Hold hold(m_lock);
  // This is true only while a forward channel is bound and the stream has connected at some point.
  return m_forward.stream && m_connected;
}

CMultiChannelStream::P2PState CMultiChannelStream::State() {
  Hold hold(m_lock);
  return m_eP2pState;
}

uint64_t CMultiChannelStream::get_TotalRecv() {
  Hold hold(m_lock);
  // Sums both channels' counters. A channel whose slot has been reset adds nothing, so the sum can
  // drop when a channel ends.
  return (m_forward.info ? m_forward.info->get_TotalRecv() : 0) + (m_p2p.info ? m_p2p.info->get_TotalRecv() : 0);
}

uint64_t CMultiChannelStream::get_TotalSend() {
  Hold hold(m_lock);
  return (m_forward.info ? m_forward.info->get_TotalSend() : 0) + (m_p2p.info ? m_p2p.info->get_TotalSend() : 0);
}

float CMultiChannelStream::get_CurrnetPacketPercent() {
  Hold hold(m_lock);
  IStreamInfoImpl* info = m_eP2pState == CONNECTED ? m_p2p.info : m_forward.info;
  return info ? info->get_CurrnetPacketPercent() : 0.0f;
}

bool CMultiChannelStream::GetP2PInfo(unsigned long& first, unsigned long& second) {
  Hold hold(m_lock);
  if (m_eP2pState != CONNECTED) return false;
  if (m_p2p.info) m_p2p.info->GetP2PInfo(first, second);
  // first is then set to whether the connect reached a handler; only second keeps the P2P
  // channel's value.
  first = m_connectAnnounced ? 1 : 0;
  return true;
}
