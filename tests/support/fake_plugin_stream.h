// A scripted IPluginStreamRaw for tests of the blocking plugin code: Read
// hands out the fed bytes in pieces of at most a set size and answers 1
// (nothing arrived) once they are used up; Write accepts at most a set number
// of bytes per call and can be made to fail after a number of calls.
// Held open (HoldOpen), Read instead waits for more bytes until EndInput, as a
// live connection does; WaitWritten waits (bounded) for what was written.
// Thread-safe: several writer threads may share one stream.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "core/base/reference.h"
#include "core/plugin/plugin_stream_raw.h"

namespace quorv::test {

class FakePluginStream : public IPluginStreamRaw, public CReference {
public:
  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }

  void Feed(const std::string &bytes) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_input += bytes;
    m_changed.notify_all();
  }
  void HoldOpen() {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_open = true;
  }
  void EndInput() {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_open = false;
    m_changed.notify_all();
  }
  // Waits until `done` holds for the bytes written so far; `done` runs under
  // the stream's lock.
  bool WaitWritten(const std::function<bool(const std::string &)> &done,
                   int timeout_ms = 20000) {
    std::unique_lock<std::mutex> hold(m_mutex);
    return m_changed.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                              [&] { return done(m_written); });
  }
  void SetReadLimit(size_t bytes) { m_readLimit = bytes; }
  void SetWriteLimit(size_t bytes) { m_writeLimit = bytes; }
  // Write calls after the first `calls` fail.
  void FailWritesAfter(int calls) { m_failAfter = calls; }

  std::string Written() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_written;
  }
  int WriteCalls() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_writeCalls;
  }
  int ReadCalls() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_readCalls;
  }
  size_t Unread() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_input.size() - m_readPos;
  }

  unsigned long Read(void *data, unsigned long length, unsigned long *got,
                     unsigned long) override {
    if (got)
      *got = 0;
    if (!data)
      return kPluginStreamNoDestination;
    std::unique_lock<std::mutex> hold(m_mutex);
    ++m_readCalls;
    m_changed.wait(hold,
                   [this] { return !m_open || m_input.size() > m_readPos; });
    const size_t left = m_input.size() - m_readPos;
    if (left == 0)
      return kPluginStreamNothingRead;
    const size_t n = std::min({left, static_cast<size_t>(length), m_readLimit});
    std::memcpy(data, m_input.data() + m_readPos, n);
    m_readPos += n;
    if (got)
      *got = n;
    return kPluginStreamOk;
  }

  unsigned long Write(const void *data, unsigned long length,
                      unsigned long *written, unsigned long) override {
    if (written)
      *written = 0;
    std::lock_guard<std::mutex> hold(m_mutex);
    ++m_writeCalls;
    if (m_failAfter >= 0 && m_writeCalls > m_failAfter)
      return kPluginStreamWriteFailed;
    const size_t n = std::min(static_cast<size_t>(length), m_writeLimit);
    m_written.append(static_cast<const char *>(data), n);
    m_changed.notify_all();
    if (written)
      *written = n;
    return kPluginStreamOk;
  }

  unsigned long Close() override { return 0; }
  bool GetP2PInfo(unsigned long &, unsigned long &) override { return false; }
  bool IsClose() override { return false; }
  unsigned long get_timeout() override { return 0; }
  unsigned long put_timeout(unsigned long ms) override { return ms; }
  uint64_t get_total_recv() override { return 0; }
  uint64_t get_total_send() override { return 0; }
  float get_currnet_packet_percent() override { return 0; }
  const char *get_local_name() override { return "fake-local"; }
  const char *get_peer_name() override { return "fake-peer"; }

private:
  std::mutex m_mutex;                // guards the fields below
  std::condition_variable m_changed; // input fed or ended, bytes written
  bool m_open = false;
  std::string m_input;
  size_t m_readPos = 0;
  std::string m_written;
  int m_readCalls = 0;
  int m_writeCalls = 0;
  size_t m_readLimit = ~size_t{0};
  size_t m_writeLimit = ~size_t{0};
  int m_failAfter = -1;
};

} // namespace quorv::test
