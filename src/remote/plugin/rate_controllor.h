// The send throttle of a plugin stream. Once the peer has reported what it
// consumed (a rate-control response), a writer may have at most a window of
// plugin data sent and not yet reported consumed; past it the writer waits
// for a report, a second at a time, asking the peer for one between waits.
//
// RateControllor: the window throttle every plugin stream uses.
// NoneRateControllor: lets everything through.
//
// Threading: WaitForSend and IncreaseSentSize run on the plugin's writing
// threads, UpdateTransferedSize on the thread that delivers the stream's
// messages, Reset on that thread when the stream ends. One mutex guards the
// totals; a waiting writer is woken by every acknowledgement and by Reset.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "core/base/reference.h"

namespace quorv {

// Answers of IRateControllor::WaitForSend.
constexpr int kRateGoOn = 0;
constexpr int kRateStop = 1;       // the throttle was reset (the stream ended): stop waiting
constexpr int kRateStillOver = 2;  // a wait ran out with the window still full

constexpr uint64_t kRateWindowBytes = 1536000;
constexpr unsigned long kRateWaitMs = 1000;

}  // namespace quorv

class IRateControllor : public virtual IReference {
 public:
  // Zeroes the totals and releases a waiting writer (kRateStop).
  virtual void Reset() = 0;
  // Called after `size` bytes were handed to the stream; answers kRateGoOn
  // (then `size` counts as sent), kRateStop or kRateStillOver (nothing
  // counted).
  virtual int WaitForSend(uint64_t size) = 0;
  // Counts bytes sent without waiting.
  virtual void IncreaseSentSize(uint64_t size) = 0;
  // The peer's report of the bytes it has consumed in all.
  virtual void UpdateTransferedSize(uint64_t acknowledged) = 0;
};

class RateControllor : public IRateControllor, public CReference {
 public:
  // `clock` answers milliseconds (gettickcount without one).
  explicit RateControllor(uint64_t window = quorv::kRateWindowBytes, unsigned long wait_ms = quorv::kRateWaitMs,
                          std::function<uint64_t()> clock = nullptr);
  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }

  void Reset() override;
  int WaitForSend(uint64_t size) override;
  void IncreaseSentSize(uint64_t size) override;
  void UpdateTransferedSize(uint64_t acknowledged) override;

  // For tests and logs.
  uint64_t Sent();
  uint64_t Acknowledged();
  bool Reported();  // a report arrived since the last reset

 private:
  uint64_t Now() const;
  // Fewer than a window of bytes counted as sent are unreported; the write
  // just handed over (counted once the wait lets it go) is not among them.
  // So at most a window less one byte plus two writes are unreported: the
  // counted ones, the one just handed over and the one the writer hands over
  // next, before its own wait.
  bool WithinWindowLocked() const { return m_sent - m_acked < m_window; }

  const uint64_t m_window;
  const unsigned long m_waitMs;
  const std::function<uint64_t()> m_clock;

  std::mutex m_lock;               // guards the fields below
  std::condition_variable m_wake;  // an acknowledgement arrived, or Reset
  uint64_t m_sent = 0;
  uint64_t m_acked = 0;        // never above m_sent
  uint64_t m_activeSince = 0;  // time of the peer's first report; 0: none yet (nothing enforced)
  uint64_t m_resets = 0;       // Reset count: a waiter from before a reset stops
};

class NoneRateControllor : public IRateControllor, public CReference {
 public:
  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }
  void Reset() override {}
  int WaitForSend(uint64_t) override { return quorv::kRateGoOn; }
  void IncreaseSentSize(uint64_t) override {}
  void UpdateTransferedSize(uint64_t) override {}
};
