// The real quorvad, each run in network and mount namespaces of its own with
// empty folders for its sockets, log and configuration: start-up from a new
// or an existing configuration, one service and one agent at a time (and
// what else is at their sockets' paths replaced), the statuses of failed
// starts, the log mask, the host going on line against the stand-in servers,
// the tray's commands through the Python tray client as root and as nobody,
// and a stop by signal amid a stream of settings writes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/codec/url_code.h"
#include "protocol/rpc/rpc_message.h"
#include "service/startup/sole_instance.h"
#include "session/config/ini_document.h"
#include "support/child_process.h"
#include "support/controlled_peer.h"
#include "support/net_namespace.h"
#include "support/other_user.h"
#include "support/ports.h"
#include "support/quorvad_host.h"
#include "support/temp_dir.h"

namespace {

using quorv::test::ChildProcess;
using quorv::test::kServiceConfigPath;
using quorv::test::kServiceLogPath;
using quorv::test::python_peer;
using quorv::test::QuorvadCommand;
using quorv::test::read_file;
using quorv::test::run_program;
using quorv::test::ServiceServers;
using quorv::test::TempDir;
using quorv::test::write_file;

const char* const kTraySocket = quorv::kIpcServicePath;
const char* const kAgentSocket = quorv::kIpcScreenAgentPath;

// The settings the tray client's "tray ... live" run expects of the host.
const char* const kTraySettings =
    "hostname=h1\nfastcode=k123456789\nfastcodepwd=fcp\npassword=visit1\nlockpsw=lock1\n[forward]\nkey=x\n";

std::vector<std::string> Quorvad(const std::vector<std::string>& args = {}) {
  return QuorvadCommand(QUORV_BINARY_DIR, args);
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

bool Exists(const std::string& path) { return ModeOf(path) != 0; }

struct stat LstatOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) st.st_mode = 0;
  return st;
}

std::string ValueOf(const std::string& path, const char* section, const char* key) {
  CIniDocument document;
  std::string value = "<missing>";
  if (document.Load(path) == CIniDocument::LoadResult::kLoaded) document.GetValue(section, key, &value);
  return value;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Sends SIGTERM and answers the wait status.
int Terminate(ChildProcess& process) {
  ::kill(process.pid(), SIGTERM);
  return process.wait(20000);
}

bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// Runs `body` in namespaces of its own, the service's folders empty.
void InServiceHost(const std::function<void()>& body) {
  EXPECT_EQ(0, quorv::test::run_in_net_namespace([&] {
              ASSERT_TRUE(quorv::test::MountServiceFolders());
              // The local-address test of the logon stays on this host.
              ::setenv("QUORV_WEBSITE_HOST", "127.0.0.1", 1);
              body();
            }));
}

class QuorvadService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  }
};

TEST_F(QuorvadService, StartsWithANewConfigurationAndStopsOnSigterm) {
  InServiceHost([] {
    ChildProcess service(Quorvad());
    EXPECT_EQ(service.read_line(), "load config file /usr/local/etc/velkremote_config.conf failed, creating new");
    ASSERT_TRUE(quorv::test::WaitTrayAnswers());
    EXPECT_EQ(ModeOf(kTraySocket), static_cast<mode_t>(S_IFSOCK | 0666));
    EXPECT_EQ(ModeOf(kServiceConfigPath), static_cast<mode_t>(S_IFREG | 0600));
    EXPECT_EQ(ValueOf(kServiceConfigPath, "base", "version"), "$Revision: 35966 $");
    EXPECT_EQ(ValueOf(kServiceConfigPath, "common", "EnableRemoteControl"), "1");
    EXPECT_EQ(ValueOf(kServiceConfigPath, "common", "EnableVpn"), "1");

    // The VPN client's RPC service answers nobody but this host.
    ASSERT_TRUE(quorv::test::wait_for_port(16073));
    const std::string listening = run_program({"ss", "-Hltn"});
    EXPECT_TRUE(Contains(listening, "127.0.0.1:16072")) << listening;
    EXPECT_TRUE(Contains(listening, "127.0.0.1:16073")) << listening;
    EXPECT_TRUE(Contains(listening, "127.0.0.1:30080")) << listening;
    EXPECT_FALSE(Contains(listening, "0.0.0.0:1607")) << listening;
    EXPECT_NE(quorv::test::TrayStatus(), -1);

    const int status = Terminate(service);
    EXPECT_TRUE(ExitedWith(status, 0)) << status;
    EXPECT_TRUE(Contains(service.read_all(), "signal = SIGTERM"));
    // The tray's socket stays: only the agent removes its own.
    EXPECT_TRUE(Exists(kTraySocket));
  });
}

// A configuration in a folder that cannot be written stops the service before
// anything else starts; the agent never writes it and starts.
TEST_F(QuorvadService, ReadOnlyConfigurationStopsTheServiceNotTheAgent) {
  InServiceHost([] {
    ASSERT_TRUE(write_file(kServiceConfigPath, "[log]\nlevel=15\n"));
    ASSERT_TRUE(
        quorv::test::shell("mount --bind /usr/local/etc /usr/local/etc && "
                           "mount -o remount,bind,ro /usr/local/etc"));
    ChildProcess service(Quorvad());
    const int status = service.wait(20000);
    EXPECT_TRUE(ExitedWith(status, 255)) << status;
    EXPECT_TRUE(Contains(service.read_all(), "config file write test failed.")) << status;
    EXPECT_FALSE(Exists(kTraySocket));

    ChildProcess agent(Quorvad({"-a", "-c", kServiceConfigPath}));
    ASSERT_TRUE(quorv::test::WaitForFile(kAgentSocket));
    const int agent_status = Terminate(agent);
    EXPECT_TRUE(ExitedWith(agent_status, 0)) << agent_status;
    EXPECT_TRUE(Contains(agent.read_all(), "signal = SIGTERM"));
    EXPECT_FALSE(Exists(kAgentSocket));
    // The agent logs to the same file, with the file's mask (debug on).
    EXPECT_TRUE(Contains(read_file(kServiceLogPath), "started."));
  });
}

