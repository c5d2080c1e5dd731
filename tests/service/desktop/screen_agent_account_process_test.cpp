// The process root's screen agent (quorvad -a as root, in namespaces of its
// own) starts for the X work of another account gives that account nothing of
// root's: at no moment of its start may the account trace it, read its
// memory or environment, or take its descriptors; it has no terminal,
// environment, working folder, umask or descriptor of root's; it ends with
// the agent. And nothing done on its side (its descriptors held, a tracer
// that never waits, floods down its channels) holds the agent: a new process
// comes, the stop ends in its time, and root's log keeps its lines. The
// account's attempts are made by a child of the test's that drops to the
// account; what code in the process could do, by the test (root) copying its
// descriptors or tracing it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "account_agent.h"
#include "agent_process.h"
#include "protocol/ipc/ipc_server.h"
#include "protocol/wire_constants.h"
#include "service/desktop/x_work_process.h"
#include "session_display.h"
#include "support/child_process.h"
#include "support/process_cpu.h"
#include "support/quorvad_host.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace quorv {
namespace {

using test::AccountSession;
using test::Agent;
using test::kAccount;
using test::ReadyXWork;
using test::ThreadNamed;

constexpr const char* kDisplay = test::kSessionDisplay;
constexpr const char* kKeeper = "x-work keeper";

// The agent's stop: its connections' wait, and 2 s more for the X work's
// process; then its own exit, with the sanitizers' checks at the end, which
// a busy machine may slow.
constexpr int kStopWaitMs = static_cast<int>(kIpcStopWaitMs) + 2000;
constexpr int kStopEndMs = kStopWaitMs + 5000;

// The wait for a new process of the account's after the last one ended: the
// agent starts one a second, and the start itself takes a moment.
constexpr int kNextProcessMs = 10000;

// A descriptor of this process's, closed with the object.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Descriptor `fd` of process `pid`, copied into this one (pidfd_getfd), as
// code running in that process could hand it on; -1 inside when it cannot be.
Fd CopyOf(pid_t pid, int fd) {
  const Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return Fd(pidfd.get() < 0 ? -1 : static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), fd, 0)));
}

// The descriptors of `pid` and what each is ("/dev/null", "pipe:[N]",
// "socket:[N]", a path).
std::map<int, std::string> Descriptors(pid_t pid) {
  std::map<int, std::string> out;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return out;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[4096];
    const ssize_t n = ::readlink((folder + "/" + entry->d_name).c_str(), target, sizeof(target));
    if (n > 0) out[std::atoi(entry->d_name)] = std::string(target, static_cast<size_t>(n));
  }
  ::closedir(dir);
  return out;
}

// The fields of /proc/<pid>/stat from its state on ([0] the state, [3] the
// session, [4] tty_nr).
std::vector<std::string> StatFields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) return {};
  std::istringstream fields(text.substr(paren + 1));
  return {std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
}

// The environment of `pid` ("NAME=value" each), read as root.
std::vector<std::string> Environment(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> out;
  for (std::string entry; std::getline(in, entry, '\0');) out.push_back(entry);
  return out;
}

std::string LinkTarget(const std::string& path) {
  char target[4096];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof(target));
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// The two channels of the account's process `process`, copied: its control
// socket (its one sequenced-packet socket) and the write end of its log pipe
// (the pipe whose other end `agent` holds); -1 inside for one not found.
struct Channels {
  Fd control, log;
};

Channels ChannelsOf(pid_t process, pid_t agent) {
  std::vector<std::string> agents;
  for (const auto& [fd, what] : Descriptors(agent)) agents.push_back(what);
  Channels channels;
  for (const auto& [fd, what] : Descriptors(process)) {
    Fd copy = CopyOf(process, fd);
    int type = 0;
    socklen_t size = sizeof(type);
    if (what.rfind("socket:", 0) == 0 && ::getsockopt(copy.get(), SOL_SOCKET, SO_TYPE, &type, &size) == 0 &&
        type == SOCK_SEQPACKET) {
      channels.control = std::move(copy);
    } else if (what.rfind("pipe:", 0) == 0 && std::find(agents.begin(), agents.end(), what) != agents.end()) {
      channels.log = std::move(copy);
    }
  }
  return channels;
}

// A child of this process running `body`, as root or dropped to kAccount
// (its uid and gid alone, no other group) as a program of the account's
// runs; killed with the object when it still runs. This process has one
// thread, so the child may do anything.
class Forked {
 public:
  enum class As { kRoot, kAccount };
  Forked(As as, const std::function<int()>& body) {
    std::fflush(stdout);
    pid_ = ::fork();
    if (pid_ != 0) return;
    if (as == As::kAccount && (::setgroups(0, nullptr) != 0 || ::setresgid(kAccount, kAccount, kAccount) != 0 ||
                               ::setresuid(kAccount, kAccount, kAccount) != 0)) {
      ::_exit(255);
    }
    // After the drop, which clears it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::_exit(body());
  }
  ~Forked() { Wait(0); }
  Forked(const Forked&) = delete;
  Forked& operator=(const Forked&) = delete;

