// tray_exit_child: a process that ends by returning from main while tray
// connections arrive and log, for the exit test (tray_exit_test.cpp). It logs
// to <log dir>/tray_exit.log, serves the tray IPC on <socket path> with small
// fakes behind it and keeps client threads connecting and closing, and
// asking GET_STATUS over and over (every request is logged). Once 64
// connections got through it prints READY and main returns:
//   served:  the server is never stopped (as the service's RPC server): its
//            loop and its connections' threads run on while exit destroys
//            the static objects;
//   stopped: main stops the server first (as the service does when its
//            accept loop fails) while the clients go on connecting.
// The clients are never stopped. Exit status 0 unless something went wrong
// (a sanitizer's report ends it with its own status).
//
// tray_exit_child <socket path> <log dir> served|stopped
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core/base/file_log.h"
#include "protocol/ipc/ipc_records.h"
#include "service/ipc/remote_service.h"

namespace {

constexpr int kClients = 4;
constexpr int kReadyAfter = 64;

class IdleListener : public quorv::ITrayServiceListener {
 public:
  uint16_t getClientState() override { return 1; }
  int32_t getClientStateError() override { return 0; }
  std::string GetConfig(const std::string&, const std::string&) override { return std::string(); }
  bool SetConfig(const std::string&, const std::string&, const std::string&) override { return false; }
  void GetVPNInfo(std::string& address, uint32_t& word0, uint32_t& word1, std::string& groups) override {
    address.clear();
    word0 = word1 = 0;
    groups.clear();
  }
  std::string GetVPNMembers(uint32_t) override { return std::string(); }
  void ClearVPNInfo() override {}
  std::map<std::string, int64_t> getControlList() override { return {}; }
};

class IdleLogin : public quorv::ITrayLoginClient {
 public:
  bool LoginWithAccount(const char*, const char*) override { return false; }
  bool Login() override { return false; }
  int GetLoginError() override { return 0; }
  bool Logout() override { return true; }
};

// Connections the clients got through (a static with nothing to destroy: the
// clients count on while the process ends).
std::atomic<int> g_connected{0};
// The served server, reachable for the leak check.
quorv::CDorvanelRemoteService* g_server = nullptr;

// A connected Unix-domain socket, or -1.
int Connect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Connects and closes for ever: each connection's thread logs its start.
void Arrive(std::string path) {
  for (;;) {
    const int fd = Connect(path);
    if (fd < 0) continue;
    ++g_connected;
    ::close(fd);
  }
}

// Asks GET_STATUS for ever, connecting again when the connection ends: the
// connection's thread logs every request.
void Ask(std::string path) {
  session_ipc_header request;
  ipc_fill_header(request, 0, "GET_STATUS", 0);
  char reply[sizeof(session_ipc_header) + 64];
  for (;;) {
    const int fd = Connect(path);
    if (fd < 0) continue;
    ++g_connected;
    while (::send(fd, &request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request) &&
           ::recv(fd, reply, sizeof reply, 0) > 0) {
    }
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: tray_exit_child <socket path> <log dir> served|stopped\n");
    return 2;
  }
  const std::string path = argv[1];
  const bool stop = std::strcmp(argv[3], "stopped") == 0;
  flogger::s_logger.set_directory(argv[2]);
  if (!flogger::s_logger.open("tray_exit")) return 3;

  // Served: made once and never destroyed, like the service's RPC server.
  auto* server = g_server =
      new quorv::CDorvanelRemoteService(std::make_shared<IdleLogin>(), std::make_shared<IdleListener>());
  std::unique_ptr<quorv::CDorvanelRemoteService> owned(stop ? server : nullptr);
  if (!server->Open(path.c_str())) return 4;
  std::thread loop([server] { server->loop(); });

  for (int i = 0; i < kClients; ++i) {
    std::thread(Arrive, path).detach();
    std::thread(Ask, path).detach();
  }
  // The connections are accepted and logged on the server's threads.
  while (server->live_connections() == 0 || g_connected.load() < kReadyAfter) std::this_thread::yield();
  std::printf("READY\n");
  std::fflush(stdout);

  if (stop) {
    server->Stop();
    loop.join();
    owned.reset();
    g_server = nullptr;
  } else {
    loop.detach();
  }
  return 0;
}