// `argv` with its standard error joined to its standard output.
std::vector<std::string> WithStderr(const std::vector<std::string>& argv) {
  std::vector<std::string> joined{"sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
  joined.insert(joined.end(), argv.begin(), argv.end());
  return joined;
}

// The pid of the process serving the Unix socket at `path`, as a client sees
// it; 0 when none answers.
pid_t ServerPid(const char* path) {
  return quorv::FindSocketPathOccupant(path, [](uid_t) { return true; }).server.pid;
}

// What a second start might change: each file of the configuration's and the
// log's folders and both sockets, by name and inode.
std::string ServiceFiles() {
  return run_program(
      {"find", "/usr/local/etc", "/var/log", quorv::kIpcServicePath, quorv::kIpcScreenAgentPath, "-printf", "%p %i\n"});
}

// Every log file's lines: the service's, and the agent's, which moved the
// service's file aside as it opened its own.
std::string AllLogs() { return run_program({"sh", "-c", "cat /var/log/dorvanel/quorvad.log*"}); }

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A second service, or a second agent, started while the first runs ends at
// once with one line naming the first, and changes nothing: no file of the
// configuration's or the log's folders (the log not even opened: one
// "started." in it), no socket. The first still serves its socket; a service
// and an agent run side by side. An admin's agent, started directly or as
// README says (./run.sh -a in the checkout root built), may not connect to
// root's running agent (its socket is owner-only): it says that a socket of
// root's holds the path, and changes nothing either.
TEST_F(QuorvadService, ASecondServiceOrAgentEndsAndTheFirstServesOn) {
  if (!quorv::test::other_user_unavailable().empty()) GTEST_SKIP() << quorv::test::other_user_unavailable();
  InServiceHost([] {
    // nobody an admin: the group is its own primary group.
    ASSERT_TRUE(write_file(kServiceConfigPath, "[log]\nlevel=15\n[base]\nadmin_group=nogroup\n"));
    // The built program and run.sh where nobody may run them (the build may
    // lie in a private folder), as root's checkout.
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string checkout = dir.file("checkout");
    const std::string program = checkout + "/build-release/src/service/quorvad";
    ASSERT_EQ(run_program({"mkdir", "-p", checkout + "/build-release/src/service"}), "");
    ASSERT_EQ(run_program({"cp", Quorvad().front(), program}), "");
    ASSERT_EQ(run_program({"cp", std::string(QUORV_SOURCE_DIR) + "/run.sh", checkout + "/run.sh"}), "");

    ChildProcess service(Quorvad());
    ASSERT_TRUE(quorv::test::WaitTrayAnswers());
    ChildProcess agent(Quorvad({"-a", "-c", kServiceConfigPath}));
    ASSERT_TRUE(
        quorv::test::wait_until([&] { return ServerPid(kAgentSocket) == agent.pid(); }, quorv::test::kPeerWaitMs, 20));
    const std::string before = ServiceFiles();
    ASSERT_EQ(Count(AllLogs(), "started."), 2);

    const std::string roots_agent = std::string("quorvad: a socket of root's holds ") + kAgentSocket +
                                    " (a root screen agent, or one it left), which this agent may not use or "
                                    "remove; not started\n";
    using quorv::test::OtherUser;
    struct Second {
      const char* who;
      std::vector<std::string> argv;
      std::string line;
    } seconds[] = {
        {"root's service", Quorvad({"-c", "/usr/local/etc/second.conf"}),
         "quorvad: a quorvad service (pid " + std::to_string(service.pid()) + ") already serves " + kTraySocket +
             "; not started\n"},
        {"root's agent", Quorvad({"-a", "-c", kServiceConfigPath}),
         "quorvad: a quorvad screen agent (pid " + std::to_string(agent.pid()) + ") already serves " + kAgentSocket +
             "; not started\n"},
        {"an admin's agent", OtherUser::Command({program, "-a", "-c", kServiceConfigPath}), roots_agent},
        {"an admin's ./run.sh -a", OtherUser::Command({"bash", checkout + "/run.sh", "-a", "-c", kServiceConfigPath}),
         roots_agent},
    };
    for (const Second& second : seconds) {
      SCOPED_TRACE(second.who);
      ChildProcess refused(WithStderr(second.argv));
      EXPECT_EQ(refused.read_all(), second.line);
      const int status = refused.wait(20000);
      EXPECT_TRUE(ExitedWith(status, 255)) << status;
      EXPECT_EQ(ServiceFiles(), before);
    }
    EXPECT_EQ(Count(AllLogs(), "started."), 2);
    ChildProcess status(python_peer("tray_ipc_peer.py", {"status", kTraySocket}));
    EXPECT_EQ(status.read_all().rfind("STATUS ", 0), 0u);
    EXPECT_TRUE(ExitedWith(status.wait(), 0));
    EXPECT_EQ(ServerPid(kAgentSocket), agent.pid());
    EXPECT_EQ(ServerPid(kTraySocket), service.pid());
  });
}

// Whatever no quorvad serves at the tray socket's path is replaced, with a
// warning in the log: the file a stopped service leaves there, and a server
// another local user runs there, who thus cannot keep the service from
// starting.
TEST_F(QuorvadService, WhatNoQuorvadServesAtTheTraySocketIsReplaced) {
  if (!quorv::test::other_user_unavailable().empty()) GTEST_SKIP() << quorv::test::other_user_unavailable();
  InServiceHost([] {
    quorv::test::OtherUser nobody;
    ASSERT_TRUE(nobody.ok());
    ASSERT_TRUE(write_file(kServiceConfigPath, "[log]\nlevel=15\n"));
    const std::string warning = std::string("[Main] ") + kTraySocket + " holds ";
    {
      ChildProcess first(Quorvad());
      ASSERT_TRUE(quorv::test::WaitTrayAnswers());
      Terminate(first);
    }
    ASSERT_TRUE(Exists(kTraySocket));
    {
      ChildProcess after_a_stop(Quorvad());
      ASSERT_TRUE(quorv::test::WaitTrayAnswers());
      EXPECT_EQ(ServerPid(kTraySocket), after_a_stop.pid());
      Terminate(after_a_stop);
    }
    EXPECT_TRUE(Contains(read_file(kServiceLogPath),
                         warning + "a file no server listens on, no quorvad of this host's: it is replaced"));

    ASSERT_EQ(::unlink(kTraySocket), 0);
    ChildProcess squatter(nobody.PythonPeer("tray_ipc_peer.py", {"serve", kTraySocket, "--state", "1,0"}));
    ASSERT_EQ(squatter.read_line(), "READY");
    ChildProcess service(Quorvad());
    // The tray client answers only a server of root's: the service's.
    ASSERT_TRUE(quorv::test::WaitTrayAnswers());
    EXPECT_EQ(ServerPid(kTraySocket), service.pid());
    Terminate(service);
    EXPECT_TRUE(Contains(read_file(kServiceLogPath),
                         warning + "a socket file of uid 65534, no quorvad of this host's: it is replaced"))
        << read_file(kServiceLogPath);
  });
}

// The screen agent may run as an admin: a server of an admin's at the
// agent's path is a running agent, and a second agent ends; a server of
// another user's is replaced.
TEST_F(QuorvadService, AnAdminsServerAtTheAgentsPathIsAnAgentAnotherUsersIsReplaced) {
  if (!quorv::test::other_user_unavailable().empty()) GTEST_SKIP() << quorv::test::other_user_unavailable();
  struct Case {
    const char* config;
    bool admin;
  } cases[] = {
      {"[base]\nadmin_group=nogroup\n", true},  // nobody's own primary group
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.admin ? "nobody an admin" : "nobody no admin");
    InServiceHost([&] {
      quorv::test::OtherUser nobody;
      ASSERT_TRUE(nobody.ok());
      ASSERT_TRUE(write_file(kServiceConfigPath, std::string("[log]\nlevel=15\n") + c.config));
      ChildProcess squatter(nobody.PythonPeer("tray_ipc_peer.py", {"serve", kAgentSocket}));
      ASSERT_EQ(squatter.read_line(), "READY");
      ChildProcess agent(WithStderr(Quorvad({"-a", "-c", kServiceConfigPath})));
      if (c.admin) {
        EXPECT_EQ(agent.read_all(), "quorvad: a quorvad screen agent (pid " + std::to_string(squatter.pid()) +
                                        ") already serves " + kAgentSocket + "; not started\n");
        const int status = agent.wait(20000);
        EXPECT_TRUE(ExitedWith(status, 255)) << status;
        EXPECT_EQ(ServerPid(kAgentSocket), squatter.pid());
        EXPECT_FALSE(Exists(kServiceLogPath));
        return;
      }
      ASSERT_TRUE(quorv::test::wait_until([&] { return ServerPid(kAgentSocket) == agent.pid(); },
                                          quorv::test::kPeerWaitMs, 20));
      Terminate(agent);
      EXPECT_TRUE(Contains(read_file(kServiceLogPath),
                           std::string("[Main] ") + kAgentSocket +
                               " holds a socket file of uid 65534, no quorvad of this host's: it is replaced"));
    });
  }
}

