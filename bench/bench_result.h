// How a benchmark program ends. Its RATIO lines come last, printed through
// PrintRatio. A benchmark that could not measure (a set-up step failed, a
// program or a permission it needs is missing, a side moved nothing) says why
// on stderr and exits with kCouldNotMeasure, so that a run that measured
// nothing never passes for a success. main's work runs inside RunBenchmark:
//
//   void Measure() { ...; if (!server.ok()) throw CouldNotMeasure("nginx did not start"); ... }
//   int main() { return RunBenchmark(Measure); }
//
// With QUORV_BENCH_SHORT=1 in the environment a benchmark makes the short
// run (a few seconds): a check that it still measures and prints its RATIO
// lines, whose figures are not worth quoting. Its sizes and rounds come from
// FullOrShort.
//
// Single-threaded use: PrintRatio and RunBenchmark run on main's thread.
#pragma once

#include <errno.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

// The exit status of a benchmark that could not measure.
constexpr int kCouldNotMeasure = 2;

// Thrown anywhere in a benchmark's work; what() says why it could not measure.
class CouldNotMeasure : public std::runtime_error {
 public:
  explicit CouldNotMeasure(const std::string& why) : std::runtime_error(why) {}
};

// True in the short run (QUORV_BENCH_SHORT=1).
inline bool ShortRun() {
  const char* value = std::getenv("QUORV_BENCH_SHORT");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// `full` for a measurement, `short_run` in the short run.
template <class T>
T FullOrShort(T full, T short_run) {
  return ShortRun() ? short_run : full;
}

namespace bench_result {
inline int g_printed = 0;  // RATIO lines printed
inline int g_missing = 0;  // RATIO lines without a value
}  // namespace bench_result

// Prints "RATIO <name> <value>" with `decimals` decimals. A value that is not
// a positive finite number means a side measured nothing: the line is not
// printed, stderr says so, and RunBenchmark ends with kCouldNotMeasure once
// the remaining lines are out.
inline void PrintRatio(const std::string& name, double value, int decimals = 3) {
  if (!std::isfinite(value) || value <= 0) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: could not measure %s (ratio %g)\n", program_invocation_short_name, name.c_str(), value);
    ++bench_result::g_missing;
    return;
  }
  std::printf("RATIO %s %.*f\n", name.c_str(), decimals, value);
  ++bench_result::g_printed;
}

// Runs `work`, a benchmark's main, and answers main's exit status: 0 when it
// printed its RATIO lines, kCouldNotMeasure with the reason on stderr when it
// threw, a RATIO had no value, or none was printed. A benchmark whose work
// runs in a forked process calls this in that process and _exits with it.
template <class Work>
int RunBenchmark(Work&& work) {
  std::string why;
  try {
    work();
  } catch (const std::exception& e) {
    why = e.what();
  }
  std::fflush(stdout);
  if (why.empty() && bench_result::g_missing == 0 && bench_result::g_printed == 0) why = "no RATIO line was printed";
  if (!why.empty()) std::fprintf(stderr, "%s: could not measure: %s\n", program_invocation_short_name, why.c_str());
  return why.empty() && bench_result::g_missing == 0 ? 0 : kCouldNotMeasure;
}
