// How often the threads of a process wake, as the kernel counts it: the
// voluntary context switches of each thread (/proc/PID/task/*/status), for
// tests that hold an idle program to sleeping rather than polling.
// Thread-safe: reads /proc only.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

namespace quorv::test {

// Voluntary context switches of each thread of `pid` (0: this process), by
// thread id; empty when the process is gone.
std::map<int, long> ThreadSwitches(pid_t pid = 0);

// The wake-ups of `pid`'s threads since `before` was read (threads born
// since count whole, threads gone since count nothing). `by_thread`, when
// given, receives " tid:count" for each thread that woke, for a failure's
// message.
long WakeupsSince(const std::map<int, long>& before, pid_t pid = 0, std::string* by_thread = nullptr);

}  // namespace quorv::test
