/*
 * Wraps sem_queue as the send queue: a push waits without limit for room, a pop never waits, and
 * the suggested wait has no limit.
 */
#include "vpn/router/qos.h"

#include "core/base/tick.h"

bool CQos::Open() { return open(0); }

void CQos::Close() { close(); }

bool CQos::Push(const CRefObj<IBuffer>& frame, bool) { return push_timedwait(frame, kInfiniteMs, true) == 0; }

CRefObj<IBuffer> CQos::Pop() {
  CRefObj<IBuffer> frame;
  if (!peek(frame)) return {};
  return frame;
}

unsigned int CQos::WaitTime() const { return kInfiniteMs; }