// Whether the child `pid` has ended (it is left to be reaped by its owner).
bool Ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// A server at `path` whose socket file root makes, as a system daemon's
// world-connectable socket: it accepts each connection and closes it, so
// that no queue fills however often anyone connects. Root listens, or, with
// `listener`, a child of that uid's (the server's peer credentials are the
// listener's).
class RootServer {
 public:
  explicit RootServer(const std::string& path, uid_t listener = 0) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0666) != 0) {
      return;
    }
    if (listener == 0) {
      if (::listen(fd_, 16) == 0) thread_ = std::thread([this] { Serve(); });
      return;
    }
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::setgid(listener) != 0 || ::setuid(listener) != 0 || ::listen(fd_, 16) != 0) ::_exit(1);
      (void)!::write(ready[1], "L", 1);
      Serve();
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    pollfd wait{ready[0], POLLIN, 0};
    listening_ = child_ > 0 && ::poll(&wait, 1, quorv::test::kPeerWaitMs) == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~RootServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  RootServer(const RootServer&) = delete;
  RootServer& operator=(const RootServer&) = delete;

  bool ok() const { return thread_.joinable() || listening_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) ::close(client);
    }
  }

  int fd_ = -1;
  pid_t child_ = -1;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What a local user (or root) may leave at the tray socket's and the agent
