#include "service/startup/main_proc.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/file_log.h"
#include "core/socket/socket_path.h"
#include "platform/authority_account.h"
#include "platform/local_admin.h"
#include "platform/x_connection_linux.h"
#include "protocol/wire_constants.h"
#include "service/arg_values.h"
#include "service/desktop/screen_agent_server.h"
#include "service/desktop/x_work_process.h"
#include "service/startup/service_host.h"
#include "service/startup/sole_instance.h"
#include "service/startup/startup_config.h"
#include "service/startup/stop_signals.h"
#include "service/startup/x_work_entry.h"
#include "session/config/config_file_lock.h"

namespace {

// What my_handleSIG needs to know, set before the stop-signal thread starts.
// Never destroyed: a signal may come while exit runs the destructors.
struct StopContext {
  std::string config_path;
  // Held while the agent makes its socket file and until `agent` names the
  // server: a stop signal that comes after the file appeared waits for it,
  // and removes the file (a client may see the file before Bind returns).
  std::mutex agent_lock;
  quorv::CScreenAgentServer* agent = nullptr;  // agent mode only; under agent_lock
  // The process doing the agent's X work as another account; set before the
  // agent, never cleared.
  quorv::XWorkProcess* worker = nullptr;
  // A stop signal is ending the agent's connections: the end of its accept
  // loop is the stop's, not a failure.
  std::atomic<bool> agent_stopping{false};
};
StopContext& g_stop = *new StopContext;

// Beyond the X work's process's own stop wait: its exit, and its last lines.
constexpr unsigned kXWorkEndMarginMs = 2000;

// "name (uid N)", or "uid N" alone for an account the password database lacks.
std::string AccountOf(uid_t uid, const std::string& name) {
  return name.empty() ? "uid " + std::to_string(uid) : name + " (uid " + std::to_string(uid) + ")";
}

// Says in the log which file the agent takes as XAUTHORITY and whose X work
// it is, and when a link in one account's folder led to another account's
// file (root's included), both accounts.
void LogAuthorityAccount(const std::string& named, const quorv::platform::AuthorityAccount& account) {
  if (account.through_link && account.link_folder_uid != account.uid) {
    flogger::s_logger.write_log(
        LOG_LEVEL_WARNING, "[Main] XAUTHORITY=%s is a link in a folder of %s to %s, a file of %s", named.c_str(),
        AccountOf(account.link_folder_uid, quorv::platform::AccountName(account.link_folder_uid)).c_str(),
        account.path.c_str(), AccountOf(account.uid, account.name).c_str());
  }
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[Main] XAUTHORITY=%s%s: the X work runs as %s%s", account.path.c_str(),
                              account.present ? "" : " (not there yet)", AccountOf(account.uid, account.name).c_str(),
                              account.uid == ::geteuid() ? " in the agent's own process" : "");
}

// Root's agent started with another account's XAUTHORITY: that account's
// process for the X work, started; null when the agent does its X work
// itself (not root, no XAUTHORITY, root's own file, or one refused, which
// the agent says on its terminal and in its log).
quorv::XWorkProcess* AccountWorker(int log_mask) {
  const char* variable = std::getenv("XAUTHORITY");
  if (variable == nullptr || *variable == '\0') {
    flogger::s_logger.write_log(LOG_LEVEL_INFO,
                                "[Main] XAUTHORITY is not set: the X work runs as %s in the agent's own process",
                                AccountOf(::geteuid(), quorv::platform::AccountName(::geteuid())).c_str());
    return nullptr;
  }
  const std::string named = variable;
  if (::geteuid() != 0) {
    // An admin's agent reads what its own rights let it read.
    flogger::s_logger.write_log(LOG_LEVEL_INFO,
                                "[Main] XAUTHORITY=%s: the X work runs as %s in the agent's own process", named.c_str(),
                                AccountOf(::geteuid(), quorv::platform::AccountName(::geteuid())).c_str());
    return nullptr;
  }
  const quorv::platform::AuthorityAccount account = quorv::platform::ReadAuthorityAccount(named);
  if (account.kind != quorv::platform::AuthorityAccount::Kind::kTrusted) {
    std::fprintf(stderr, "quorvad: XAUTHORITY=%s: %s; the screen agent serves root's X servers only\n", named.c_str(),
                 account.reason.c_str());
    flogger::s_logger.write_log(LOG_LEVEL_WARNING,
                                "[Main] XAUTHORITY=%s: %s; the screen agent serves root's X servers only",
                                named.c_str(), account.reason.c_str());
    // Root's servers with root's own cookies, never read from that file.
    ::unsetenv("XAUTHORITY");
    return nullptr;
  }
  // The file as it was found, whatever is put at the name later.
  ::setenv("XAUTHORITY", account.path.c_str(), 1);
  LogAuthorityAccount(named, account);
  if (account.uid == 0) return nullptr;
  // Lives until the process ends, as the server does.
  static quorv::XWorkProcess worker(account, log_mask);
  if (!worker.Start()) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[Main] cannot start the X work's process");
  }
  return &worker;
}