  // Whether the child has ended (reaped then).
  bool Ended() {
    if (pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
    return pid_ <= 0;
  }
  // The body's answer once it ends within `timeout_ms`; -1 when it does not
  // (killed then) or ends otherwise.
  int Wait(int timeout_ms) {
    if (pid_ > 0 && !test::wait_until([&] { return Ended(); }, timeout_ms, 2)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      pid_ = -1;
      return -1;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Whether a ptrace stop's status is a signal-delivery stop (no event, not a
// system call's stop), whose signal a resume passes on.
bool IsSignalStop(int status) { return (status >> 16) == 0 && WSTOPSIG(status) != (SIGTRAP | 0x80); }

// A task this test traces (PTRACE_SEIZE). Its stops are waited for with a
// bound and passed on; an end is seen without reaping it (a tracer that
// never waits, as the process's own code could leave it). The task is let go
// when the object ends: stopped first when it runs, reaped when it ended.
class Tracee {
 public:
  // Seizes `tid` with `options`.
  Tracee(pid_t tid, long options) : tid_(tid) {
    traced_ = ::ptrace(PTRACE_SEIZE, tid_, nullptr, reinterpret_cast<void*>(options)) == 0;
  }
  // A task traced already: a child of a traced one, taken with it.
  explicit Tracee(pid_t tid) : tid_(tid), traced_(tid > 0) {}
  ~Tracee() { LetGo(); }
  Tracee(const Tracee&) = delete;
  Tracee& operator=(const Tracee&) = delete;

  bool traced() const { return traced_; }
  bool ended() const { return ended_; }

  // Waits for the task's next stop (taken) or end (left unreaped), within
  // `timeout_ms`: its wait status, or -1 when neither came.
  int Next(int timeout_ms) {
    if (!traced_ || ended_) return -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, tid_, &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT | __WALL) == 0 && info.si_pid == tid_) {
        if (info.si_code == CLD_TRAPPED || info.si_code == CLD_STOPPED) {
          int status = 0;
          ::waitpid(tid_, &status, __WALL);
          stopped_ = true;
          last_ = status;
          return status;
        }
        ended_ = true;
        return info.si_code == CLD_EXITED ? (info.si_status & 0xff) << 8 : info.si_status & 0x7f;
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      ::usleep(50);
    }
  }
  // Lets the stopped task run on (PTRACE_SYSCALL: to its next system call's
  // entry or exit), passing on the signal of a signal-delivery stop.
  bool Resume(bool to_syscall = false) {
    if (!stopped_) return false;
    stopped_ = false;
    const int signal = IsSignalStop(last_) ? WSTOPSIG(last_) : 0;
    return ::ptrace(to_syscall ? PTRACE_SYSCALL : PTRACE_CONT, tid_, nullptr, signal) == 0;
  }
  // Runs the task on until one of the ptrace events `events` stops it;
  // false when it ended or no such stop came within `timeout_ms`.
  bool UntilEvent(std::initializer_list<int> events, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (stopped_ && std::find(events.begin(), events.end(), last_ >> 16) != events.end()) return true;
      if (stopped_ && !Resume()) return false;
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0 || Next(left) < 0 || ended_) return false;
    }
  }
  // Runs the task on, system call by system call, until the exit of its next
  // call of number `nr`; false when it ended or none came within `timeout_ms`.
  bool UntilSyscallExit(long nr, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool in_call = false;
    for (;;) {
      if (!Resume(true)) return false;
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0 || Next(left) < 0 || ended_) return false;
      if (WSTOPSIG(last_) != (SIGTRAP | 0x80)) continue;
      __ptrace_syscall_info info{};
      if (::ptrace(PTRACE_GET_SYSCALL_INFO, tid_, reinterpret_cast<void*>(sizeof(info)), &info) <= 0) return false;
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY) in_call = info.entry.nr == static_cast<uint64_t>(nr);
      if (info.op == PTRACE_SYSCALL_INFO_EXIT && in_call) return true;
    }
  }
  // The message of the last event (a new child's pid at a fork's).
  unsigned long EventMessage() const {
    unsigned long message = 0;
    ::ptrace(PTRACE_GETEVENTMSG, tid_, nullptr, &message);
    return message;
  }
  // Stops tracing: a running task is stopped first; an ended one is reaped.
  void LetGo() {
    if (!traced_) return;
    if (!stopped_ && !ended_) {
      ::ptrace(PTRACE_INTERRUPT, tid_, nullptr, nullptr);
      Next(5000);
    }
    if (ended_) {
      ::waitpid(tid_, nullptr, WNOHANG | __WALL);
    } else if (stopped_) {
      ::ptrace(PTRACE_DETACH, tid_, nullptr, IsSignalStop(last_) ? WSTOPSIG(last_) : 0);
    }
    traced_ = stopped_ = false;
  }

 private:
  pid_t tid_;
  bool traced_ = false;
  bool stopped_ = false;
  bool ended_ = false;
  int last_ = 0;
};

