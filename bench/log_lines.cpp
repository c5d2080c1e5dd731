// Logger throughput: 8 threads write 100k lines each through filelog, against
// the same lines formatted the same way and written with a bare fwrite+fflush
// under one mutex. Prints "RATIO log_lines <peer time / logger time>".
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_result.h"
#include "core/base/file_log.h"

namespace {

// The full run writes 8 × 100000 = 800000 lines, and the short run 80000.
constexpr int kThreads = 8;
const int kLines = FullOrShort(100000, 10000);

// Timing starts before the threads are created and ends after every join, so the cost of starting
// threads is counted. Each call to fn gets its thread index t.
template <class Fn>
double run_threads(Fn fn) {
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(fn, t);
  for (auto& th : threads) th.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double bench_logger(const std::string& dir) {
  filelog log;
  log.set_directory(dir);
  log.open("bench");
  // 1u << 30 is 1 GiB.
  log.set_size_limit(1u << 30);
  return run_threads([&log](int t) {
    for (int n = 0; n < kLines; ++n) log.write_log(1, "[bench] thread %d line %d of the benchmark", t, n);
  });
}

double bench_plain(const std::string& dir) {
  // Returns 0 if the file cannot be opened, and that makes the ratio 0.
  FILE* f = fopen((dir + "/plain.log").c_str(), "w+b");
  if (!f) return 0;
  std::mutex m;
  double secs = run_threads([&](int t) {
    char line[4200];
    for (int n = 0; n < kLines; ++n) {
      time_t now = ::time(nullptr);
      struct tm local;
      localtime_r(&now, &local);
      // The time and text are formatted outside the lock, so only the write and the flush are
      // serialized, as one line at a time.
      size_t len = strftime(line, sizeof line, "%Y-%m-%d %H:%M:%S\t", &local);
      len += snprintf(line + len, sizeof line - len, "- Info  -\t[bench] thread %d line %d of the benchmark\n", t, n);
      std::lock_guard<std::mutex> g(m);
      fwrite(line, 1, len, f);
      // Flushing each line under the lock hands every line to the OS before the next thread may
      // write.
      fflush(f);
    }
  });
  fclose(f);
  return secs;
}

void Measure() {
  char tmpl[] = "/tmp/quorv-bench-log-XXXXXX";
  if (!mkdtemp(tmpl)) throw CouldNotMeasure("no temporary folder");
  const std::string dir = tmpl;
  // The plain writer runs first; both write into the same temporary folder.
  double plain = bench_plain(dir);
  double logger = bench_logger(dir);
  std::filesystem::remove_all(dir);
  printf("fwrite+fflush: %d lines in %.3f s\n", kThreads * kLines, plain);
  printf("filelog:       %d lines in %.3f s\n", kThreads * kLines, logger);
  // A value above 1 means filelog was faster than the bare writer. The value is 0 when the
  // logger's time is 0.
  PrintRatio("log_lines", logger > 0 ? plain / logger : 0.0);
}

}  // namespace

int main() { return RunBenchmark(Measure); }