// socket's paths. None of it keeps the service or the agent from starting
// and serving its path; a link is never followed (the root server it points
// to stays untouched), and a directory is moved aside whole, with a warning
// that names both paths. A running quorvad still ends a second one
// (ASecondServiceOrAgentEndsAndTheFirstServesOn).
TEST_F(QuorvadService, NothingLeftAtTheSocketsPathsKeepsQuorvadFromStarting) {
  if (!quorv::test::other_user_unavailable().empty()) GTEST_SKIP() << quorv::test::other_user_unavailable();
  // Another root daemon's socket, which a link may point to.
  const std::string daemon = "/tmp/root_daemon.sock";
  struct Case {
    const char* what;
    // Makes the occupant at `path`; a server it starts goes into `servers`
    // or `roots`.
    std::function<bool(const std::string& path, const quorv::test::OtherUser& nobody,
                       std::vector<std::unique_ptr<ChildProcess>>& servers,
                       std::vector<std::unique_ptr<RootServer>>& roots)>
        make;
    // For a directory: what it holds, to be found where it was moved ("" if
    // nothing); null for anything else.
    const char* moved_with;
  };
  using Servers = std::vector<std::unique_ptr<ChildProcess>>;
  using Roots = std::vector<std::unique_ptr<RootServer>>;
  using quorv::test::OtherUser;
  const Case cases[] = {
      // Followed only where fs.protected_symlinks is 0 (the host's setting).
      {"another user's link to a root server",
       [&](const std::string& path, const OtherUser&, Servers&, Roots&) {
         return quorv::test::run_program(OtherUser::Command({"ln", "-s", daemon, path})).empty() && ModeOf(path) != 0;
       },
       nullptr},
      // A link of root's is followed whatever that setting.
      {"root's link to a root server",
       [&](const std::string& path, const OtherUser&, Servers&, Roots&) {
         return ::symlink(daemon.c_str(), path.c_str()) == 0;
       },
       nullptr},
      {"another user's directory with a file in it",
       [](const std::string& path, const OtherUser&, Servers&, Roots&) {
         return quorv::test::run_program(OtherUser::Command({"sh", "-c", "mkdir \"$0\" && touch \"$0/x\"", path}))
                    .empty() &&
                Exists(path + "/x");
       },
       "x"},
      {"another user's empty directory",
       [](const std::string& path, const OtherUser&, Servers&, Roots&) {
         return quorv::test::run_program(OtherUser::Command({"mkdir", path})).empty() && Exists(path);
       },
       ""},
      // As a FUSE mount of the user's own, which needs no privilege.
      {"another user's directory with a file system mounted on it",
       [](const std::string& path, const OtherUser&, Servers&, Roots&) {
         return quorv::test::run_program(OtherUser::Command({"mkdir", path})).empty() &&
                ::mount("squat", path.c_str(), "tmpfs", 0, "mode=0755") == 0;
       },
       ""},
      {"another user's FIFO",
       [](const std::string& path, const OtherUser&, Servers&, Roots&) {
         return quorv::test::run_program(OtherUser::Command({"mkfifo", path})).empty() && Exists(path);
       },
       nullptr},
      {"another user's file",
       [](const std::string& path, const OtherUser&, Servers&, Roots&) {
         return quorv::test::run_program(OtherUser::Command({"touch", path})).empty() && Exists(path);
       },
       nullptr},
      {"another user's server",
       [](const std::string& path, const OtherUser& nobody, Servers& servers, Roots&) {
         servers.push_back(std::make_unique<ChildProcess>(nobody.PythonPeer("tray_ipc_peer.py", {"serve", path})));
         return servers.back()->read_line() == "READY";
       },
       nullptr},
      // A trusted user's socket file counts only with a trusted server behind it.
      {"root's socket file with another user's server behind it",
       [](const std::string& path, const OtherUser&, Servers&, Roots& roots) {
         roots.push_back(std::make_unique<RootServer>(path, quorv::test::kOtherUid));
         return roots.back()->ok();
       },
       nullptr},
      // Only a socket file of a trusted user counts, whoever answers behind it.
      {"another user's socket file with a root server behind it",
       [](const std::string& path, const OtherUser&, Servers&, Roots& roots) {
         roots.push_back(std::make_unique<RootServer>(path));
         return roots.back()->ok() && ::lchown(path.c_str(), quorv::test::kOtherUid, quorv::test::kOtherUid) == 0;
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InServiceHost([&] {
      OtherUser nobody;
      ASSERT_TRUE(nobody.ok());
      ASSERT_TRUE(write_file(kServiceConfigPath, "[log]\nlevel=15\n"));
      Roots roots;
      roots.push_back(std::make_unique<RootServer>(daemon));
      ASSERT_TRUE(roots.back()->ok());
      Servers servers;
      for (const char* path : {kTraySocket, kAgentSocket}) ASSERT_TRUE(c.make(path, nobody, servers, roots)) << path;

      ChildProcess service(WithStderr(Quorvad()));
      ChildProcess agent(WithStderr(Quorvad({"-a", "-c", kServiceConfigPath})));
      const std::pair<const char*, ChildProcess*> started[] = {{kTraySocket, &service}, {kAgentSocket, &agent}};
      for (const auto& each : started) {
        const char* path = each.first;
        const pid_t pid = each.second->pid();
        // Until it serves its path, or gives up.
        quorv::test::wait_until([&] { return ServerPid(path) == pid || Ended(pid); }, quorv::test::kPeerWaitMs, 20);
        EXPECT_EQ(ServerPid(path), pid) << path << "\n" << each.second->read_all(1000);
      }
      EXPECT_EQ(ModeOf(daemon), static_cast<mode_t>(S_IFSOCK | 0666));
      const std::string moved = run_program({"sh", "-c", "ls -d /tmp/*.moved-* 2>/dev/null; true"});
      // Nothing else is kept: what a socket replaced is gone.
      if (c.moved_with == nullptr) {
        EXPECT_EQ(moved, "");
      } else {
        const std::string logs = AllLogs();
        for (const char* path : {kTraySocket, kAgentSocket}) {
          const size_t at = moved.find(std::string(path) + ".moved-");
          ASSERT_NE(at, std::string::npos) << moved;
          const std::string aside = moved.substr(at, moved.find('\n', at) - at);
          EXPECT_EQ(ModeOf(aside) & S_IFMT, static_cast<mode_t>(S_IFDIR)) << aside;
          if (*c.moved_with != '\0') {
            EXPECT_TRUE(Exists(aside + "/" + c.moved_with)) << aside;
          }
          EXPECT_TRUE(Contains(
              logs, std::string("[zksocket] ") + path + " held a directory of uid 65534: moved aside to " + aside))
              << logs;
        }
      }
      Terminate(service);
      Terminate(agent);
    });
  }
}

// Another user keeps a file and a directory trading places at each socket's
// path, two processes of its at each, so that the path is never empty for
// long and changes kind at any moment: root's service and root's agent
// start, and serve their paths, every time.
TEST_F(QuorvadService, AUserSwappingAFileAndADirectoryAtTheSocketsPathsKeepsNoStartAway) {
  if (!quorv::test::other_user_unavailable().empty()) GTEST_SKIP() << quorv::test::other_user_unavailable();
  InServiceHost([] {
    ASSERT_TRUE(write_file(kServiceConfigPath, "[log]\nlevel=15\n"));
    std::vector<std::unique_ptr<quorv::test::KindSwapper>> swappers;
    for (const char* path : {kTraySocket, kAgentSocket}) {
      for (const char* other : {".swap1", ".swap2"}) {
        swappers.push_back(std::make_unique<quorv::test::KindSwapper>(path, path + std::string(other)));
        ASSERT_TRUE(swappers.back()->ok());
      }
    }
    constexpr int kStarts = 10;
    int served[2] = {0, 0};
    for (int start = 0; start < kStarts; ++start) {
      ChildProcess service(WithStderr(Quorvad()));
      ChildProcess agent(WithStderr(Quorvad({"-a", "-c", kServiceConfigPath})));
      const std::pair<const char*, ChildProcess*> started[] = {{kTraySocket, &service}, {kAgentSocket, &agent}};
      for (int i = 0; i < 2; ++i) {
        const char* path = started[i].first;
        const pid_t pid = started[i].second->pid();
        quorv::test::wait_until([&] { return ServerPid(path) == pid || Ended(pid); }, quorv::test::kPeerWaitMs, 20);
        if (ServerPid(path) == pid) {
          ++served[i];
        } else {
          ADD_FAILURE() << path << " not served at start " << start << ":\n" << started[i].second->read_all(1000);
        }
      }
      Terminate(service);
      Terminate(agent);
      // The service leaves its socket, which the swappers may not move: the
      // next start meets them swapping again.
      ::unlink(kTraySocket);
    }
    EXPECT_EQ(served[0], kStarts) << kTraySocket;
    EXPECT_EQ(served[1], kStarts) << kAgentSocket;
  });
}

// A log folder another local user made first (a group-writable /var/log
// lets them), while they put a link or a file of theirs at the log's name
// again and again, or their link there to a folder of root's: root's
// service and agent either log in a folder of root's that no one else may
// write (the user's moved aside, which the log says), or write nothing in the
// user's folder and say so in one line on standard error naming the folder
// and why. Nothing is ever written through the user's links, nor in a
// folder of theirs.
TEST_F(QuorvadService, ALogFolderAnotherUserMadeIsNeverWrittenIn) {
  if (!quorv::test::other_user_unavailable().empty()) GTEST_SKIP() << quorv::test::other_user_unavailable();
  const std::string folder = "/var/log/dorvanel";
  const std::string secret = "/var/log/secret";  // root's file the user's links lead to
  const std::string roots = "/var/log/roots";    // root's folder the user's folder link leads to
  struct Case {
    const char* name;
    std::vector<std::string> make;  // what makes the folder's path, run as the user
    const char* racer;              // what the user does again and again meanwhile
  };
  const Case cases[] = {
      {"their folder, their link at the log's name made again and again", {"mkdir", "-m", "0777", folder},
       "ln -sfn /var/log/secret /var/log/dorvanel/quorvad.log"},
      {"their folder, their file moved to the log's name again and again", {"mkdir", "-m", "0777", folder},
       "echo theirs >/var/log/dorvanel/f && mv -f /var/log/dorvanel/f /var/log/dorvanel/quorvad.log"},
      {"their link to a folder of root's", {"ln", "-s", roots, folder}, nullptr},
      // Made by root (an admin's doing), so never taken away: not used.
      {"root's folder open to all", {}, nullptr},
  };
  constexpr int kStarts = 3;
  InServiceHost([&] {
    ASSERT_TRUE(write_file(kServiceConfigPath, "[log]\nlevel=15\n"));
    for (const Case& c : cases) {
      for (int start = 0; start < kStarts; ++start) {
        SCOPED_TRACE(std::string(c.name) + ", start " + std::to_string(start));
        ASSERT_EQ(run_program({"sh", "-c", "rm -rf /var/log/* && ls -A /var/log"}), "");
        ASSERT_TRUE(write_file(secret, "root's\n"));
        ASSERT_EQ(::mkdir(roots.c_str(), 0755), 0);
        if (c.make.empty()) {
          ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
          ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
        } else {
          ASSERT_EQ(run_program(quorv::test::OtherUser::Command(c.make)), "");
        }
        std::unique_ptr<ChildProcess> racer;
        if (c.racer) {
          // Until the stop file appears, so that nothing of theirs is under
          // way once it ended.
          racer = std::make_unique<ChildProcess>(quorv::test::OtherUser::Command(
              {"sh", "-c", "while [ ! -e /var/log/stop ]; do " + std::string(c.racer) + "; done 2>/dev/null"}));
          ASSERT_TRUE(quorv::test::WaitForFile(folder + "/quorvad.log"));
        }

        ChildProcess service(WithStderr(Quorvad()));
        ChildProcess agent(WithStderr(Quorvad({"-a", "-c", kServiceConfigPath})));
        EXPECT_TRUE(quorv::test::WaitTrayAnswers());
        EXPECT_TRUE(quorv::test::wait_until([&] { return ServerPid(kAgentSocket) == agent.pid(); },
                                            quorv::test::kPeerWaitMs, 20));
        Terminate(service);
        Terminate(agent);
        if (racer) {
          ASSERT_TRUE(write_file("/var/log/stop", ""));
          const int status = racer->wait(20000);
          EXPECT_TRUE(WIFEXITED(status)) << status;
        }
        const std::string said[] = {service.read_all(), agent.read_all()};

        const struct stat at = LstatOf(folder);
        const bool roots_folder = S_ISDIR(at.st_mode) && at.st_uid == 0 && (at.st_mode & (S_IWGRP | S_IWOTH)) == 0;
        const std::string cannot = "quorvad: cannot open the log " + folder + "/quorvad.log: " + folder + " is ";
        if (roots_folder) {
          // Both wrote there: the one that opened second moved the other's file aside.
          const std::string logs = AllLogs();
          EXPECT_EQ(Count(logs, "\tstarted.\n"), 2) << logs;
          EXPECT_GE(Count(logs, "+Warning+\t[log] " + folder + " is "), 1) << logs;
          EXPECT_NE(logs.find(" that no one else may write: moved aside to " + folder + ".moved-"),
                    std::string::npos)
              << logs;
          for (const std::string& out : said) EXPECT_EQ(Count(out, "cannot open the log"), 0) << out;
        } else {
          for (const std::string& out : said) {
            EXPECT_EQ(Count(out, "cannot open the log"), 1) << out;
            EXPECT_NE(out.find(cannot), std::string::npos) << out;
          }
        }
        if (c.make.empty()) {
          EXPECT_FALSE(roots_folder);
          const char* who[] = {"service", "screen agent"};
          for (int i = 0; i < 2; ++i) {
            EXPECT_NE(said[i].find(cannot + "a directory of uid 0 with mode 1777, not a folder of root's that no one "
                                             "else may write; the " + who[i] + " writes no log\n"),
                      std::string::npos)
                << said[i];
          }
          EXPECT_EQ(run_program({"ls", "-A", folder}), "");
        }
        // Nothing through the user's links; in a folder of theirs, only
        // what they made.
        EXPECT_EQ(read_file(secret), "root's\n");
        EXPECT_EQ(run_program({"ls", "-A", roots}), "");
        std::error_code error;
        for (std::filesystem::recursive_directory_iterator entry("/var/log", error), end; !error && entry != end;
             entry.increment(error)) {
          const std::string parent = entry->path().parent_path().string();
          const struct stat in = LstatOf(parent);
          if (parent == "/var/log" || (in.st_uid == 0 && (in.st_mode & (S_IWGRP | S_IWOTH)) == 0)) continue;
          EXPECT_EQ(LstatOf(entry->path().string()).st_uid, quorv::test::kOtherUid) << entry->path();
          EXPECT_NE(entry->path().filename().string().rfind("quorvad.log.", 0), 0u) << entry->path();
        }
        EXPECT_FALSE(error) << error.message();
      }
    }
  });
}

// The agent may run as an admin who is not root, who cannot take another
// user's file away from the sticky /tmp: it ends at once with one line
// saying what holds its path, and leaves that file as it is. A regular file
// of root's is such a file too, not a root agent's socket.
TEST_F(QuorvadService, AnAgentNotRootThatCannotTakeItsPathEndsWithOneLine) {
  if (!quorv::test::other_user_unavailable().empty()) GTEST_SKIP() << quorv::test::other_user_unavailable();
  constexpr uid_t kThirdUid = quorv::test::kOtherUid - 1;
  for (const uid_t owner : {kThirdUid, uid_t{0}}) {
    SCOPED_TRACE("a file of uid " + std::to_string(owner));
    InServiceHost([owner] {
      // nobody an admin: the group is its own primary group.
      ASSERT_TRUE(write_file(kServiceConfigPath, "[base]\nadmin_group=nogroup\n"));
      // The program, where nobody may run it (the build may lie in a private folder).
      TempDir dir;
      const std::string program = dir.file("quorvad");
      ASSERT_TRUE(write_file(program, read_file(Quorvad().front())));
      ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
      ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
      if (owner == 0) {
        ASSERT_TRUE(write_file(kAgentSocket, ""));
        ASSERT_EQ(::chmod(kAgentSocket, 0600), 0);
      } else {
        ASSERT_EQ(run_program(quorv::test::OtherUser::Command({"touch", kAgentSocket}, owner)), "");
      }
      ASSERT_TRUE(S_ISREG(ModeOf(kAgentSocket)));

      ChildProcess agent(quorv::test::OtherUser::Command(WithStderr({program, "-a", "-c", kServiceConfigPath})));
      EXPECT_EQ(agent.read_all(),
                std::string("quorvad: ") + kAgentSocket + " holds a regular file of uid " + std::to_string(owner) +
                    ", which the screen agent cannot take away (Operation not permitted); not started\n");
      const int status = agent.wait(20000);
      EXPECT_TRUE(ExitedWith(status, 255)) << status;
      EXPECT_TRUE(S_ISREG(ModeOf(kAgentSocket)));
    });
  }
}

// A local interface that cannot be had ends the service with status -1.
TEST_F(QuorvadService, UnavailableLocalInterfacesEndTheService) {
  InServiceHost([] {
    // The RPC call port is taken.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(16072);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::listen(fd, 1));
    ChildProcess no_rpc(Quorvad());
    const int status = no_rpc.wait(20000);
    EXPECT_TRUE(ExitedWith(status, 255)) << status;
    ::close(fd);
  });
}

TEST_F(QuorvadService, TheLogMaskAndTheSetupPageAddressComeFromTheConfiguration) {
  struct Case {
    const char* config;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"[log]\nlevel=0x8\n", {"= Debug =\tstarted."}, {"- Info  -", "+Warning+"}},
      {"[log]\nlevel=x\n[base]\nhttp_listen=0.0.0.0:30080\n",
       {"- Info  -\tremoteclient initialize done.", "+Warning+\t[Setup] the setup page listens on 0.0.0.0:30080",
        "- Info  -\thttp listen on 0.0.0.0:30080 ok."},
       {"started."}},
      // An address of no interface here: no page, the rest runs.
      {"[base]\nhttp_listen=10.9.9.9:30080\n", {"* Error *\thttp listen on 10.9.9.9:30080 failed."}, {}},
  };
  for (const Case& c : cases) {
    InServiceHost([&] {
      ASSERT_TRUE(write_file(kServiceConfigPath, c.config));
      ChildProcess service(Quorvad());
      ASSERT_TRUE(quorv::test::WaitTrayAnswers());
      ASSERT_TRUE(quorv::test::wait_for_port(16073));
      EXPECT_NE(quorv::test::TrayStatus(), -1);
      Terminate(service);
      const std::string log = read_file(kServiceLogPath);
      for (const std::string& line : c.present) EXPECT_TRUE(Contains(log, line)) << c.config << "\n" << log;
      for (const std::string& line : c.absent) EXPECT_FALSE(Contains(log, line)) << c.config << "\n" << log;
    });
  }
}

// Lines of the Python tray client that are not "PASS ...", and whether it
// reached its end.
std::string Failures(const std::string& output) {
  std::istringstream lines(output);
  std::string line, failures;
  bool done = false;
  while (std::getline(lines, line)) {
    if (line == "DONE") done = true;
    if (line.rfind("PASS ", 0) != 0 && line != "DONE") failures += line + "\n";
  }
  return done ? failures : failures + "(no DONE)\n" + output;
}

// `argv` run as nobody (uid 65534), with no supplementary groups.
std::vector<std::string> AsNobody(const std::vector<std::string>& argv) {
  return quorv::test::OtherUser::Command(argv);
}

// curl's status code and body for a request to the setup page, or to `url`.
std::string Curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"curl", "-s", "--max-time", "20", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, 30000);
}