// What code of the account's may take of a process: the bits Reached
// answers.
enum Reach : int {
  kEnviron = 1,     // its environment, read from /proc/<pid>/environ
  kMemory = 2,      // /proc/<pid>/mem, opened
  kDescriptor = 4,  // its descriptor 0, copied by pidfd_getfd
  kTrace = 8,       // PTRACE_SEIZE (let go at once)
  kEverything = 15,
};

std::string ReachNames(int bits) {
  std::string names;
  for (const auto& [bit, name] : {std::pair<int, const char*>{kEnviron, "environ"},
                                  {kMemory, "mem"},
                                  {kDescriptor, "descriptor"},
                                  {kTrace, "trace"}}) {
    if (bits & bit) names += std::string(names.empty() ? "" : " ") + name;
  }
  return names.empty() ? "nothing" : names;
}

// Tries each way of `tries` on process `pid` from this process (the
// account's): the bits of those that worked. A task seized is let go before
// this returns.
int Reached(pid_t pid, int tries) {
  int bits = 0;
  char path[64];
  if (tries & kEnviron) {
    std::snprintf(path, sizeof(path), "/proc/%d/environ", static_cast<int>(pid));
    const Fd environ(::open(path, O_RDONLY | O_CLOEXEC));
    char some[64];
    if (environ.get() >= 0 && ::read(environ.get(), some, sizeof(some)) > 0) bits |= kEnviron;
  }
  if (tries & kMemory) {
    std::snprintf(path, sizeof(path), "/proc/%d/mem", static_cast<int>(pid));
    if (Fd(::open(path, O_RDONLY | O_CLOEXEC)).get() >= 0) bits |= kMemory;
  }
  if ((tries & kDescriptor) && CopyOf(pid, 0).get() >= 0) bits |= kDescriptor;
  if (tries & kTrace) {
    Tracee seized(pid, 0);
    if (seized.traced()) bits |= kTrace;
  }
  return bits;
}

// Reached(pid, tries) tried by the account, from a child of this process.
int AccountReaches(pid_t pid, int tries) {
  Forked account(Forked::As::kAccount, [&] { return Reached(pid, tries); });
  return account.Wait(test::kPeerWaitMs);
}

// The lines of the agent's log that hold `text`, each from `text` to its end.
std::vector<std::string> LogLines(const std::string& text) {
  std::istringstream log(test::read_file(test::kServiceLogPath));
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) {
    const size_t at = line.find(text);
    if (at != std::string::npos) lines.push_back(line.substr(at));
  }
  return lines;
}

// The files a rotation of the agent's log made beside it, by name.
std::string RotatedLogs() {
  const std::string log = test::kServiceLogPath;
  const std::string folder = log.substr(0, log.rfind('/')), rotated = log.substr(log.rfind('/') + 1) + ".";
  std::string names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return "<no folder>";
  while (const dirent* entry = ::readdir(dir)) {
    if (std::string(entry->d_name).rfind(rotated, 0) == 0)
      names += std::string(names.empty() ? "" : " ") + entry->d_name;
  }
  ::closedir(dir);
  return names;
}

// The agent started as from a login on a terminal: the session leader, with
// a pseudo-terminal (the test holds its other side) as its controlling
// terminal and its standard input, output and error; XAUTHORITY=`authority`.
class AgentOnTerminal {
 public:
  explicit AgentOnTerminal(const std::string& authority) {
    master_ = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (master_.get() < 0 || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) return;
    terminal_ = ::ptsname(master_.get());
    std::vector<std::string> args{"env", std::string("DISPLAY=") + kDisplay, "XAUTHORITY=" + authority};
    for (const std::string& arg : test::QuorvadCommand(QUORV_BINARY_DIR, {"-a", "-c", test::kServiceConfigPath})) {
      args.push_back(arg);
    }
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ != 0) return;
    // A session of its own, whose controlling terminal is the first one it opens.
    ::setsid();
    const int terminal = ::open(terminal_.c_str(), O_RDWR);
    if (terminal < 0) ::_exit(127);
    for (int fd = 0; fd < 3; ++fd) ::dup2(terminal, fd);
    if (terminal > 2) ::close(terminal);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ~AgentOnTerminal() { Stop(0); }
  AgentOnTerminal(const AgentOnTerminal&) = delete;
  AgentOnTerminal& operator=(const AgentOnTerminal&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& terminal() const { return terminal_; }

  // SIGTERM, and its wait status once it ends within `timeout_ms` (killed
  // after that); what it writes on the terminal is read meanwhile, so that
  // no write of its waits.
  int Stop(int timeout_ms) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = -1;
    const bool ended = test::wait_until(
        [&] {
          char drained[4096];
          while (::read(master_.get(), drained, sizeof(drained)) > 0) {
          }
          return ::waitpid(pid_, &status, WNOHANG) == pid_;
        },
        timeout_ms, 10);
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return status;
  }

 private:
  Fd master_;
  std::string terminal_;
  pid_t pid_ = -1;
};

