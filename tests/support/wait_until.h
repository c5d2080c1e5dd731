// Bounded polling for tests that wait on something outside the process (the
// kernel, a child program, a file): checks `done` every 10 ms until it holds
// or `timeout_ms` ran out.
// Header-only, no state.
#pragma once

#include <chrono>
#include <thread>

namespace quorv::test {

template <class F>
bool wait_until(F done, int timeout_ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace quorv::test