// One call of the VPN client's RPC service ("VPNClientRpcService", channel
// 0): `body` as curl posts it, run as `as` (empty: as this process).
std::string VpnRpcCall(const std::string& body, std::vector<std::string> as = {}) {
  rpc::protocol::message__ call;
  call.type = 0;
  call.channel = 0;
  call.body = body;
  std::string envelope;
  rpc::json_oarchiver(envelope) << call;
  std::vector<std::string> argv{"curl",
                                "-s",
                                "--max-time",
                                "20",
                                "-H",
                                "Content-Type: application/x-www-form-urlencoded",
                                "--data-binary",
                                url_encode(envelope),
                                "http://127.0.0.1:16072/rpccall"};
  argv.insert(argv.begin(), as.begin(), as.end());
  return url_decode(run_program(argv, 30000));
}

constexpr const char* kRpcRefusal = "refused: only root and the admin group may call";

TEST_F(QuorvadService, GoesOnLineAndAnswersTheTrayAsRootAndAsNobody) {
  if (!quorv::test::have_program("openssl")) GTEST_SKIP() << "needs openssl";
  if (!quorv::test::other_user_unavailable().empty()) GTEST_SKIP() << quorv::test::other_user_unavailable();
  InServiceHost([] {
    quorv::test::OtherUser nobody;
    ASSERT_TRUE(nobody.ok());
    TempDir dir;
    ServiceServers servers(dir.path());
    ASSERT_TRUE(servers.ok());
    ASSERT_TRUE(write_file(kServiceConfigPath, "[log]\nlevel=15\n" + servers.Config() + "[base]\n" + kTraySettings));
    ChildProcess service(Quorvad());
    ASSERT_TRUE(quorv::test::WaitTrayStatus(1)) << read_file(kServiceLogPath);
    // The setup page sees the same host: on line, its access code shown.
    const std::string page = run_program({"curl", "-s", "http://127.0.0.1:30080/"});
    EXPECT_TRUE(Contains(page, "ONLINE")) << page;
    EXPECT_TRUE(Contains(page, "123456789")) << page;
    EXPECT_FALSE(servers.logon().WaitEvent("LOGIN").empty());

    // As root: every command at its size, wrong sizes and unknown commands
    // unanswered, LOGIN types 3 and 5 log on, the password read and written.
    EXPECT_EQ(Failures(run_program(python_peer("tray_ipc_peer.py", {"tray", kTraySocket, "admin", "live"}))), "");
    EXPECT_EQ(ValueOf(kServiceConfigPath, "base", "password"), "newpw");
    // After LOGOUT, LOGIN types 3 and 5 each log the host on again with the
    // stored credentials.
    ASSERT_TRUE(quorv::test::WaitTrayStatus(0));
    int logins = servers.logon().CountEvents("LOGIN");
    for (int type : {3, 5}) {
      CServiceIpcClient tray;
      ASSERT_TRUE(tray.connect(kTraySocket));
      EXPECT_TRUE(tray.Login(type, "", "", "")) << type;
      EXPECT_TRUE(quorv::test::WaitTrayStatus(1)) << type;
      EXPECT_FALSE(servers.logon().WaitEvent("LOGIN", ++logins).empty()) << type;
      EXPECT_TRUE(tray.Logout());
      EXPECT_TRUE(quorv::test::WaitTrayStatus(0)) << type;
    }
    CServiceIpcClient root;
    ASSERT_TRUE(root.connect(kTraySocket));
    ASSERT_TRUE(root.Login(3, "", "", ""));
    ASSERT_TRUE(quorv::test::WaitTrayStatus(1));
    logins = servers.logon().CountEvents("LOGIN");

    // As nobody, who is no admin: it reads what a tray shows; its LOGIN,
    // LOGOUT and settings writes are refused and change nothing.
    EXPECT_EQ(
        Failures(run_program(nobody.PythonPeer("tray_ipc_peer.py", {"tray", kTraySocket, "user", "live"}), 30000)), "");
    EXPECT_EQ(quorv::test::TrayStatus(), 1);
    EXPECT_EQ(servers.logon().CountEvents("LOGIN"), logins);
    for (const auto& kept : std::vector<std::pair<std::string, std::string>>{
             {"user", "alice"}, {"password", "newpw"}, {"pass", "secretpass"}, {"hostname", "h1"}}) {
      EXPECT_EQ(ValueOf(kServiceConfigPath, "base", kept.first.c_str()), kept.second) << kept.first;
    }
    EXPECT_EQ(ValueOf(kServiceConfigPath, "forward", "key"), "x");

    Terminate(service);
    const std::string log = read_file(kServiceLogPath);
    EXPECT_TRUE(Contains(log, "CRemoteServiceParser GET_SETTING received"));
    for (const char* refused :
         {"CRemoteServiceParser LOGIN refused to uid 65534", "CRemoteServiceParser LOGOUT refused to uid 65534",
          "CRemoteServiceParser SET_SETTING of [base] user refused to uid 65534"}) {
      EXPECT_TRUE(Contains(log, refused)) << refused;
    }
    // The endpoint's listeners came up with the host on line.
    EXPECT_TRUE(Contains(log, "[RC] start listen OK")) << log;
    for (const char* secret : {"secretpass", "visit1", "newpw"}) EXPECT_FALSE(Contains(log, secret)) << secret;
  });
}