// Root's agent, traced from its keeper thread, holds the account's new
// process at its exec and again right after its first change of uid: at
// both the account can read nothing of it (its environment, memory and
// descriptors), and at the exec the process is still root's. Let go, it
// becomes ready as the account alone.
TEST(ScreenAgentAccountProcess, TheAccountReachesNothingOfItsProcessHeldAtTheExecOrAtItsFirstChangeOfUid) {
  SKIP_UNLESS_READY("xauth");
  EXPECT_EQ(0, test::run_in_net_namespace([] {
              const std::string file = AccountSession();
              ASSERT_NE(file, "");
              auto agent = Agent(kDisplay, file);
              const pid_t first = ReadyXWork(agent->pid());
              ASSERT_GT(first, 0) << "no process of the account's";
              const pid_t keeper = ThreadNamed(agent->pid(), kKeeper);
              ASSERT_GT(keeper, 0);

              pid_t next = -1;
              {
                // The next start followed from the keeper's fork.
                Tracee traced_keeper(
                    keeper, PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACEEXEC | PTRACE_O_TRACESYSGOOD);
                ASSERT_TRUE(traced_keeper.traced());
                ASSERT_EQ(::kill(first, SIGKILL), 0);
                ASSERT_TRUE(traced_keeper.UntilEvent({PTRACE_EVENT_FORK, PTRACE_EVENT_VFORK}, kNextProcessMs))
                    << "the keeper started no process";
                next = static_cast<pid_t>(traced_keeper.EventMessage());
              }
              Tracee process(next);
              ASSERT_TRUE(process.UntilEvent({PTRACE_EVENT_EXEC}, test::kPeerWaitMs)) << "no exec";
              EXPECT_EQ(test::Status(next, "Uid"), "0\t0\t0\t0") << "at the exec";
              EXPECT_EQ(ReachNames(AccountReaches(next, kEnviron | kMemory | kDescriptor)), "nothing") << "at the exec";

              ASSERT_TRUE(process.UntilSyscallExit(SYS_setresuid, test::kPeerWaitMs)) << "no setresuid after the exec";
              const std::string account = std::to_string(kAccount);
              EXPECT_EQ(test::Status(next, "Uid"), account + "\t" + account + "\t0\t" + account)
                  << "after the first setresuid";
              EXPECT_EQ(ReachNames(AccountReaches(next, kEnviron | kMemory | kDescriptor)), "nothing")
                  << "after the first setresuid";
              process.LetGo();

              EXPECT_EQ(ReadyXWork(agent->pid(), first), next);
              EXPECT_EQ(test::Credentials(next), test::AccountCredentials());
              test::ExpectEndsCleanly(*agent);
            }));
}

// What the racing account and root's side of the test share (memory both
// see, mapped before the fork).
struct RaceBoard {
  std::atomic<pid_t> started{0};  // the last process of the account's whose start is over
  std::atomic<int> rounds{0};     // kills done and followed to the next start's end
  std::atomic<int> tried{0};      // rounds in which a new process was tried during its start
  std::atomic<int> caught{0};     // rounds in which something of a new process was reached
  std::atomic<int> reached{0};    // what was reached, the Reach bits
};

constexpr int kRaceRounds = 50;

// The account's side of the race: kills the process whose start is over,
// then tries every way on each new process of the keeper's (its children
// file, which everyone may read) until root's side says a new one's start is
// over; kRaceRounds times.
int Race(RaceBoard& board, pid_t agent, pid_t keeper) {
  char children[96];
  std::snprintf(children, sizeof(children), "/proc/%d/task/%d/children", static_cast<int>(agent),
                static_cast<int>(keeper));
  pid_t victim = 0;
  for (int round = 0; round < kRaceRounds; ++round) {
    if (!test::wait_until([&] { return board.started.load() != victim; }, test::kPeerWaitMs, 1)) return 1;
    victim = board.started.load();
    if (::kill(victim, SIGKILL) != 0) return 2;
    bool tried = false;
    int reached = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(test::kPeerWaitMs);
    while (board.started.load() == victim) {
      if (std::chrono::steady_clock::now() > end) return 3;
      char text[256];
      const Fd file(::open(children, O_RDONLY | O_CLOEXEC));
      const ssize_t n = file.get() < 0 ? -1 : ::read(file.get(), text, sizeof(text) - 1);
      text[n > 0 ? n : 0] = '\0';
      bool fresh = false;
      for (char* word = std::strtok(text, " \n"); word; word = std::strtok(nullptr, " \n")) {
        const pid_t pid = static_cast<pid_t>(std::atoi(word));
        if (pid <= 0 || pid == victim) continue;
        fresh = tried = true;
        reached |= Reached(pid, kEverything);
      }
      if (!fresh) ::usleep(200);
    }
    ++board.rounds;
    board.tried += tried ? 1 : 0;
    board.caught += reached ? 1 : 0;
    board.reached |= reached;
  }
  return 0;
}