int run_agent(int log_mask) {
  quorv::XWorkProcess* worker = AccountWorker(log_mask);
  // Lives until the process ends (a stop signal ends it without destructors).
  static quorv::CScreenAgentServer server;
  if (worker) server.HandOffTo(worker);
  bool bound = false;
  {
    std::lock_guard<std::mutex> hold(g_stop.agent_lock);
    g_stop.worker = worker;
    bound = server.Bind(quorv::kIpcScreenAgentPath);
    if (bound) g_stop.agent = &server;
  }
  if (bound) server.Loop();
  if (g_stop.agent_stopping) {
    // The stop signal's thread holds the lock until the process ends.
    std::lock_guard<std::mutex> wait_for_the_end(g_stop.agent_lock);
  }
  std::printf("CScreenAgentServer start failed\n");
  std::fflush(stdout);
  {
    std::lock_guard<std::mutex> hold(g_stop.agent_lock);
    g_stop.agent = nullptr;
  }
  server.RemoveSocketFile();
  if (worker) worker->BeginStop();
  // The connections' threads end before exit destroys what they use (the
  // head list, the X connections' statics).
  server.Stop();
  if (worker) worker->Stop(kIpcStopWaitMs);
  return kExitFailed;
}

// Whether a quorvad of this kind already serves `path` (sole_instance.h); if
// so, says which on standard error and answers false.
bool FirstOfItsKind(const char* path, const char* kind, bool (*trusted)(uid_t), quorv::SocketPathOccupant& occupant) {
  occupant = quorv::FindSocketPathOccupant(path, trusted);
  if (occupant.kind != quorv::SocketPathOccupant::Kind::kSameKind) return true;
  std::fprintf(stderr, "quorvad: a quorvad %s (pid %ld) already serves %s; not started\n", kind,
               static_cast<long>(occupant.server.pid), path);
  return false;
}

}  // namespace

