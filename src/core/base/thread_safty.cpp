/*
 * Implements the re-entrant token by packing owner and hold count into one 64-bit atomic word, so
 * each change to either is a single compare-and-swap, retried until no other thread raced it.
 */
#include "core/base/thread_safty.h"

#include <cassert>

namespace {
// The owner goes in the high word and the count in the low one: Pack(5, 2) gives
// 0x0000000500000002.
constexpr uint64_t Pack(int32_t owner, int32_t count) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(owner)) << 32) | static_cast<uint32_t>(count);
}
int32_t CountOf(uint64_t s) { return static_cast<int32_t>(static_cast<uint32_t>(s)); }
int32_t OwnerOf(uint64_t s) { return static_cast<int32_t>(static_cast<uint32_t>(s >> 32)); }
}  // namespace

IThreadSaftyImpl::~IThreadSaftyImpl() { assert(CountOf(m_state.load()) == 0 && "m_lOwnerRef ==0"); }

long IThreadSaftyImpl::Owner() const { return OwnerOf(m_state.load(std::memory_order_acquire)); }

bool IThreadSaftyImpl::Monopolize(long owner) {
  uint64_t cur = m_state.load(std::memory_order_acquire);
  for (;;) {
    int32_t count = CountOf(cur);
    assert(count >= 0 && "m_lOwnerRef >=0");
    uint64_t next;
    // A free token (count 0) goes to the caller, whatever stale owner the word still names.
    if (count == 0) {
      next = Pack(static_cast<int32_t>(owner), 1);
    } else if (OwnerOf(cur) == static_cast<int32_t>(owner)) {
      next = Pack(OwnerOf(cur), count + 1);
    } else {
      return false;
    }
    // On failure compare_exchange_weak reloads cur, so the loop decides again on fresh state.
    if (m_state.compare_exchange_weak(cur, next, std::memory_order_acq_rel)) return true;
  }
}

long IThreadSaftyImpl::Relinquish() {
  uint64_t cur = m_state.load(std::memory_order_acquire);
  for (;;) {
    int32_t count = CountOf(cur) - 1;
    assert(count >= 0 && "m_lOwnerRef >=0");
    // The owner word is kept when the count reaches 0, so Owner() still answers the last holder.
    if (m_state.compare_exchange_weak(cur, Pack(OwnerOf(cur), count), std::memory_order_acq_rel)) return count;
  }
}
