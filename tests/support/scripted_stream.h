// Test doubles for the asynchronous streams: RecordingHandler (records every
// notification of a stream and waits for them) and ScriptedStream (a
// concrete CBaseStream whose read, peek and write primitives answer from a
// script: pieces of bytes, would-block or failure).
// Both are thread-safe: scripts and records are guarded by mutexes, and any
// thread may feed a ScriptedStream while another issues requests.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/stream/base_stream.h"

namespace quorv::test {

// One notification as the handler saw it.
struct Notice {
  IBaseStream::NotifyType code;
  unsigned long count;
  std::string data;                 // the buffer's bytes at delivery (empty without a buffer)
  const IBuffer* buffer = nullptr;  // identity only, not counted
  const IBaseStream* stream = nullptr;
};

class RecordingHandler : public IBaseStream::IBaseHandler {
 public:
  using IBaseStream::IBaseHandler::Handle;
  bool Handle(IBaseStream* stream, IBaseStream::NotifyType code, IBuffer* buffer, unsigned long count) override;

  std::vector<Notice> Notices() const;
  std::vector<IBaseStream::NotifyType> Codes() const;
  size_t CountOf(IBaseStream::NotifyType code) const;
  // Waits until `code` has been seen at least `n` times; false on time-out.
  bool WaitFor(IBaseStream::NotifyType code, size_t n = 1, int timeout_ms = 20000) const;
  // Waits until `pred` holds over the notices so far; false on time-out.
  bool WaitUntil(const std::function<bool(const std::vector<Notice>&)>& pred, int timeout_ms = 20000) const;
  void Clear();

  // Runs after each notification is recorded, on the delivering thread,
  // without the handler's lock: lets a test react inside a notification.
  std::function<void(IBaseStream*, IBaseStream::NotifyType, IBuffer*, unsigned long)> on_notice;

 private:
  mutable std::mutex m_lock;  // guards m_notices
  mutable std::condition_variable m_changed;
  std::vector<Notice> m_notices;
};

class ScriptedStream : public CBaseStream {
 public:
  explicit ScriptedStream(IBaseStream::StreamType type = IBaseStream::connecting, bool connected = true);

  // Read side: each step answers one read or peek. A read smaller than a
  // piece takes its front and leaves the rest first in line; a peek never
  // consumes. With no step left a read would block.
  void ScriptRead(const std::string& piece);
  void ScriptReadWouldBlock();
  void ScriptReadFailure(int err);
  // Appends a piece and reports readiness (RecvRout(true)) on this thread.
  int Feed(const std::string& piece);

  // Write side: each step answers one write. With no step left a write takes
  // everything, or blocks after BlockWrites(true).
  void ScriptWrite(size_t max_bytes);
  void ScriptWriteWouldBlock();
  void ScriptWriteFailure(int err);
  void BlockWrites(bool blocked);
  // Lets every write through again and reports readiness (SendRout(true)).
  int Unblock();
  std::string Written() const;

  // Marks the connection up and delivers client_connect.
  void Connect();

  // The `ms` the last read/peek or write primitive was given.
  long LastReadMs() const;
  long LastWriteMs() const;
  int ReadCalls() const;
  int DisconnectCode() const;  // code of the Disconnect that closed the stream; -1 before

  // Runs inside a read or peek primitive that is about to answer
  // would-block, on the thread running the loop (the stream's busy word is
  // held). A test uses it to land a readiness report in that window.
  std::function<void()> on_read_would_block;

  bool Disconnect_impl(int code) override;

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
  struct Step {
    enum Kind { kBytes, kWouldBlock, kFailure } kind;
    std::string bytes;  // kBytes on the read side
    size_t max = 0;     // kBytes on the write side
    int err = 0;
  };
  bool Take(char* dst, long size, long& got, long ms, bool consume);

  mutable std::mutex m_lock;  // guards every field below
  std::deque<Step> m_reads;
  std::deque<Step> m_writes;
  bool m_writesBlocked = false;
  std::string m_written;
  long m_lastReadMs = 0;
  long m_lastWriteMs = 0;
  int m_readCalls = 0;
  int m_disconnectCode = -1;
};

// Bytes of a buffer as a string.
std::string BufferText(IBuffer* buffer);
// A buffer of the default allocator holding `text`.
CRefObj<IBuffer> TextBuffer(const std::string& text);

}  // namespace quorv::test
