// Session-id failures from new addresses, as a flood of requests with a
// made-up session cookie makes them: one a millisecond on the sessions' own
// clock, each from an address that never failed before, in a /24 of its own
// (a network that never failed either, so that no failure is refused by its
// network rather than counted, and past the addresses' table each is counted
// against its network, the dearer way). Times the first
// 1,000 failures and the last 1,000 of a flood of 100,000 (the count can be
// given as the first argument), best of five floods, on the caller's thread
// as on the reactor that serves the requests.
// Prints both rates, the failure table's size and the entries looked at per
// failure in each, and last "RATIO failure_table <rate at the end / rate at
// the start>": 1 when a failure costs the same however many addresses
// failed before.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_result.h"
#include "remote/endpoint/controller_sessions.h"

namespace {

constexpr int kWindow = 1000;
constexpr int kFloods = 5;

struct Window {
  double seconds = 0;
  double visited_per_failure = 0;
  size_t entries = 0;
};

std::string Address(int i) {
  return std::to_string(10 + (i >> 16 & 127)) + "." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255) +
         ".1";
}

// One flood of `addresses` failures; the first and the last window timed.
void Flood(int addresses, Window* first, Window* last) {
  uint64_t now = 1000000;
  CControllerSessions sessions(CControllerSessions::Settings(), [&now] { return now; });
  sessions.SetPasswordSource([] { return std::string("the owner's password"); });
  // The addresses' names are made before the clock starts.
  std::string names[kWindow];
  auto run = [&](int from, Window* window) {
    for (int i = 0; i < kWindow; ++i) names[i] = Address(from + i);
    const auto before = sessions.FailureTable();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kWindow; ++i) {
      if (sessions.Check("0123456789abcdef0123456789abcdef", names[i].c_str()))
        throw CouldNotMeasure("a made-up id passed");
      ++now;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto after = sessions.FailureTable();
    if (after.failures - before.failures != kWindow) throw CouldNotMeasure("a check was not counted as a failure");
    if (window->seconds == 0 || seconds < window->seconds) window->seconds = seconds;
    window->visited_per_failure = static_cast<double>(after.visited - before.visited) / kWindow;
    window->entries = after.entries;
  };
  run(0, first);
  for (int i = kWindow; i < addresses - kWindow; ++i) {
    sessions.Check("0123456789abcdef0123456789abcdef", Address(i).c_str());
    ++now;
  }
  run(addresses - kWindow, last);
}

void Measure(int addresses) {
  if (addresses < 2 * kWindow) throw CouldNotMeasure("fewer than 2,000 addresses");
  Window first, last;
  for (int flood = 0; flood < kFloods; ++flood) Flood(addresses, &first, &last);
  const double first_rate = kWindow / first.seconds;
  const double last_rate = kWindow / last.seconds;
  std::printf("first %d of %d addresses: %.0f failures/s, table of %zu, %.1f entries looked at per failure\n", kWindow,
              addresses, first_rate, first.entries, first.visited_per_failure);
  std::printf("last %d of %d addresses:  %.0f failures/s, table of %zu, %.1f entries looked at per failure\n", kWindow,
              addresses, last_rate, last.entries, last.visited_per_failure);
  PrintRatio("failure_table", last_rate / first_rate);
}

}  // namespace

int main(int argc, char** argv) {
  // The short run's flood still passes the table's bound many times over.
  const int addresses = argc > 1 ? std::atoi(argv[1]) : FullOrShort(100000, 20000);
  return RunBenchmark([addresses] { Measure(addresses); });
}
