// Benchmark helper: a count of parts still running that the measuring thread
// waits on; any thread finishes a part.
#pragma once

#include <condition_variable>
#include <mutex>

struct Countdown {
  explicit Countdown(int parts = 1) : left(parts) {}
  void Finish() {
    std::lock_guard<std::mutex> hold(lock);
    --left;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> hold(lock);
    cv.wait(hold, [&] { return left <= 0; });
  }

  std::mutex lock;  // guards left
  std::condition_variable cv;
  int left;
};