// The account kills its process again and again, and on each new process,
// from its fork until its start is over, reads its environment, seizes it,
// opens its memory and copies its descriptor: none of it works at any of the
// starts. A start is over once the process runs as the account alone and is
// not dumpable: nothing the account could not do to it then is left (its
// line saying it is ready may be left out of the log once many starts come
// in a minute, as the budget of the agent's lines about them says).
TEST(ScreenAgentAccountProcess, TheAccountThatKillsItsProcessReachesNothingOfTheNextStarts) {
  SKIP_UNLESS_READY("xauth");
  EXPECT_EQ(0, test::run_in_net_namespace([] {
              const std::string file = AccountSession();
              ASSERT_NE(file, "");
              auto agent = Agent(kDisplay, file);
              const pid_t first = ReadyXWork(agent->pid());
              ASSERT_GT(first, 0) << "no process of the account's";
              const pid_t keeper = ThreadNamed(agent->pid(), kKeeper);
              ASSERT_GT(keeper, 0);

              void* shared =
                  ::mmap(nullptr, sizeof(RaceBoard), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
              ASSERT_NE(shared, MAP_FAILED);
              RaceBoard& board = *new (shared) RaceBoard;
              board.started = first;
              Forked racer(Forked::As::kAccount, [&] { return Race(board, agent->pid(), keeper); });
              // Root's side: says which process's start is over.
              const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kRaceRounds * 10);
              while (!racer.Ended() && std::chrono::steady_clock::now() < end) {
                const std::vector<pid_t> children = test::Children(agent->pid());
                if (children.size() == 1 && children[0] != board.started.load() &&
                    test::Credentials(children[0]) == test::AccountCredentials()) {
                  board.started = children[0];
                }
                ::usleep(5000);
              }
              EXPECT_EQ(racer.Wait(0), 0) << "the racer's step that failed";
              EXPECT_EQ(board.rounds.load(), kRaceRounds);
              // The race ran: a machine kept busy by other tests may hold the
              // racer back through one start now and then, not through most.
              EXPECT_GE(board.tried.load(), kRaceRounds / 2) << "rounds whose new process was tried during its start";
              EXPECT_EQ(board.caught.load(), 0)
                  << "of " << board.rounds.load() << " starts; reached: " << ReachNames(board.reached.load());
              test::ExpectEndsCleanly(*agent);
              ::munmap(shared, sizeof(RaceBoard));
            }));
}

// The agent started from root's terminal, as from a login: the account's
// process is in a session of its own with no controlling terminal, its
// standard input is /dev/null, its output and error the log pipe the agent
// reads, and it holds nothing else the agent has open.
TEST(ScreenAgentAccountProcess, AnAgentStartedOnRootsTerminalGivesItsProcessNoTerminalAndNoDescriptorOfItsOwn) {
  SKIP_UNLESS_READY("xauth");
  EXPECT_EQ(0, test::run_in_net_namespace([] {
              const std::string file = AccountSession();
              ASSERT_NE(file, "");
              AgentOnTerminal agent(file);
              ASSERT_GT(agent.pid(), 0);
              const pid_t process = ReadyXWork(agent.pid());
              ASSERT_GT(process, 0) << "no process of the account's";
              ASSERT_EQ(LinkTarget("/proc/" + std::to_string(agent.pid()) + "/fd/0"), agent.terminal());

              const std::vector<std::string> stat = StatFields(process);
              ASSERT_GE(stat.size(), 5u);
              EXPECT_EQ(stat[4], "0") << "tty_nr";
              EXPECT_EQ(stat[3], std::to_string(process)) << "session";

              const std::map<int, std::string> own = Descriptors(process);
              std::vector<std::string> agents;
              for (const auto& [fd, what] : Descriptors(agent.pid())) agents.push_back(what);
              const auto agent_has = [&](const std::string& what) {
                return std::find(agents.begin(), agents.end(), what) != agents.end();
              };
              EXPECT_EQ(own.count(0) ? own.at(0) : "", "/dev/null");
              const std::string log = own.count(1) ? own.at(1) : "";
              EXPECT_EQ(log.rfind("pipe:", 0), 0u) << log;
              EXPECT_EQ(own.count(2) ? own.at(2) : "", log);
              EXPECT_TRUE(agent_has(log)) << "the agent reads no " << log;
              EXPECT_EQ((own.count(kXWorkControlFd) ? own.at(kXWorkControlFd) : "").rfind("socket:", 0), 0u);
              for (const auto& [fd, what] : own) {
                if (fd <= 2 || what.rfind("anon_inode:", 0) == 0) continue;  // those above; no identity to compare
                EXPECT_FALSE(agent_has(what)) << "descriptor " << fd << ": " << what << ", the agent's";
                EXPECT_EQ(what.rfind("/dev/pts/", 0), std::string::npos) << fd;
                EXPECT_EQ(what.rfind("/dev/tty", 0), std::string::npos) << fd;
              }

              const int status = agent.Stop(kStopEndMs);
              EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "agent status " << status;
            }));
}

