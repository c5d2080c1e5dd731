/*
 * Test doubles for the stream layer. RecordingHandler stores every notification a stream sends,
 * under a mutex, and wakes waiters so a test can block until a given notice arrives.
 * ScriptedStream is a CBaseStream whose low-level read, peek and write follow queues of scripted
 * steps (bytes, would-block, failure) instead of a socket. It also records the written bytes and
 * turns each completion hook into a NotifyHandler call. A test scripts steps, drives the base
 * receive and send routines through Feed or Unblock, then inspects the notices and the written
 * text.
 */
#include "support/scripted_stream.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/buffer/mem_alloctor.h"

namespace quorv::test {

bool RecordingHandler::Handle(IBaseStream* stream, IBaseStream::NotifyType code, IBuffer* buffer, unsigned long count) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // The buffer's text is copied at notification time, so later changes to the buffer do not
    // alter the record.
    m_notices.push_back(Notice{code, count, BufferText(buffer), buffer, stream});
  }
  // Notified after the lock is released, so woken waiters can take it at once.
  m_changed.notify_all();
  // on_notice runs outside the lock, so it may call Notices, CountOf or WaitFor without
  // deadlocking.
  if (on_notice) on_notice(stream, code, buffer, count);
  return true;
}

std::vector<Notice> RecordingHandler::Notices() const {
  std::lock_guard<std::mutex> lock(m_lock);
  // Returns a copy, so the caller can look at it while other threads keep recording.
  return m_notices;
}

std::vector<IBaseStream::NotifyType> RecordingHandler::Codes() const {
  std::lock_guard<std::mutex> lock(m_lock);
  std::vector<IBaseStream::NotifyType> codes;
  for (const auto& n : m_notices) codes.push_back(n.code);
  return codes;
}

size_t RecordingHandler::CountOf(IBaseStream::NotifyType code) const {
  std::lock_guard<std::mutex> lock(m_lock);
  size_t n = 0;
  // The comparison adds as 0 or 1.
  for (const auto& notice : m_notices) n += notice.code == code;
  return n;
}

bool RecordingHandler::WaitFor(IBaseStream::NotifyType code, size_t n, int timeout_ms) const {
  return WaitUntil(
      [&](const std::vector<Notice>& notices) {
        size_t seen = 0;
        for (const auto& notice : notices) seen += notice.code == code;
        return seen >= n;
      },
      timeout_ms);
}

bool RecordingHandler::WaitUntil(const std::function<bool(const std::vector<Notice>&)>& pred, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(m_lock);
  // The predicate is checked under m_lock before sleeping and after each notify, so notices
  // recorded before the call also count.
  return m_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return pred(m_notices); });
}

void RecordingHandler::Clear() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_notices.clear();
}

ScriptedStream::ScriptedStream(IBaseStream::StreamType type, bool connected) : CBaseStream(type, connected) {}

void ScriptedStream::ScriptRead(const std::string& piece) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_reads.push_back(Step{Step::kBytes, piece, 0, 0});
}

void ScriptedStream::ScriptReadWouldBlock() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_reads.push_back(Step{Step::kWouldBlock, {}, 0, 0});
}

void ScriptedStream::ScriptReadFailure(int err) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_reads.push_back(Step{Step::kFailure, {}, 0, err});
}

// Queues one piece and at once runs the base receive routine over it, returning that routine's
// result.
int ScriptedStream::Feed(const std::string& piece) {
  ScriptRead(piece);
  return RecvRout(true);
}

void ScriptedStream::ScriptWrite(size_t max_bytes) {
  std::lock_guard<std::mutex> lock(m_lock);
  // Caps what one write call accepts: after ScriptWrite(3), a 10-byte write sends 3.
  m_writes.push_back(Step{Step::kBytes, {}, max_bytes, 0});
}

void ScriptedStream::ScriptWriteWouldBlock() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_writes.push_back(Step{Step::kWouldBlock, {}, 0, 0});
}

void ScriptedStream::ScriptWriteFailure(int err) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_writes.push_back(Step{Step::kFailure, {}, 0, err});
}

void ScriptedStream::BlockWrites(bool blocked) {
  std::lock_guard<std::mutex> lock(m_lock);
  // While blocked and no write steps are queued, write accepts nothing yet reports success.
  m_writesBlocked = blocked;
}

int ScriptedStream::Unblock() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_writesBlocked = false;
    // Queued write steps are dropped, so the send routine that follows meets an unrestricted
    // stream.
    m_writes.clear();
  }
  return SendRout(true);
}

std::string ScriptedStream::Written() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_written;
}

