/*
 * Keeps m_backlog equal to the bytes handed to the socket stream and not yet reported written.
 * Each write adds its bytes before queueing them, and a failed write or a completion subtracts
 * them again.
 */
#include "vpn/router/router_sock_stream.h"

// The compare-and-swap loop stops at zero, so subtracting more than the count never wraps the
// unsigned counter.
void CRouterSockStream::Take(uint64_t bytes) {
  uint64_t now = m_backlog.load();
  while (!m_backlog.compare_exchange_weak(now, now >= bytes ? now - bytes : 0)) {
  }
}

int CRouterSockStream::Write_impl(IBuffer* buffer, unsigned long size, unsigned long ms) {
  // Counted before queueing: the completion may come before the call returns.
  m_backlog += size;
  const int result = CSockStream::Write_impl(buffer, size, ms);
  if (result == -1) Take(size);
  return result;
}

// A gathered write counts the sum of all its items, and the whole sum is taken back if the write
// fails.
int CRouterSockStream::Write_impl(_WRITE_BUF* items, unsigned long count, unsigned long ms) {
  uint64_t total = 0;
  for (unsigned long i = 0; i < count; ++i) total += items[i].size;
  m_backlog += total;
  const int result = CSockStream::Write_impl(items, count, ms);
  if (result == -1) Take(total);
  return result;
}

bool CRouterSockStream::write_done(IBuffer* buffer, unsigned long total) {
  Take(total);
  return CSockStream::write_done(buffer, total);
}
