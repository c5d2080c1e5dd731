// What the tests of the real screen agent serving another account share: the
// account's session (its authority file in a folder of its own, inside the
// test's namespaces), the agent started with it, and the looks at the
// agent's process of the account's (which one it is, when it is ready, how it
// runs) and at the agent's threads. Header-only; needs root.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "session_display.h"
#include "support/child_process.h"
#include "support/net_namespace.h"
#include "support/other_user.h"
#include "support/process_cpu.h"
#include "support/quorvad_host.h"
#include "support/wait_until.h"

namespace quorv::test {

// The account of the session the agent is started from ("daemon": an account
// the password database knows, other than the one that takes over later).
constexpr uid_t kAccount = 1;

// Skips unless namespaces, other users and the programs are there.
#define SKIP_UNLESS_READY(...)                                                                 \
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";          \
  if (!test::other_user_unavailable().empty()) GTEST_SKIP() << test::other_user_unavailable(); \
  for (const char* program : {__VA_ARGS__}) {                                                  \
    if (!test::have_program(program)) GTEST_SKIP() << program << " not installed";             \
  }

// Inside the test's namespaces: the folders quorvad writes, the folder of
// the displays' sockets, and the account's authority file in a folder of the
// account's, with a cookie for the display (WriteAuthority's), which the
// test's own X clients (root's) use too. Empty when any of it fails.
inline std::string AccountSession(uid_t account = kAccount) {
  if (!MountServiceFolders() || !MakeSocketFolder()) return "";
  const std::string folder = AccountFolder(account);
  const std::string file = folder + "/xauth";
  if (folder.empty() || !WriteAuthority(file, account)) return "";
  ::setenv("XAUTHORITY", file.c_str(), 1);
  return file;
}

// The agent on `display` with XAUTHORITY=`authority` and the variables `env`
// ("NAME=value") besides, started through the command `through` (setpriv's,
// say) when there is one; its standard error is what the process reads from
// it (its standard output goes nowhere).
inline std::unique_ptr<ChildProcess> Agent(const std::string& display, const std::string& authority,
                                           const std::vector<std::string>& env = {},
                                           const std::vector<std::string>& through = {}) {
  std::vector<std::string> argv{
      "sh", "-c", "exec \"$@\" 2>&1 >/dev/null", "sh", "env", "DISPLAY=" + display, "XAUTHORITY=" + authority};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.insert(argv.end(), through.begin(), through.end());
  const std::vector<std::string> quorvad = QuorvadCommand(QUORV_BINARY_DIR, {"-a", "-c", kServiceConfigPath});
  argv.insert(argv.end(), quorvad.begin(), quorvad.end());
  return std::make_unique<ChildProcess>(argv);
}

// A field of /proc/<pid>/status ("Uid", "Groups", "PPid"), without its name
// and the blanks after it; empty when there is none.
inline std::string Status(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) != 0) continue;
    const size_t value = line.find_first_not_of(" \t", field.size() + 1);
    return value == std::string::npos ? "" : line.substr(value);
  }
  return "";
}

// The live child processes of `parent`.
inline std::vector<pid_t> Children(pid_t parent) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (const dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid > 0 && Status(pid, "PPid") == std::to_string(parent) && ProcessAlive(pid)) out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

// The thread of `pid` named `name` (its comm); -1 when none.
inline pid_t ThreadNamed(pid_t pid, const std::string& name) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return -1;
  pid_t found = -1;
  while (dirent* entry = ::readdir(dir)) {
    std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
    std::string line;
    if (entry->d_name[0] != '.' && std::getline(comm, line) && line == name) found = std::atoi(entry->d_name);
  }
  ::closedir(dir);
  return found;
}

// One thread of another process held still (ptrace's seize and interrupt)
// while the others run on, until this ends.
class HeldThread {
 public:
  explicit HeldThread(pid_t tid) : tid_(tid) {
    if (::ptrace(PTRACE_SEIZE, tid_, nullptr, nullptr) != 0) return;
    int status = 0;
    held_ = ::ptrace(PTRACE_INTERRUPT, tid_, nullptr, nullptr) == 0 && ::waitpid(tid_, &status, __WALL) == tid_;
  }
  ~HeldThread() { ::ptrace(PTRACE_DETACH, tid_, nullptr, nullptr); }
  HeldThread(const HeldThread&) = delete;
  HeldThread& operator=(const HeldThread&) = delete;
  bool held() const { return held_; }

 private:
  pid_t tid_;
  bool held_ = false;
};

// The agent's one process doing its X work, once there is one that is not
// `other`; -1 when none comes within `timeout_ms`.
inline pid_t XWorkProcess(pid_t agent, pid_t other = -1, int timeout_ms = kPeerWaitMs) {
  pid_t found = -1;
  wait_until(
      [&] {
        const std::vector<pid_t> children = Children(agent);
        found = children.size() == 1 && children[0] != other ? children[0] : -1;
        return found > 0;
      },
      timeout_ms, 20);
  return found;
}

// The line of the agent's log that says process `pid` is ready.
inline std::string ReadyLine(pid_t pid) { return "in process " + std::to_string(pid) + "\n"; }

// XWorkProcess, once the agent has said that it takes connections (before
// that the agent answers them itself, as for a display that is away).
inline pid_t ReadyXWork(pid_t agent, pid_t other = -1) {
  const pid_t pid = XWorkProcess(agent, other);
  if (pid < 0 || !wait_until([&] { return read_file(kServiceLogPath).find(ReadyLine(pid)) != std::string::npos; },
                             kPeerWaitMs, 20)) {
    return -1;
  }
  return pid;
}

// How `pid` runs: "uid=U gid=G groups=[...] dumpable=0|1" ("dumpable" read
// from who owns /proc/<pid>/fd: root for a process that is not dumpable).
inline std::string Credentials(pid_t pid) {
  struct stat st;
  const bool owned_by_root = ::stat(("/proc/" + std::to_string(pid) + "/fd").c_str(), &st) == 0 && st.st_uid == 0;
  return "uid=" + Status(pid, "Uid") + " gid=" + Status(pid, "Gid") + " groups=[" + Status(pid, "Groups") +
         "] dumpable=" + (owned_by_root ? "0" : "1");
}

// Credentials of a process of the account `uid` of primary group `gid`: its
// ids real, effective, saved and for the file system, and no other group.
inline std::string AccountCredentials(uid_t uid = kAccount, gid_t gid = kAccount) {
  const auto all = [](unsigned id) {
    const std::string one = std::to_string(id);
    return one + "\t" + one + "\t" + one + "\t" + one;
  };
  return "uid=" + all(uid) + " gid=" + all(gid) + " groups=[] dumpable=0";
}

}  // namespace quorv::test
