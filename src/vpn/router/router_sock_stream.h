// CRouterSockStream: the socket stream under a router connection's TLS
// layer. It counts the bytes handed to it and not yet written to the socket:
// the TLS layer completes a write once it is encrypted, so only here does a
// connection that cannot keep up show, and the group's send thread stops
// feeding it frames (CClientRouterHandler::SendFrame).
// Threading: the counter is atomic; writes come from the reactor thread and
// the send thread, completions on the reactor thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/stream/sock_stream.h"

class CRouterSockStream : public CSockStream {
 public:
  CRouterSockStream() : CSockStream(IBaseStream::connecting) {}

  // Bytes queued on the socket stream and not yet written.
  uint64_t Backlog() const { return m_backlog.load(); }

  int Write_impl(IBuffer* buffer, unsigned long size, unsigned long ms) override;
  int Write_impl(_WRITE_BUF* items, unsigned long count, unsigned long ms) override;

 protected:
  bool write_done(IBuffer* buffer, unsigned long total) override;

 private:
  void Take(uint64_t bytes);

  std::atomic<uint64_t> m_backlog{0};
};