// A local user who is not an admin steers nothing: the setup page's forms,
// the VPN client's RPC calls and a crowd of idle tray connections get it
// nowhere, and the page answers no other host name. The tray stand-in's
// status never shows a server another user runs on the socket's path.
TEST_F(QuorvadService, OtherLocalUsersOnlyRead) {
  if (!quorv::test::have_program("curl")) GTEST_SKIP() << "needs curl";
  if (!quorv::test::other_user_unavailable().empty()) GTEST_SKIP() << quorv::test::other_user_unavailable();
  InServiceHost([] {
    quorv::test::OtherUser nobody;
    ASSERT_TRUE(nobody.ok());
    ASSERT_TRUE(write_file(kServiceConfigPath, std::string("[base]\n") + kTraySettings));
    ChildProcess service(Quorvad());
    ASSERT_TRUE(quorv::test::WaitTrayAnswers());
    ASSERT_TRUE(quorv::test::wait_for_port(16072));
    ASSERT_TRUE(quorv::test::wait_for_port(30080));

    // The setup page: nobody's forms are forbidden, its GET answered; no
    // rebinding name reads the page.
    for (const std::string form : {"/visitpassword?visitpwd=chosen", "/save?port=10.9.9.9:22"}) {
      const size_t q = form.find('?');
      const std::string forbidden =
          run_program(AsNobody({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20", "--data-raw",
                                form.substr(q + 1), "http://127.0.0.1:30080" + form.substr(0, q)}),
                      30000);
      EXPECT_EQ(forbidden, "403") << form;
    }
    EXPECT_EQ(ValueOf(kServiceConfigPath, "base", "password"), "visit1");
    EXPECT_EQ(ValueOf(kServiceConfigPath, "forward", "ip"), "<missing>");
    const std::string read =
        run_program(AsNobody({"curl", "-s", "--max-time", "20", "http://127.0.0.1:30080/"}), 30000);
    EXPECT_TRUE(Contains(read, "123456789")) << read;
    const std::string rebound = Curl({"-H", "Host: rebind.evil.example:30080", "http://127.0.0.1:30080/"});
    EXPECT_FALSE(Contains(rebound, "123456789")) << rebound;
    EXPECT_TRUE(Contains(rebound, "\n403")) << rebound;

    // The VPN client's RPC: every call of nobody's is refused, root's run.
    const std::string login = VpnRpcCall(
        R"({"action": 1, "parameters": {"hostid": "h", "code": "c", "auth": "a", "dvapi": "http://127.0.0.1:1"}})",
        AsNobody({}));
    EXPECT_TRUE(Contains(login, kRpcRefusal)) << login;
    EXPECT_TRUE(Contains(VpnRpcCall(R"({"action": 3})", AsNobody({})), kRpcRefusal));
    const std::string as_root = VpnRpcCall(R"({"action": 3})");
    EXPECT_FALSE(as_root.empty());
    EXPECT_FALSE(Contains(as_root, kRpcRefusal)) << as_root;

    // 64 idle connections of nobody's: root's tray is still answered.
    ChildProcess crowd(nobody.PythonPeer("tray_ipc_peer.py", {"hold", kTraySocket, "64"}));
    ASSERT_EQ(crowd.read_line(), "OPEN 64");
    std::string line;
    do {
      line = crowd.read_line();
    } while (!line.empty() && line != "CLOSED 60" &&
             !(line.rfind("CLOSED ", 0) == 0 && std::stoi(line.substr(7)) > 60));
    EXPECT_EQ(line, "CLOSED 60");
    EXPECT_NE(quorv::test::TrayStatus(), -1);

    // A server of nobody's on a socket path: the stand-in's status refuses it.
    ChildProcess squatter(nobody.PythonPeer("tray_ipc_peer.py", {"serve", "/tmp/squatted.sock", "--state", "1,0"}));
    ASSERT_EQ(squatter.read_line(), "READY");
    ChildProcess status(python_peer("tray_ipc_peer.py", {"status", "/tmp/squatted.sock"}));
    EXPECT_EQ(status.read_all(), "REFUSED /tmp/squatted.sock: the server runs as uid 65534, not root or 0\n");
    EXPECT_TRUE(ExitedWith(status.wait(), 1));

    Terminate(service);
    const std::string log = read_file(kServiceLogPath);
    for (const char* refused : {"POST /visitpassword refused to uid 65534", "POST /save refused to uid 65534",
                                "[rpc] calls from 127.0.0.1:", "refused to uid 65534: not an admin",
                                "[ipc] connection of uid 65534 refused"}) {
      EXPECT_TRUE(Contains(log, refused)) << refused << "\n" << log;
    }
  });
}

