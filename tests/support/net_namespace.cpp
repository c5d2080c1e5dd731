/*
 * Provides namespace helpers built on fork and unshare instead of named namespaces, so what they
 * make goes away when the child process exits. run_in_net_namespace runs a test body in a child
 * with fresh network, mount and UTS namespaces and reports its GoogleTest result as an exit
 * status. override_file is meant to be called inside that body. ListenerNamespace keeps a paused
 * child that holds a listening socket, reports readiness over a pipe, and is reached later through
 * nsenter on its pid.
 */
#include "support/net_namespace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/child_process.h"

namespace quorv::test {

bool can_create_net_namespace() {
  if (::geteuid() != 0) return false;
  pid_t pid = ::fork();
  // The probe runs in a throwaway child, so the test process keeps its own namespaces.
  if (pid == 0) ::_exit(::unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWUTS) == 0 ? 0 : 1);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int run_in_net_namespace(const std::function<void()>& body) {
  // Flushing before fork keeps buffered stdout from being printed twice, once by each process.
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Exit codes 2, 3 and 4 tell which setup step failed, as distinct from 1 for a failed
    // assertion.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWUTS) != 0) ::_exit(2);
    // Mounts made here must not reach the rest of the machine.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(3);
    if (!shell("ip link set lo up")) ::_exit(4);
    body();
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A death by signal maps to 128 plus the signal number, as a shell reports it: SIGKILL gives
  // 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool override_file(const std::string& path, const std::string& content) {
  char name[] = "/tmp/quorv-override-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) return false;
  // A short write counts as failure, but the file is still closed and unlinked.
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::fchmod(fd, 0644);
  ::close(fd);
  // The bind mount exists only in this mount namespace, which was made private in
  // run_in_net_namespace.
  ok = ok && ::mount(name, path.c_str(), nullptr, MS_BIND, nullptr) == 0;
  ::unlink(name);  // the bind mount keeps the file alive
  return ok;
}

bool shell(const std::string& command) {
  std::fflush(stdout);
  return std::system(command.c_str()) == 0;
}

int ethtool_link(const std::string& interface_name) {
  // The trailing "true" lets the shell succeed even when ethtool fails, so only the printed text
  // decides the answer.
  std::string out = run_program({"sh", "-c", "ethtool " + interface_name + " 2>/dev/null; true"});
  if (out.find("Link detected: yes") != std::string::npos) return 1;
  if (out.find("Link detected: no") != std::string::npos) return 0;
  return -1;
}

bool wait_ethtool_link(const std::string& interface_name, int state) {
  // The veth carrier follows its peer asynchronously.
  for (int i = 0; i < 50; ++i) {
    if (ethtool_link(interface_name) == state) return true;
    usleep(100 * 1000);
  }
  return ethtool_link(interface_name) == state;
}

ListenerNamespace::ListenerNamespace(int port) {
  int ready[2];
  // The pipe carries one byte from the child: 'r' once it listens, 'x' otherwise.
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    char result = 'x';
    int fd = -1;
    // Only the child's namespace changes. A failed unshare or socket call leaves fd at -1 and the
    // result at 'x'.
    if (::unshare(CLONE_NEWNET) == 0) fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<unsigned short>(port));
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 && ::listen(fd, 64) == 0) {
      result = 'r';
    }
    if (::write(ready[1], &result, 1) != 1 || result != 'r') ::_exit(1);
    // The child keeps its socket open by waiting for signals until it is killed.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char result = 0;
  // A pipe closed without a byte, as when the child died early, also counts as failure.
  bool ok = ::read(ready[0], &result, 1) == 1 && result == 'r';
  ::close(ready[0]);
  pid_ = pid;
  // On failure the child is killed and reaped, and pid_ set to -1 makes ok() false.
  if (!ok) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

ListenerNamespace::~ListenerNamespace() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool ListenerNamespace::shell(const std::string& command) const {
  // nsenter joins only the network namespace of pid_, and the command text is placed between
  // single quotes as given.
  return quorv::test::shell("nsenter -t " + std::to_string(pid_) + " -n sh -c '" + command + "'");
}

}  // namespace quorv::test
