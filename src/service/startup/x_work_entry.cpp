#include "service/startup/x_work_entry.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "core/base/file_log.h"
#include "core/socket/zk_socket.h"
#include "platform/descriptor_passing.h"
#include "platform/peer_credentials.h"
#include "service/desktop/screen_agent_server.h"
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

}  // namespace

int RunXWork(int argc, char** argv) {
  // The exec made it dumpable again: nobody of the account's may trace it,
  // read its memory or take its descriptors (the controller's connections).
  // The agent looks for a tracer once it hears that this is done.
  ::prctl(PR_SET_DUMPABLE, 0);
  if (argc != 7) return kExitFailed;
  const int control = std::atoi(argv[2]);
  const int log = std::atoi(argv[3]);
  const pid_t agent = static_cast<pid_t>(std::atol(argv[4]));
  const uid_t agent_uid = static_cast<uid_t>(std::strtoul(argv[5], nullptr, 10));
  const int mask = std::atoi(argv[6]);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != agent) return kExitFailed;
  quorv::BlockStopSignals();
  flogger::s_logger.set_mask(mask);
  flogger::s_logger.open_stream(log);

  // Lives until the process ends (the stop ends it without destructors).
  static quorv::CScreenAgentServer server(std::string(), agent_uid);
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