// The agent started with a variable of root's, from a folder of root's, with
// root's umask 077: the account's process has an environment made of the
// display, the resolved XAUTHORITY, the locale and the sanitizers' options
// alone, the root folder as its working folder and umask 022.
TEST(ScreenAgentAccountProcess, ItsProcessHasAMadeEnvironmentTheRootFolderAndUmask022) {
  SKIP_UNLESS_READY("xauth");
  EXPECT_EQ(0, test::run_in_net_namespace([] {
              const std::string file = AccountSession();
              ASSERT_NE(file, "");
              ::umask(077);
              auto agent = Agent(kDisplay, file, {"SECRET_OF_ROOT=x", "LC_ALL=C.UTF-8"});
              const pid_t process = ReadyXWork(agent->pid());
              ASSERT_GT(process, 0) << "no process of the account's";

              // What it gets of root's: the variables of these names, with
              // root's values.
              const auto crosses = [](const std::string& entry) {
                for (const char* name : {"DISPLAY=", "LANG=", "LANGUAGE=", "LC_",
                                         "ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS=", "TSAN_OPTIONS="}) {
                  if (entry.rfind(name, 0) == 0) return true;
                }
                return false;
              };
              std::vector<std::string> expected{"XAUTHORITY=" + file};
              for (const std::string& entry : Environment(agent->pid())) {
                if (crosses(entry)) expected.push_back(entry);
              }
              std::vector<std::string> got = Environment(process);
              std::sort(expected.begin(), expected.end());
              std::sort(got.begin(), got.end());
              EXPECT_EQ(got, expected);
              EXPECT_EQ(std::count(got.begin(), got.end(), "SECRET_OF_ROOT=x"), 0);
              EXPECT_EQ(std::count(got.begin(), got.end(), "LC_ALL=C.UTF-8"), 1);

              EXPECT_EQ(LinkTarget("/proc/" + std::to_string(process) + "/cwd"), "/");
              EXPECT_EQ(test::Status(process, "Umask"), "0022");
              test::ExpectEndsCleanly(*agent);
            }));
}

// The account holds its process stopped (its right, as the process's owner),
// which then neither sees its channel close nor takes a SIGTERM. Root's agent
// killed outright: the process ends all the same, by the death signal of its
// own. Root's agent stopped: the stop kills the process once its wait is
// over, and the agent ends with status 0.
TEST(ScreenAgentAccountProcess, ItsProcessHeldStoppedHoldsNeitherAKilledAgentNorAStop) {
  SKIP_UNLESS_READY("xauth");
  EXPECT_EQ(0, test::run_in_net_namespace([] {
              const std::string file = AccountSession();
              ASSERT_NE(file, "");
              for (const int end : {SIGKILL, SIGTERM}) {
                SCOPED_TRACE(end == SIGKILL ? "agent killed" : "agent stopped");
                auto agent = Agent(kDisplay, file);
                const pid_t process = ReadyXWork(agent->pid());
                ASSERT_GT(process, 0) << "no process of the account's";
                Forked account(Forked::As::kAccount, [&] { return ::kill(process, SIGSTOP) == 0 ? 0 : 1; });
                ASSERT_EQ(account.Wait(test::kPeerWaitMs), 0);
                ASSERT_TRUE(test::wait_until(
                    [&] {
                      const std::vector<std::string> stat = StatFields(process);
                      return !stat.empty() && stat[0] == "T";
                    },
                    5000, 10));
                if (end == SIGKILL) {
                  ASSERT_EQ(::kill(agent->pid(), SIGKILL), 0);
                  agent->wait();
                } else {
                  test::ExpectEndsCleanly(*agent, kStopEndMs);
                  EXPECT_NE(test::read_file(test::kServiceLogPath)
                                .find("[AgentServer] the X work's process " + std::to_string(process) +
                                      " did not end: killed"),
                            std::string::npos);
                }
                EXPECT_TRUE(test::wait_until([&] { return !ProcessAlive(process); }, 5000, 20))
                    << "the account's process outlived the agent";
              }
            }));
}

// Code of the account's process hands its two channels on (the test copies
// them) and the process is killed: the agent sees the end all the same,
// closes its own ends of them, starts a new process and ends on a stop
// within its wait.
TEST(ScreenAgentAccountProcess, ItsChannelsHeldAfterItsEndHoldNeitherTheNextStartNorTheStop) {
  SKIP_UNLESS_READY("xauth");
  EXPECT_EQ(0, test::run_in_net_namespace([] {
              const std::string file = AccountSession();
              ASSERT_NE(file, "");
              auto agent = Agent(kDisplay, file);
              const pid_t process = ReadyXWork(agent->pid());
              ASSERT_GT(process, 0) << "no process of the account's";
              const Channels held = ChannelsOf(process, agent->pid());
              ASSERT_GE(held.control.get(), 0);
              ASSERT_GE(held.log.get(), 0);
              ASSERT_EQ(::kill(process, SIGKILL), 0);

              EXPECT_GT(test::XWorkProcess(agent->pid(), process, kNextProcessMs), 0) << "no new process";
              // Nothing of the agent's at their other ends: the socket hung
              // up, the pipe without a reader.
              pollfd ends[2] = {{held.control.get(), 0, 0}, {held.log.get(), 0, 0}};
              EXPECT_EQ(::poll(ends, 2, 0), 2);
              EXPECT_TRUE(ends[0].revents & POLLHUP) << "the agent's end of the control socket is open";
              EXPECT_TRUE(ends[1].revents & POLLERR) << "the agent's end of the log pipe is open";
              test::ExpectEndsCleanly(*agent, kStopEndMs);
            }));
}

