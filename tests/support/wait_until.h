// Bounded polling for tests that wait on something outside the process (the
// kernel, a child program, a file): checks `done` every `interval_ms` (10 ms
// unless said) until it holds or `timeout_ms` ran out. A check that starts a
// program of its own (xdotool, xwininfo) wants a longer interval: at 100 a
// second such checks take the CPU the program under test needs.
// Header-only, no state.
#pragma once

#include <chrono>
#include <thread>

namespace quorv::test {

template <class F>
bool wait_until(F done, int timeout_ms = 10000, int interval_ms = 10) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  }
  return true;
}

}  // namespace quorv::test
