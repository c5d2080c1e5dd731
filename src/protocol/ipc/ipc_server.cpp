// CIpcServer and its per-connection thread.
#include "protocol/ipc/ipc_server.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "core/base/base_thread.h"
#include "core/base/file_log.h"
#include "platform/peer_credentials.h"

using namespace quorv;

struct CIpcServer::Connections {
  std::mutex lock;                // guards everything below
  std::condition_variable ended;  // a connection's thread has ended
  // The open connections by a number of their own (not by descriptor: a
  // descriptor number a parser closed comes back from the next accept while
  // its old thread is still on its way out, and the two would share an entry).
  std::map<uint64_t, int> sockets;
  uint64_t next_id = 0;
  int threads = 0;       // connection threads not yet ended
  bool stopped = false;  // Stop() was called: start no more
  // The end of the wait for the threads, set by the first Stop(): a later
  // Stop() (the destructor's) waits no longer than the first would have.
  std::chrono::steady_clock::time_point give_up;
};

// One accepted connection: reads and handles requests until read_process
// fails, then deletes itself (with its socket and parser) in OnExit and
// counts itself out of the server's connections.
class CIpcServer::CIpcServerClientThread : public CBaseThread {
 public:
  // The thread waits for `may_start` before it reads: until then the starter
  // may still be inside RunOnce, touching this object, which the thread
  // deletes when it ends. The starter has counted it in `connections`.
  CIpcServerClientThread(std::unique_ptr<CZKSocket> socket, std::unique_ptr<IPacketParser> parser,
                         std::future<void> may_start, std::unique_ptr<ConnectionCensus::Seat> seat,
                         std::shared_ptr<Connections> connections, uint64_t id)
      : m_seat(std::move(seat)),
        m_socket(std::move(socket)),
        m_parser(std::move(parser)),
        m_mayStart(std::move(may_start)),
        m_connections(std::move(connections)),
        m_id(id) {}

 protected:
  bool ThreadLoop() override {
    m_mayStart.wait();
    flogger::s_logger.write_log(LOG_LEVEL_INFO, "CIpcServer client connected.");
    while (m_parser->read_process(*m_socket)) {
    }
    return false;
  }

  void OnExit() override {
    const std::shared_ptr<Connections> connections = m_connections;
    {
      // Out of the set before the descriptor closes here, so that Stop()
      // does not shut down a number the process has since given to
      // something else. (A parser that closed the socket itself has freed
      // the number already: Stop() could meet it in that short window.)
      std::lock_guard<std::mutex> hold(connections->lock);
      connections->sockets.erase(m_id);
    }
    delete this;  // the parser, the socket and the seat
    std::lock_guard<std::mutex> hold(connections->lock);
    --connections->threads;
    connections->ended.notify_all();
  }

 private:
  // Counts the connection as live until every other member is gone (declared
  // first, so destroyed last).
  std::unique_ptr<ConnectionCensus::Seat> m_seat;
  std::unique_ptr<CZKSocket> m_socket;
  std::unique_ptr<IPacketParser> m_parser;
  std::future<void> m_mayStart;
  std::shared_ptr<Connections> m_connections;
  const uint64_t m_id;  // the connection's entry in m_connections
};

namespace {

// Accept failures that pass: the system ran short of descriptors or memory, or
// the peer gave up before we took the connection.
bool transient_accept_error(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM || error == ECONNABORTED ||
         error == EPROTO || error == EINTR;
}

}  // namespace

CIpcServer::CIpcServer() : m_connections(std::make_shared<Connections>()) {
  m_census.set_max_connections(kIpcDefaultMaxConnections);
}

CIpcServer::~CIpcServer() { Stop(); }

void CIpcServer::Stop() {
  m_socket.Shutdown();  // accept() fails: loop() returns
  int left = 0;
  {
    std::unique_lock<std::mutex> hold(m_connections->lock);
    if (!m_connections->stopped) {
      m_connections->stopped = true;
      m_connections->give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIpcStopWaitMs);
    }
    for (const auto& entry : m_connections->sockets) ::shutdown(entry.second, SHUT_RDWR);
    m_connections->ended.wait_until(hold, m_connections->give_up, [this] { return m_connections->threads == 0; });
    left = m_connections->threads;
  }
  if (left > 0) {
    flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[ipc] %d connection threads still running after the stop", left);
  }
}

bool CIpcServer::create(const char* path, uint32_t max_payload) {
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "CIpcServer created with unixsocket %s.", path ? path : "");
  m_maxPayload = max_payload;
  return path != nullptr && m_socket.Create(path, false);
}

bool CIpcServer::create(unsigned short port, uint32_t max_payload) {
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "CIpcServer created with port %d.", port);
  m_maxPayload = max_payload;
  return m_socket.Create(port, SOCK_STREAM, "127.0.0.1");
}

bool CIpcServer::loop() {
  if (!m_socket.Listen(kIpcListenBacklog)) {
    flogger::s_logger.write_log(LOG_LEVEL_INFO, "IpcServer Loop() not listen");
    return false;
  }
  bool short_of_resources = false;  // log a run of failed accepts once
  for (;;) {
    auto client = std::make_unique<CZKSocket>();
    if (!m_socket.Accept(*client)) {
      const int error = m_socket.GetLastError();
      if (!transient_accept_error(error)) {
        flogger::s_logger.write_log(
            LOG_LEVEL_INFO, m_socket.WasShutDown() ? "[ipc] the server stopped" : "IpcServer Loop() accept failed");
        return false;
      }
      if (!short_of_resources) {
        flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[ipc] accept failed with %s, retrying", strerror(error));
      }
      short_of_resources = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(kIpcAcceptRetryPauseMs));
      continue;
    }
    short_of_resources = false;
    platform::PeerCredentials peer;
    platform::query_peer_credentials(client->GetHandle(), peer);
    if (hand_off(*client, peer)) continue;  // this process's descriptor closes here
    if (!serve(std::move(client), peer)) return false;
  }
}

bool CIpcServer::serve(std::unique_ptr<CZKSocket> client, const platform::PeerCredentials& peer) {
  std::unique_ptr<ConnectionCensus::Seat> seat = m_census.admit(peer);
  if (!seat) return true;  // refused (and logged): the client socket closes here
  std::unique_ptr<IPacketParser> parser = on_connected();
  if (!parser) return true;  // the client socket and the seat go here
  parser->set_peer(peer);
  parser->set_max_payload(m_maxPayload);
  parser->set_packet_timeout_ms(m_packetTimeoutMs.load());
  parser->set_idle_timeout_ms(m_idleTimeoutMs.load());
  const int fd = client->GetHandle();
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> hold(m_connections->lock);
    if (m_connections->stopped) return false;  // the client socket, parser and seat go here
    id = m_connections->next_id++;
    m_connections->sockets.emplace(id, fd);
    ++m_connections->threads;
  }
  std::promise<void> start;
  auto* thread = new CIpcServerClientThread(std::move(client), std::move(parser), start.get_future(), std::move(seat),
                                            m_connections, id);
  if (thread->RunOnce()) {
    start.set_value();  // `thread` may be gone from here on
  } else {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[ipc] no thread for a new connection");
    {
      std::lock_guard<std::mutex> hold(m_connections->lock);
      m_connections->sockets.erase(id);
      --m_connections->threads;
    }
    delete thread;
  }
  return true;
}
