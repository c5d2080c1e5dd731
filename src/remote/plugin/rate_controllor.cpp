#include "remote/plugin/rate_controllor.h"

#include <algorithm>
#include <chrono>

#include "core/base/tick.h"

RateControllor::RateControllor(uint64_t window, unsigned long wait_ms, std::function<uint64_t()> clock)
    : m_window(std::max<uint64_t>(window, 1)), m_waitMs(wait_ms), m_clock(std::move(clock)) {}

uint64_t RateControllor::Now() const {
  const uint64_t now = m_clock ? m_clock() : gettickcount();
  return now == 0 ? 1 : now;  // 0 means released
}

void RateControllor::Reset() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_sent = 0;
    m_acked = 0;
    m_activeSince = 0;
    ++m_resets;
  }
  m_wake.notify_all();
}

int RateControllor::WaitForSend(uint64_t size) {
  std::unique_lock<std::mutex> hold(m_lock);
  // Until the peer's first report the window is not enforced: a peer that
  // does no rate control is not held back. From then on it always is; a
  // throttle that let go again whenever the window was open once would let
  // a peer that stopped reporting be sent any amount.
  if (m_activeSince != 0 && !WithinWindowLocked()) {
    // Woken only by a change that matters: the window reopened, or a reset.
    // Reports that arrived while nobody waited are no pass, so a writer
    // never goes on with the window still full.
    const uint64_t resets = m_resets;
    const bool woken = m_wake.wait_for(hold, std::chrono::milliseconds(m_waitMs),
                                       [&] { return m_resets != resets || WithinWindowLocked(); });
    if (m_resets != resets) return quorv::kRateStop;
    if (!woken) return quorv::kRateStillOver;
  }
  m_sent += size;
  return quorv::kRateGoOn;
}

void RateControllor::IncreaseSentSize(uint64_t size) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_sent += size;
}

void RateControllor::UpdateTransferedSize(uint64_t acknowledged) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // A peer can acknowledge bytes of a write not yet counted as sent (it is
    // counted after its hand-over); unclamped, sent minus acknowledged would
    // wrap and the window would never open again.
    m_acked = std::min(acknowledged, m_sent);
    if (m_activeSince == 0) m_activeSince = Now();
  }
  m_wake.notify_all();
}

uint64_t RateControllor::Sent() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_sent;
}

uint64_t RateControllor::Acknowledged() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_acked;
}

bool RateControllor::Reported() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_activeSince != 0;
}