void ScriptedStream::Connect() {
  // Marked connected before the notice, so the handler already sees the stream as connected.
  SetConnected(true);
  NotifyHandler(IBaseStream::client_connect, nullptr, 0);
}

long ScriptedStream::LastReadMs() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_lastReadMs;
}

long ScriptedStream::LastWriteMs() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_lastWriteMs;
}

int ScriptedStream::ReadCalls() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_readCalls;
}

int ScriptedStream::DisconnectCode() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_disconnectCode;
}

bool ScriptedStream::Disconnect_impl(int code) {
  // When the base class refuses, no code is recorded and no disconnect notice is sent.
  if (!CBaseStream::Disconnect_impl(code)) return false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_disconnectCode = code;
  }
  NotifyHandler(IBaseStream::client_disconnect, nullptr, 0);
  return true;
}

// Serves read and peek from the front read step. A bytes step copies at most size bytes. With
// consume, the copied prefix is removed and the step is popped once empty, so a 10-byte step read
// with size 4 gives 4, 4, then 2. A would-block step is popped and returns true with got 0. A
// failure step sets errno and returns false. An empty queue acts like would-block without popping.
bool ScriptedStream::Take(char* dst, long size, long& got, long ms, bool consume) {
  got = 0;
  bool would_block = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_readCalls;
    m_lastReadMs = ms;
    if (m_reads.empty()) {
      would_block = true;
    } else {
      Step& step = m_reads.front();
      switch (step.kind) {
        case Step::kBytes: {
          size_t n = std::min(step.bytes.size(), static_cast<size_t>(size));
          std::memcpy(dst, step.bytes.data(), n);
          got = static_cast<long>(n);
          if (consume) {
            step.bytes.erase(0, n);
            if (step.bytes.empty()) m_reads.pop_front();
          }
          return true;
        }
        case Step::kWouldBlock:
          m_reads.pop_front();
          would_block = true;
          break;
        case Step::kFailure:
          errno = step.err;
          m_reads.pop_front();
          return false;
      }
    }
  }
  // The hook runs after the lock is released, so it may script further reads.
  if (would_block && on_read_would_block) on_read_would_block();
  return true;
}

// read consumes what it returns; peek leaves the same bytes for the next call.
bool ScriptedStream::read(char* dst, long size, long& got, long ms) { return Take(dst, size, got, ms, true); }

bool ScriptedStream::peek(char* dst, long size, long& got, long ms) { return Take(dst, size, got, ms, false); }

bool ScriptedStream::write(const char* src, long size, long& sent, long ms) {
  std::lock_guard<std::mutex> lock(m_lock);
  sent = 0;
  m_lastWriteMs = ms;
  size_t allowed = static_cast<size_t>(size);
  // Each write call consumes one step when any are queued; the step is copied before it is popped.
  if (!m_writes.empty()) {
    Step step = m_writes.front();
    m_writes.pop_front();
    // Would-block: success with sent left at 0.
    if (step.kind == Step::kWouldBlock) return true;
    if (step.kind == Step::kFailure) {
      errno = step.err;
      return false;
    }
    // Size 10 with a step max of 4 appends 4 bytes and reports 4 sent.
    allowed = std::min(allowed, step.max);
  } else if (m_writesBlocked) {
    return true;
  }
  // With no step limiting it and writes not blocked, the whole write is accepted.
  m_written.append(src, allowed);
  sent = static_cast<long>(allowed);
  return true;
}

// These overrides turn each base-stream completion callback into a handler notice with the
// matching code.
bool ScriptedStream::read_done(IBuffer* buffer, unsigned long total) {
  return NotifyHandler(IBaseStream::read_completed, buffer, total);
}

bool ScriptedStream::write_done(IBuffer* buffer, unsigned long total) {
  return NotifyHandler(IBaseStream::write_completed, buffer, total);
}

bool ScriptedStream::read_step(IBuffer* buffer, unsigned long n) {
  return NotifyHandler(IBaseStream::read_tranf, buffer, n);
}

bool ScriptedStream::peek_done(IBuffer* buffer, unsigned long n) {
  return NotifyHandler(IBaseStream::peek_tranf, buffer, n);
}

bool ScriptedStream::write_step(IBuffer* buffer, unsigned long n) {
  return NotifyHandler(IBaseStream::write_tranf, buffer, n);
}

std::string BufferText(IBuffer* buffer) {
  // A null buffer, or one without memory, yields empty text.
  if (!buffer || !buffer->GetPointer()) return {};
  return std::string(buffer->GetPointer(), buffer->GetSize());
}

CRefObj<IBuffer> TextBuffer(const std::string& text) { return cpy2buf(text.data(), text.size()); }

}  // namespace quorv::test