// Code of the account's process that is traced from the start, continued
// until the process says it is ready, then killed, its tracer never waiting
// for it: the agent starts a new process and ends on a stop within its wait.
TEST(ScreenAgentAccountProcess, AProcessTracedFromItsStartAndKilledHoldsNeitherTheNextStartNorTheStop) {
  SKIP_UNLESS_READY("xauth");
  EXPECT_EQ(0, test::run_in_net_namespace([] {
              const std::string file = AccountSession();
              ASSERT_NE(file, "");
              auto agent = Agent(kDisplay, file);
              const pid_t first = ReadyXWork(agent->pid());
              ASSERT_GT(first, 0) << "no process of the account's";
              const pid_t keeper = ThreadNamed(agent->pid(), kKeeper);
              ASSERT_GT(keeper, 0);
              pid_t traced = -1;
              {
                Tracee traced_keeper(keeper, PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACEEXEC);
                ASSERT_TRUE(traced_keeper.traced());
                ASSERT_EQ(::kill(first, SIGKILL), 0);
                ASSERT_TRUE(traced_keeper.UntilEvent({PTRACE_EVENT_FORK, PTRACE_EVENT_VFORK}, kNextProcessMs))
                    << "the keeper started no process";
                traced = static_cast<pid_t>(traced_keeper.EventMessage());
              }
              Tracee process(traced);
              // On until it has said that it is ready: the agent, seeing it
              // traced then, kills it rather than hand it a connection.
              const std::string ready = test::ReadyLine(traced);
              const std::string killed =
                  "[AgentServer] the X work's process " + std::to_string(traced) + " is traced: killed";
              EXPECT_TRUE(test::wait_until(
                  [&] {
                    if (process.Next(0) >= 0) process.Resume();
                    const std::string log = test::read_file(test::kServiceLogPath);
                    return log.find(killed) != std::string::npos || log.find(ready) != std::string::npos;
                  },
                  test::kPeerWaitMs, 5))
                  << "the traced process never said it is ready";
              const std::string log = test::read_file(test::kServiceLogPath);
              EXPECT_NE(log.find(killed), std::string::npos) << "a traced process was not killed";
              EXPECT_EQ(log.find(ready), std::string::npos) << "a traced process was taken as ready";
              ::kill(traced, SIGKILL);

              EXPECT_GT(test::XWorkProcess(agent->pid(), traced, kNextProcessMs), 0) << "no new process";
              test::ExpectEndsCleanly(*agent, kStopEndMs);
            }));
}

