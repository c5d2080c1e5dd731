// Timing helper shared by the benchmark programs.
#pragma once

#include <chrono>

#include "bench_result.h"

// The shortest wall time of three runs of `run` (one in the short run), in
// seconds.
template <class F>
double best_seconds(F&& run) {
  double best = 1e9;
  const int rounds = FullOrShort(3, 1);
  for (int round = 0; round < rounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    run();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (s < best) best = s;
  }
  return best;
}