// How many of a "hold" crowd's connections the service has closed, waiting
// until it is `at_least` or the crowd's lines stop.
int CrowdClosed(ChildProcess& crowd, int at_least) {
  int closed = 0;
  while (closed < at_least) {
    const std::string line = crowd.read_line();
    if (line.empty()) break;
    if (line.rfind("CLOSED ", 0) == 0) closed = std::stoi(line.substr(7));
  }
  return closed;
}

// Nobody crowds every loopback server with idle connections, in a service
// whose descriptor limit is low: root's setup page, root's RPC call, the tray
// and a controller's login are all still served, the crowd gets only its
// share, and what it holds is closed after the (shortened) time limits.
TEST_F(QuorvadService, IdleCrowdsOfAnotherUserLockNobodyOut) {
  for (const char* program : {"openssl", "curl", "prlimit"}) {
    if (!quorv::test::have_program(program)) GTEST_SKIP() << "needs " << program;
  }
  if (!quorv::test::other_user_unavailable().empty()) GTEST_SKIP() << quorv::test::other_user_unavailable();
  InServiceHost([] {
    quorv::test::OtherUser nobody;
    ASSERT_TRUE(nobody.ok());
    TempDir dir;
    ServiceServers servers(dir.path());
    ASSERT_TRUE(servers.ok());
    ASSERT_TRUE(write_file(kServiceConfigPath, "[log]\nlevel=15\n" + servers.Config() +
                                                   "[base]\nlocal_request_timeout=10\nlocal_idle_timeout=10\n" +
                                                   kTraySettings));
    // 256 descriptors: a crowd of a few hundred would take them all.
    std::vector<std::string> argv{"prlimit", "--nofile=256:256", "--"};
    for (const std::string& arg : Quorvad()) argv.push_back(arg);
    ChildProcess service(argv);
    ASSERT_TRUE(quorv::test::WaitTrayStatus(1)) << read_file(kServiceLogPath);
    for (unsigned short port : {30080, 16072, 16073}) ASSERT_TRUE(quorv::test::wait_for_port(port)) << port;
    const std::string controller_address = quorv::test::ControllerAddress();
    ASSERT_FALSE(controller_address.empty());

    struct Crowd {
      std::string target;
      int size;
      std::unique_ptr<ChildProcess> peer;
      int opened = 0;
    };
    std::vector<Crowd> crowds;
    crowds.push_back({kTraySocket, 64, nullptr});
    for (const char* port : {"30080", "16072", "16073"}) crowds.push_back({std::string("tcp:") + port, 300, nullptr});
    for (Crowd& crowd : crowds) {
      crowd.peer = std::make_unique<ChildProcess>(
          nobody.PythonPeer("tray_ipc_peer.py", {"hold", crowd.target, std::to_string(crowd.size)}));
      const std::string line = crowd.peer->read_line();
      ASSERT_EQ(line.rfind("OPEN ", 0), 0u) << crowd.target << ": " << line;
      crowd.opened = std::stoi(line.substr(5));
    }

    // Root and a controller, while the crowds hold what they were let keep.
    const std::string page = run_program({"curl", "-s", "--max-time", "10", "http://127.0.0.1:30080/"}, 30000);
    EXPECT_TRUE(Contains(page, "123456789")) << page;
    const std::string call = VpnRpcCall(R"({"action": 3})");
    EXPECT_FALSE(call.empty());
    EXPECT_FALSE(Contains(call, kRpcRefusal)) << call;
    EXPECT_EQ(quorv::test::TrayStatus(), 1);
    quorv::test::ControlledPeer controller("controller_peer.py", {"--control"});
    ASSERT_TRUE(controller.ok());
    const std::string login = controller.Control("http " + controller_address +
                                                 " POST /cgi-bin/login.cgi act=login&password=visit1 1.1 10000");
    EXPECT_EQ(login.rfind("OK status=200 ", 0), 0u) << login;

    // Every connection of the crowds is closed in the end: the ones beyond
    // their share at once, the idle ones they kept after the limit.
    for (Crowd& crowd : crowds) {
      EXPECT_EQ(crowd.opened, crowd.size) << crowd.target;
      EXPECT_EQ(CrowdClosed(*crowd.peer, crowd.opened), crowd.opened) << crowd.target;
    }
    controller.Control("quit");
    Terminate(service);
    const std::string log = read_file(kServiceLogPath);
    for (const char* refused : {"[Setup] connection of uid 65534 refused", "[rpc] connection of uid 65534 refused",
                                "[rpc events] connection of uid 65534 refused", "[ipc] connection of uid 65534 refused",
                                "idle past its time limit, closed"}) {
      EXPECT_TRUE(Contains(log, refused)) << refused;
    }
  });
}