// Floods down the channels of the account's process, by code in it (the test
// copies its descriptors): 60,000 log lines of 5,000 bytes, then 200,000
// "ready" messages. The first message beyond its one is the process's end;
// its lines stay within the budget of the account's processes, so root's log
// is not rotated, keeps its first lines, and says once how many lines were
// left out.
TEST(ScreenAgentAccountProcess, FloodsDownItsChannelsNeitherRotateRootsLogNorPassTheBudget) {
  SKIP_UNLESS_READY("xauth");
  EXPECT_EQ(
      0, test::run_in_net_namespace([] {
        const std::string file = AccountSession();
        ASSERT_NE(file, "");
        auto agent = Agent(kDisplay, file);
        const pid_t process = ReadyXWork(agent->pid());
        ASSERT_GT(process, 0) << "no process of the account's";
        const std::string before = test::read_file(test::kServiceLogPath);
        ASSERT_NE(before.find("[Main] XAUTHORITY="), std::string::npos) << before;

        const Channels channels = ChannelsOf(process, agent->pid());
        const int control = channels.control.get(), log = channels.log.get();
        ASSERT_GE(control, 0);
        ASSERT_GE(log, 0);

        constexpr int kLines = 60000, kReadies = 200000;
        const auto start = std::chrono::steady_clock::now();
        {
          // Blocking writes, as the process's own; bounded by killing the writer.
          Forked flood(Forked::As::kRoot, [&] {
            const std::string line = std::string(4999, 'x') + "\n";
            for (int i = 0; i < kLines; ++i) {
              if (::write(log, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
            }
            for (int i = 0; i < kReadies; ++i) {
              if (::send(control, "R", 1, MSG_NOSIGNAL) != 1) break;  // the agent's end closed
            }
            return 0;
          });
          EXPECT_EQ(flood.Wait(90000), 0) << "the lines were not all taken";
        }
        EXPECT_TRUE(test::wait_until([&] { return !ProcessAlive(process); }, 5000, 20))
            << "a second ready message did not end the process";
        // The agent's own lines about its processes keep their part of the
        // budget, which the flood used up for the process's lines: the
        // flooded process's end and the next one's start are said.
        const std::string ended = "[AgentServer] the X work's process " + std::to_string(process) + " ended ";
        EXPECT_TRUE(test::wait_until(
            [&] { return test::read_file(test::kServiceLogPath).find(ended) != std::string::npos; }, 10000, 50))
            << "the flooded process's end was not said";
        EXPECT_GT(ReadyXWork(agent->pid(), process), 0) << "the next process's start was not said";

        // Said once a minute: the budget, and the count of lines left out.
        const std::string said = "[AgentServer] the X work's processes may write ";
        std::vector<std::string> left_out;
        EXPECT_TRUE(test::wait_until([&] { return !(left_out = LogLines(said)).empty(); }, 75000, 200))
            << "no line says how many lines were left out";
        unsigned long long budget = 0, more = 0;  // the process's own lines' part, and those left out
        if (!left_out.empty()) {
          EXPECT_EQ(std::sscanf(left_out[0].c_str() + said.size(),
                                "%llu lines a minute to this log; the rest is left out (%llu more like it suppressed)",
                                &budget, &more),
                    2)
              << left_out[0];
          EXPECT_GT(more, 0u) << left_out[0];
        }

        const std::string after = test::read_file(test::kServiceLogPath);
        EXPECT_EQ(after.compare(0, before.size(), before), 0) << "the log's first lines are gone";
        EXPECT_EQ(RotatedLogs(), "") << "the log was rotated";
        // Within the whole budget (the process's lines and the agent's about
        // its processes) of each minute the flood and the wait took, and
        // a few lines of the agent's own besides.
        const long long minutes =
            std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - start).count() + 2;
        const size_t added =
            after.size() < before.size()
                ? 0
                : static_cast<size_t>(std::count(after.begin() + static_cast<long>(before.size()), after.end(), '\n'));
        EXPECT_LE(added, static_cast<size_t>(minutes) * kXWorkLogLinesPerMinute + 20);
        test::ExpectEndsCleanly(*agent);
      }));
}

// XAUTHORITY named as it is given at the start: its resolved file, and the
// account the X work runs as, by name and uid, root's included; a link in a
// folder of the account's to a file of root's or of another account says so,
// naming both accounts.
TEST(ScreenAgentAccountProcess, TheStartLineNamesTheResolvedFileItsAccountAndALinkThatLedThere) {
  SKIP_UNLESS_READY("xauth");
  EXPECT_EQ(0, test::run_in_net_namespace([] {
              const std::string file = AccountSession();
              ASSERT_NE(file, "");
              // A file of root's and one of "bin" (uid 2), each in a folder of
              // their own; two links to them made by the account in its folder.
              const std::string roots = test::AccountFolder(0) + "/xauth";
              const std::string bins = test::AccountFolder(2) + "/xauth";
              ASSERT_TRUE(test::WriteAuthority(roots, 0));
              ASSERT_TRUE(test::WriteAuthority(bins, 2));
              const std::string folder = file.substr(0, file.rfind('/'));
              const std::string to_root = folder + "/to-root", to_bin = folder + "/to-bin";
              for (const auto& [link, target] : {std::pair{to_root, roots}, std::pair{to_bin, bins}}) {
                ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
                ASSERT_EQ(::lchown(link.c_str(), kAccount, kAccount), 0);
              }
              const std::string as_root = ": the X work runs as root (uid 0) in the agent's own process";
              const struct {
                std::string named;
                std::vector<std::string> lines;
              } cases[] = {
                  {file, {"[Main] XAUTHORITY=" + file + ": the X work runs as daemon (uid 1)"}},
                  {roots, {"[Main] XAUTHORITY=" + roots + as_root}},
                  {to_root,
                   {"[Main] XAUTHORITY=" + to_root + " is a link in a folder of daemon (uid 1) to " + roots +
                        ", a file of root (uid 0)",
                    "[Main] XAUTHORITY=" + roots + as_root}},
                  {to_bin,
                   {"[Main] XAUTHORITY=" + to_bin + " is a link in a folder of daemon (uid 1) to " + bins +
                        ", a file of bin (uid 2)",
                    "[Main] XAUTHORITY=" + bins + ": the X work runs as bin (uid 2)"}},
              };
              for (const auto& c : cases) {
                SCOPED_TRACE(c.named);
                ::unlink(test::kServiceLogPath);
                auto agent = Agent(kDisplay, c.named);
                // Said before the agent takes connections.
                EXPECT_TRUE(test::WaitForFile(kIpcScreenAgentPath));
                EXPECT_EQ(LogLines("[Main] XAUTHORITY="), c.lines);
                test::ExpectEndsCleanly(*agent);
              }
            }));
}

}  // namespace
}  // namespace quorv
