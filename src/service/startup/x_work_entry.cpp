#include "service/startup/x_work_entry.h"

#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "core/base/file_log.h"
#include "core/socket/zk_socket.h"
#include "platform/descriptor_passing.h"
#include "platform/peer_credentials.h"
#include "service/desktop/screen_agent_server.h"
#include "service/desktop/x_work_process.h"
#include "service/startup/main_proc.h"
#include "service/startup/stop_signals.h"

namespace {

quorv::CScreenAgentServer* g_server = nullptr;

// Ends the connections (bounded by the server's stop wait), then the process.
[[noreturn]] void EndServing() {
  if (g_server) g_server->Stop();
  flogger::s_logger.flush();
  ::_exit(kExitStopped);
}

void OnStopSignal(int) { EndServing(); }

// The number `text` names, within [0, `most`]; false for anything else.
bool Number(const char* text, unsigned long most, unsigned long& value) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoul(text, &end, 10);
  return errno == 0 && *end == '\0' && value <= most;
}

// From root to the account, in the order the header gives; false when any
// step fails or the process is not what it must be afterwards.
bool DropToAccount(uid_t uid, gid_t gid, pid_t agent) {
  if (uid == 0 || ::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0) return false;
  // While the saved uid is root's, the account may neither trace the process
  // nor open its /proc files, whatever "dumpable" is.
  if (::setresuid(uid, uid, 0) != 0 || ::prctl(PR_SET_DUMPABLE, 0) != 0) return false;
  if (::setresuid(uid, uid, uid) != 0) return false;
  // The change of credentials cleared the death signal; the agent may have
  // ended before it was set again.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != agent) return false;
  if (::prctl(PR_GET_DUMPABLE) != 0) return false;
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (::getresuid(&ruid, &euid, &suid) != 0 || ruid != uid || euid != uid || suid != uid) return false;
  if (::getresgid(&rgid, &egid, &sgid) != 0 || rgid != gid || egid != gid || sgid != gid) return false;
  return ::getgroups(0, nullptr) == 0;
}

}  // namespace

int RunXWork(int argc, char** argv) {
  // Executed as root, so the account can do nothing to it yet; not dumpable
  // from the first instruction of ours all the same.
  ::prctl(PR_SET_DUMPABLE, 0);
  unsigned long agent = 0, agent_uid = 0, mask = 0, uid = 0, gid = 0;
  if (argc != 7 || !Number(argv[2], INT_MAX, agent) || !Number(argv[3], UINT_MAX - 1, agent_uid) ||
      !Number(argv[4], INT_MAX, mask) || !Number(argv[5], UINT_MAX - 1, uid) || !Number(argv[6], UINT_MAX - 1, gid)) {
    return kExitFailed;
  }
  if (!DropToAccount(static_cast<uid_t>(uid), static_cast<gid_t>(gid), static_cast<pid_t>(agent))) return kExitFailed;
  const int control = quorv::kXWorkControlFd;
  quorv::BlockStopSignals();
  flogger::s_logger.set_mask(static_cast<int>(mask));
  flogger::s_logger.open_stream(quorv::kXWorkLogFd);

  // Lives until the process ends (the stop ends it without destructors).
  static quorv::CScreenAgentServer server(std::string(), static_cast<uid_t>(agent_uid));
  server.PrintFrameSizes(false);
  g_server = &server;
  if (!quorv::StartStopSignalThread(&OnStopSignal)) return kExitFailed;
  const char ready = 'R';
  if (::send(control, &ready, 1, MSG_NOSIGNAL) != 1) return kExitFailed;
  for (;;) {
    const int fd = quorv::platform::ReceiveDescriptor(control);
    if (fd < 0) EndServing();
    auto client = std::make_unique<CZKSocket>();
    client->Attach(fd);
    quorv::platform::PeerCredentials peer;
    quorv::platform::query_peer_credentials(fd, peer);
    if (!server.serve(std::move(client), peer)) EndServing();
  }
}
