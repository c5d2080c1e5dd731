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

long CpuTicks(pid_t pid) {
  std::ifstream in(ProcDir(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 > text.size()) return -1;
  std::istringstream fields(text.substr(paren + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return -1;
  return utime + stime;
}

}  // namespace quorv::test
