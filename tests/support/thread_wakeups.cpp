/*
 * Reads each thread's voluntary context-switch count from /proc and turns two readings into a
 * count of wake-ups. ThreadSwitches takes a snapshot keyed by thread id. WakeupsSince takes a
 * fresh snapshot and subtracts the earlier one, so a test reads once before the program idles and
 * once after.
 */
#include "support/thread_wakeups.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace quorv::test {

namespace {

std::string ProcDir(pid_t pid) { return pid ? "/proc/" + std::to_string(pid) : std::string("/proc/self"); }

}  // namespace

std::map<int, long> ThreadSwitches(pid_t pid) {
  std::map<int, long> switches;
  const std::string tasks = ProcDir(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return switches;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream status(tasks + "/" + entry->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        // The number follows the colon, and atol skips the whitespace before it. A thread whose
        // status file cannot be read gets no entry, since getline fails at once.
        switches[std::atoi(entry->d_name)] = std::atol(line.c_str() + line.find(':') + 1);
      }
    }
  }
  ::closedir(dir);
  return switches;
}

long WakeupsSince(const std::map<int, long>& before, pid_t pid, std::string* by_thread) {
  long total = 0;
  for (const auto& [tid, count] : ThreadSwitches(pid)) {
    auto old = before.find(tid);
    const long woke = count - (old == before.end() ? 0 : old->second);
    total += woke;
    if (by_thread && woke > 0) *by_thread += " " + std::to_string(tid) + ":" + std::to_string(woke);
  }
  return total;
}

}  // namespace quorv::test