// A member of the admin group the configuration names steers the host as
// root does: the tray's commands, the setup page's forms and the RPC.
TEST_F(QuorvadService, MembersOfTheAdminGroupSteerTheHost) {
  if (!quorv::test::have_program("openssl") || !quorv::test::have_program("curl")) {
    GTEST_SKIP() << "needs openssl and curl";
  }
  if (!quorv::test::other_user_unavailable().empty()) GTEST_SKIP() << quorv::test::other_user_unavailable();
  InServiceHost([] {
    quorv::test::OtherUser nobody;
    ASSERT_TRUE(nobody.ok());
    // A group of this test's own, nobody its member, in this namespace's
    // group database only.
    ASSERT_TRUE(quorv::test::override_file("/etc/group", read_file("/etc/group") + "quorvtestadm:x:54321:nobody\n"));
    TempDir dir;
    ServiceServers servers(dir.path());
    ASSERT_TRUE(servers.ok());
    ASSERT_TRUE(
        write_file(kServiceConfigPath, servers.Config() + "[base]\nadmin_group=quorvtestadm\n" + kTraySettings));
    ChildProcess service(Quorvad());
    ASSERT_TRUE(quorv::test::WaitTrayStatus(1)) << read_file(kServiceLogPath);
    ASSERT_TRUE(quorv::test::wait_for_port(16072));

    EXPECT_EQ(
        Failures(run_program(nobody.PythonPeer("tray_ipc_peer.py", {"tray", kTraySocket, "admin", "live"}), 30000)),
        "");
    EXPECT_EQ(ValueOf(kServiceConfigPath, "base", "password"), "newpw");
    EXPECT_TRUE(quorv::test::WaitTrayStatus(0));

    EXPECT_EQ(run_program(AsNobody({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                                    "--data-raw", "visitpwd=member1", "http://127.0.0.1:30080/visitpassword"}),
                          30000),
              "200");
    EXPECT_EQ(ValueOf(kServiceConfigPath, "base", "password"), "member1");
    const std::string call = VpnRpcCall(R"({"action": 3})", AsNobody({}));
    EXPECT_FALSE(call.empty());
    EXPECT_FALSE(Contains(call, kRpcRefusal)) << call;

    Terminate(service);
    const std::string log = read_file(kServiceLogPath);
    EXPECT_TRUE(Contains(log, "[Main] local admins: root and the group quorvtestadm")) << log;
    EXPECT_FALSE(Contains(log, "refused to uid 65534")) << log;
  });
}

// SIGTERM while the tray writes settings as fast as it can, sent while a
// save is held open half-way (by the preloaded save_hold_preload.cpp): the
// stop waits for the save, every value the service acknowledged is in a
// whole file, nothing is left half-written, and the sockets of the service
// and of a running agent stay where they are.
TEST_F(QuorvadService, SigtermAmidSettingsWritesLosesNothingAcknowledged) {
  InServiceHost([] {
    ChildProcess agent(Quorvad({"-a"}));
    ASSERT_TRUE(quorv::test::WaitForFile(kAgentSocket));
    const std::string hold = "/tmp/save-hold";
    ASSERT_EQ(::mkdir(hold.c_str(), 0700), 0);
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> command = {
        "env", "LD_PRELOAD=" + std::string(QUORV_SAVE_HOLD_LIBRARY), "QUORV_TEST_SAVE_HOLD=" + hold,
        // The preloaded library comes before the sanitizer's runtime.
        "ASAN_OPTIONS=" + std::string(sanitizer ? sanitizer : "") + ":verify_asan_link_order=0"};
    for (const std::string& word : Quorvad()) command.push_back(word);
    ChildProcess service(command);
    ASSERT_TRUE(quorv::test::WaitTrayAnswers());

    ChildProcess writer(python_peer("tray_ipc_peer.py", {"setloop", kTraySocket}));
    std::string line;
    do {
      line = writer.read_line();
    } while (!line.empty() && line != "ACK 30");
    ASSERT_EQ(line, "ACK 30");
    ASSERT_TRUE(write_file(hold + "/hold", ""));
    ASSERT_TRUE(quorv::test::WaitForFile(hold + "/held"));
    const int status = Terminate(service);
    EXPECT_TRUE(ExitedWith(status, 0)) << status;
    EXPECT_TRUE(Contains(service.read_all(), "signal = SIGTERM"));

    int acknowledged = 30;
    std::istringstream lines(writer.read_all());
    std::string word;
    int n = 0;
    while (lines >> word >> n) {
      if (word == "ACK") acknowledged = n;
    }
    CIniDocument saved;
    ASSERT_EQ(saved.Load(kServiceConfigPath), CIniDocument::LoadResult::kLoaded);
    for (int i = 0; i <= acknowledged; ++i) {
      std::string value;
      EXPECT_TRUE(saved.GetValue("loop", "k" + std::to_string(i), &value) && value == "v" + std::to_string(i))
          << "k" << i << " of " << acknowledged;
    }
    EXPECT_EQ(run_program({"ls", "-A", "/usr/local/etc"}), "velkremote_config.conf\n");
    EXPECT_TRUE(Exists(kTraySocket));
    EXPECT_TRUE(Exists(kAgentSocket));

    const int agent_status = Terminate(agent);
    EXPECT_TRUE(ExitedWith(agent_status, 0)) << agent_status;
    EXPECT_FALSE(Exists(kAgentSocket));
  });
}

// The screen agent an admin starts at the desktop can neither read root's
// owner-only configuration nor write in root's log folder: it names each in
// one line on standard error, creates neither, and serves its socket.
TEST_F(QuorvadService, AnotherUsersAgentNamesTheConfigurationAndTheLogItCannotUse) {
  if (!quorv::test::other_user_unavailable().empty()) GTEST_SKIP() << quorv::test::other_user_unavailable();
  InServiceHost([] {
    // The program where that user can run it (the build may lie in a folder
    // it cannot enter).
    TempDir copy;
    ASSERT_EQ(::chmod(copy.path().c_str(), 0755), 0);
    const std::string program = copy.file("quorvad");
    ASSERT_EQ(run_program({"cp", Quorvad()[0], program}), "");
    const std::string config = "[log]\nlevel=15\n";
    ASSERT_TRUE(write_file(kServiceConfigPath, config));
    ASSERT_EQ(::chmod(kServiceConfigPath, 0600), 0);
    ASSERT_EQ(::mkdir("/var/log/dorvanel", 0755), 0);

    ChildProcess agent(WithStderr(quorv::test::OtherUser::Command({program, "-a", "-c", kServiceConfigPath})));
    EXPECT_EQ(agent.read_line(), std::string("quorvad: the configuration ") + kServiceConfigPath +
                                     " cannot be read: the screen agent runs with the default settings");
    EXPECT_EQ(agent.read_line(),
              std::string("quorvad: cannot open the log ") + kServiceLogPath +
                  ": Permission denied; the screen agent writes no log");
    ASSERT_TRUE(
        quorv::test::wait_until([&] { return ServerPid(kAgentSocket) == agent.pid(); }, quorv::test::kPeerWaitMs, 20));
    const int status = Terminate(agent);
    EXPECT_TRUE(ExitedWith(status, 0)) << status;
    EXPECT_EQ(agent.read_all(), "signal = SIGTERM\n");
    EXPECT_EQ(read_file(kServiceConfigPath), config);
    EXPECT_EQ(run_program({"ls", "-A", "/usr/local/etc", "/var/log/dorvanel"}),
              "/usr/local/etc:\nvelkremote_config.conf\n\n/var/log/dorvanel:\n");
  });
}

}  // namespace
