// quorvad as tests and benchmarks run it: the real program inside the caller's
// own network and mount namespaces (run_in_net_namespace), with empty tmpfs
// over the folders it writes, so its fixed paths and ports are its own
// (wherever the checkout lies: the build and the stand-ins stay in sight); beside
// the stand-in web API and logon server, which a configuration file points it
// at. Header-only: the tray-socket helpers use the service's IPC client, which
// the test or benchmark links (quorv_service) and the support library does not.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocol/ipc/service_ipc_client.h"
#include "protocol/wire_constants.h"
#include "support/child_process.h"
#include "support/logon_server_peer.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/web_api_peer.h"

namespace quorv::test {

// The folders quorvad writes: its sockets, its log, its configuration.
inline const std::vector<std::string>& ServiceFolders() {
  static const std::vector<std::string> folders{"/tmp", "/var/log", "/usr/local/etc", "/usr/local/var"};
  return folders;
}

// Inside run_in_net_namespace: an empty tmpfs over each of ServiceFolders().
// The checkout and this build's folder are put back where they were when a
// tmpfs hid them (a checkout under /tmp): bound from descriptors opened
// before the folders were covered.
inline bool MountServiceFolders() {
  // The whole checkout (the stand-ins and what the sanitizers read, such as
  // tests/tsan.supp), then the build when it lies elsewhere.
  const std::string checkout = std::filesystem::path(QUORV_PEERS_DIR).parent_path().parent_path().string();
  std::vector<std::pair<std::string, int>> trees;
  for (const std::string& tree : {checkout, std::string(QUORV_BINARY_DIR)}) {
    trees.emplace_back(tree, ::open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  bool ok = true;
  for (const std::string& folder : ServiceFolders()) {
    ::mkdir(folder.c_str(), 0755);
    ok = ok && ::mount("quorvad-test", folder.c_str(), "tmpfs", 0, "mode=1777") == 0;
  }
  for (const auto& [path, fd] : trees) {
    struct stat st;
    if (ok && ::stat(path.c_str(), &st) != 0) {
      std::error_code ec;
      std::filesystem::create_directories(path, ec);
      const std::string source = "/proc/self/fd/" + std::to_string(fd);
      ok = fd >= 0 && ::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    if (fd >= 0) ::close(fd);
  }
  return ok;
}

constexpr const char* kServiceConfigPath = "/usr/local/etc/velkremote_config.conf";
constexpr const char* kServiceLogPath = "/var/log/dorvanel/quorvad.log";

// The command line of the program of this build.
inline std::vector<std::string> QuorvadCommand(const std::string& binary_dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{binary_dir + "/src/service/quorvad"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The screen agent of this build (quorvad -a) on X display `display`, with
// the variables `env` ("NAME=value") set besides. Its line per frame goes
// nowhere: a pipe nobody reads would fill up.
inline std::vector<std::string> ScreenAgentCommand(const std::string& binary_dir, const std::string& display,
                                                   const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv{"sh", "-c", "exec \"$@\" >/dev/null", "sh", "env", "DISPLAY=" + display};
  argv.insert(argv.end(), env.begin(), env.end());
  const std::vector<std::string> quorvad = QuorvadCommand(binary_dir, {"-a", "-c", kServiceConfigPath});
  argv.insert(argv.end(), quorvad.begin(), quorvad.end());
  return argv;
}

// The stand-in web API and logon server with a test CA in `dir`, and the
// configuration lines that send a host to them.
class ServiceServers {
 public:
  explicit ServiceServers(const std::string& dir) : dir_(dir) {
    web_ = std::make_unique<WebApiPeer>(dir_);
    if (!web_->running()) return;
    web_->Script(R"({"/remote/get-fastcode": {"code": "0", "datas": [["fastcode", "k123456789"],
                   ["password", "fcp"], ["lastmodifytime", "1700000000"]]},
                   "/dorvanel/remote-info.update": {"code": "0", "datas": [["time", "111"]]}})");
    logon_ = std::make_unique<LogonServerPeer>(dir_ + "/server.crt", dir_ + "/server.key");
  }
  bool ok() const { return web_ && web_->running() && logon_ && logon_->ok(); }
  WebApiPeer& web() { return *web_; }
  LogonServerPeer& logon() { return *logon_; }

  // [base] httpsserver, dvapi, user and pass, and [tls] ca_file.
  std::string Config(const std::string& user = "alice", const std::string& pass = "secretpass") const {
    return "[base]\nhttpsserver=localhost:" + std::to_string(logon_->port()) + "\ndvapi=" + web_->server() +
           "\nuser=" + user + "\npass=" + pass + "\n[tls]\nca_file=" + dir_ + "/ca.crt\n";
  }

 private:
  std::string dir_;
  std::unique_ptr<WebApiPeer> web_;
  std::unique_ptr<LogonServerPeer> logon_;
};

// The service's state over its tray socket (GET_STATUS as the tray asks);
// -1 when it does not answer.
inline int TrayStatus(const char* path = kIpcServicePath) {
  CServiceIpcClient client;
  int state = -1, error = 0;
  if (!client.connect(path) || !client.GetServiceStatus(error, state)) return -1;
  return state;
}

// Polls TrayStatus until it answers `state`; false after `timeout_ms`.
inline bool WaitTrayStatus(int state, int timeout_ms = kPeerWaitMs, const char* path = kIpcServicePath) {
  return wait_until([&] { return TrayStatus(path) == state; }, timeout_ms, 20);
}

// Waits until the tray socket answers GET_STATUS: its file appears when it
// is bound, and it listens only later, once the service's other start-up
// steps are done. False after `timeout_ms`.
inline bool WaitTrayAnswers(int timeout_ms = kPeerWaitMs, const char* path = kIpcServicePath) {
  return wait_until([&] { return TrayStatus(path) != -1; }, timeout_ms, 20);
}

// Where a controller on this host reaches the service's endpoint over TCP
// ("127.0.0.1:<port>"), read from the service's log once its listener is up;
// empty when it is not up within `timeout_ms`.
inline std::string ControllerAddress(int timeout_ms = kPeerWaitMs) {
  static const std::string kListening = "[RC] start listen OK,tcp:";
  std::string log;
  if (!wait_until(
          [&] {
            log = read_file(kServiceLogPath);
            return log.find(kListening) != std::string::npos;
          },
          timeout_ms))
    return "";
  const size_t at = log.find(kListening) + kListening.size();
  const std::string listen = log.substr(at, log.find(',', at) - at);
  return "127.0.0.1" + listen.substr(listen.rfind(':'));
}

// Waits until something is at `path`; false after `timeout_ms`.
inline bool WaitForFile(const std::string& path, int timeout_ms = kPeerWaitMs) {
  struct stat st;
  return wait_until([&] { return ::lstat(path.c_str(), &st) == 0; }, timeout_ms);
}

}  // namespace quorv::test
