/*
 * Measures this process's memory. It uses the sanitizer runtime's allocation counter when that
 * weak symbol is linked. Otherwise it falls back to glibc's mallinfo2, or to the VmRSS line of the
 * /proc status file.
 */
#include "support/process_memory.h"

#include <malloc.h>

#include <fstream>
#include <string>

// Declared weak: its address is null unless a sanitizer runtime defines it, which the checks below
// test.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace quorv::test {

size_t AllocatedBytes() {
  if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
  return mallinfo2().uordblks;
}

long ResidentKib() { return ResidentKibOf(0); }

long ResidentKibOf(pid_t pid) {
  std::ifstream status(pid > 0 ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    // rfind at position 0 is a prefix test; stol skips the leading blanks and stops before " kB".
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

long HeldKib() {
  if (__sanitizer_get_current_allocated_bytes) return static_cast<long>(AllocatedBytes() / 1024);
  return ResidentKib();
}

}  // namespace quorv::test