void my_handleSIG(int signal) {
  std::printf("signal = %s\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
  std::fflush(stdout);
  // The service leaves the agent's socket alone: an agent may be running.
  // Held until _exit: the agent's main thread, whose accept loop the stop
  // ends, must not run on to an exit of its own.
  std::unique_lock<std::mutex> agent_hold(g_stop.agent_lock);
  if (g_stop.agent != nullptr) {
    g_stop.agent->RemoveSocketFile();
    // The connections end first (bounded by the server's stop wait), each
    // giving back what it holds on the display: the keyboard mapping its
    // texts bound.
    g_stop.agent_stopping = true;
    // The X work's process ends its connections at the same time.
    if (g_stop.worker) g_stop.worker->BeginStop();
    g_stop.agent->Stop();
  }
  if (g_stop.worker) g_stop.worker->Stop(kIpcStopWaitMs + kXWorkEndMarginMs);
  // Held until the end: a save under way finishes, none starts. The reference
  // lives until _exit too: where no store holds the file's lock (the agent, a
  // stop during start-up) a temporary one would destroy the lock while it is
  // held, and the next writer would be handed a new, free one.
  std::shared_ptr<CMutexLock> config_lock;
  if (!g_stop.config_path.empty()) {
    config_lock = LockForConfigFile(g_stop.config_path);
    config_lock->Lock();
  }
  flogger::s_logger.flush();
  ::_exit(kExitStopped);
}

int _main_proc_(int argc, char** argv) {
  // The agent's X work, in a process of its own (x_work_entry.h).
  if (argc > 1 && std::strcmp(argv[1], quorv::kXWorkArgument) == 0) return RunXWork(argc, argv);
  // Before any thread exists, so that every thread inherits the mask.
  quorv::BlockStopSignals();

  DORVANEL_ARG_VALUES args;
  args.parse_args(argc, argv);

  // A second service would take the running one's tray socket: it ends here,
  // before it touches the configuration or the log.
  quorv::SocketPathOccupant occupant;
  if (!args.agent && !FirstOfItsKind(quorv::kIpcServicePath, "service", quorv::IsServiceUser, occupant)) {
    return kExitFailed;
  }

  // An agent that is not root meets a running root agent's socket (owner-only)
  // as one it may neither ask nor remove: it says so before anything else,
  // whatever it could read of the configuration.
  if (args.agent && ::geteuid() != 0 &&
      quorv::FindSocketPathOccupant(quorv::kIpcScreenAgentPath, quorv::IsServiceUser).kind ==
          quorv::SocketPathOccupant::Kind::kRootsBarred) {
    std::fprintf(stderr,
                 "quorvad: a socket of root's holds %s (a root screen agent, or one it left), which this agent may "
                 "not use or remove; not started\n",
                 quorv::kIpcScreenAgentPath);
    return kExitFailed;
  }

  // Root's agent does not speak X over TCP: whoever holds the display's port
  // on this host would answer there.
  if (args.agent && ::geteuid() == 0 && quorv::platform::IsTcpDisplay("")) {
    const char* display = std::getenv("DISPLAY");
    std::fprintf(stderr,
                 "quorvad: the display %s is reached over TCP, which the screen agent does not use as root; "
                 "not started\n",
                 display ? display : "");
    return kExitFailed;
  }

  CIniDocument document;
  const CIniDocument::LoadResult loaded = quorv::LoadStartupConfig(args.config_path, document, args.agent);
  quorv::ReadStartupSettings(document, args);
  // Before any local interface opens, or an agent's question: who besides
  // root steers the service and may run the agent.
  quorv::platform::set_admin_group(args.admin_group);
  // The agent's question needs the admin group; the agent never writes the
  // configuration, so reading it first changes nothing.
  if (args.agent && !FirstOfItsKind(quorv::kIpcScreenAgentPath, "screen agent", quorv::IsAgentUser, occupant)) {
    return kExitFailed;
  }
  if (args.log_directory.empty()) args.log_directory = get_default_logpath();

  flogger::s_logger.set_directory(args.log_directory);
  // Either goes on without a log, and says so where it was started: an agent
  // an admin runs cannot write root's log folder, and no process writes in
  // a folder another user could write or swap (core/base/file_log.h).
  if (!flogger::s_logger.open(quorv::kProgramName)) {
    std::fprintf(stderr, "quorvad: cannot open the log %s: %s; the %s writes no log\n",
                 flogger::s_logger.file_path().c_str(), flogger::s_logger.open_failure().c_str(),
                 args.agent ? "screen agent" : "service");
  }
  flogger::s_logger.set_size_limit(filelog::kDefaultSizeLimit);
  flogger::s_logger.set_mask(args.log_level);
  flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "started.");
  if (occupant.kind == quorv::SocketPathOccupant::Kind::kOther) {
    const char* path = args.agent ? quorv::kIpcScreenAgentPath : quorv::kIpcServicePath;
    flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[Main] %s holds %s, no quorvad of this host's: it is replaced",
                                path, occupant.description.c_str());
    // An agent run by an admin may not remove another user's file from a
    // sticky folder: it says what holds its path instead of a bind failure.
    // Root's clears its path as it binds there, whatever keeps changing there.
    int error = 0;
    if (args.agent && ::geteuid() != 0 && !quorv::ClearSocketPath(path, error)) {
      std::fprintf(stderr, "quorvad: %s holds %s, which the screen agent cannot take away (%s); not started\n", path,
                   occupant.description.c_str(), std::strerror(error));
      return kExitFailed;
    }
  }

  g_stop.config_path = args.config_path;
  if (!quorv::StartStopSignalThread(&my_handleSIG)) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[Main] cannot start the signal thread.");
    return kExitFailed;
  }

  if (args.agent) return run_agent(args.log_level);
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[Main] local admins: root and the group %s",
                              quorv::platform::admin_group().c_str());
  return quorv::RunServiceMode(args, document, loaded);
}
