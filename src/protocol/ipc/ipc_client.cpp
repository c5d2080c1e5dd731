// CIpcClient: connecting with an own bound path, reconnecting send, cleanup.
#include "protocol/ipc/ipc_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

#include "core/base/deadline.h"
#include "core/base/file_log.h"
#include "core/base/random_bytes.h"
#include "platform/local_admin.h"
#include "platform/peer_credentials.h"

using namespace quorv;

namespace {

// Own socket names tried before giving up: each is random, so a second one is
// taken only when someone made files of guessed names.
constexpr int kOwnPathAttempts = 8;

}  // namespace

CIpcClient::CIpcClient(const char* own_socket_dir, std::vector<uid_t> server_uids)
    : m_ownDir(own_socket_dir ? own_socket_dir : kIpcClientSocketDir), m_serverUids(std::move(server_uids)) {
  // An empty list falls back to uid 0 and the effective uid of this process, so by default only a
  // server run by root or by this same user is accepted.
  if (m_serverUids.empty()) m_serverUids = {0, ::geteuid()};
}

CIpcClient::~CIpcClient() {
  // close() takes the recursive lock, shuts the socket and unlinks the own socket file only if it
  // is still the one this client bound.
  close();
  m_path.clear();
}

bool CIpcClient::connect(const char* path) {
  std::lock_guard<CMutexLock> guard(m_lock);
  if (m_connected) return true;
  if (path == nullptr) return false;
  // The copy keeps the server text valid while m_path is reassigned and while later steps log
  // under it.
  std::string server = path;  // `path` may be m_path itself
  m_path = server;

  // Any earlier socket is dropped first, so each attempt binds a new own path; the log limit is
  // set before any step that can log under this server's path.
  m_socket.Close();
  m_socket.SetLogLimit(m_logLimit, server);
  set_peer_log_limit(m_logLimit, server);
  // When binding fails, bind_own_path has already logged and closed the socket, and no own file
  // was made, so there is nothing to remove.
  if (!bind_own_path()) return false;
  if (!m_socket.Connect(server.c_str(), false)) {
    CLogRateLimit::write_to(m_logLimit, server, "ipc connect failed", LOG_LEVEL_ERROR,
                            "CIpcClient connect %s failed with %s @ %d.", server.c_str(), "unixname", 217);
    m_socket.Close();
    remove_own_file();
    return false;
  }
  // The peer's user is checked after the connection exists, from the kernel's credentials for the
  // socket; a refused server gets no packet, and its connection and the own file are dropped.
  if (!server_accepted()) {
    m_socket.Close();
    remove_own_file();
    return false;
  }
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "CIpcClient connected%s with unixsocket %s.", "", server.c_str());
  // SO_RCVTIMEO belongs to the socket, so each new connection must get it again here.
  apply_reply_timeout();
  m_connected = true;
  return true;
}

bool CIpcClient::bind_own_path() {
  // Loops until a bind succeeds, a failure other than EADDRINUSE occurs, or the eighth attempt
  // fails; for example, names taken on attempts 1 and 2 lead to a bind on attempt 3.
  for (int attempt = 1;; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, kIpcClientSocketName, static_cast<int>(::getpid()), random_nonnegative_int());
    std::string own = m_ownDir + "/" + name;
    // A path that does not fit a socket address would be cut and bound elsewhere.
    if (own.size() < sizeof(sockaddr_un::sun_path) && m_socket.Create(own.c_str(), false)) {
      m_ownPath = own;
      // Device and inode let remove_own_file unlink only this very file; if lstat fails they keep
      // their earlier values.
      struct stat st;
      if (::lstat(own.c_str(), &st) == 0) {
        m_ownDevice = st.st_dev;
        m_ownInode = st.st_ino;
      }
      return true;
    }
    // The error is taken before Close; only EADDRINUSE, a name already present, leads to another
    // try.
    const bool taken = m_socket.GetLastError() == EADDRINUSE;
    m_socket.Close();
    if (!taken || attempt == kOwnPathAttempts) {
      CLogRateLimit::write_to(m_logLimit, m_path, "ipc create failed", LOG_LEVEL_ERROR,
                              "CIpcClient create%s failed with %s @ %d.", "", own.c_str(), 211);
      return false;
    }
  }
}

bool CIpcClient::server_accepted() {
  platform::PeerCredentials peer;
  // A peer whose credentials cannot be read, or are marked invalid, is refused and logged with uid
  // -1.
  if (platform::query_peer_credentials(m_socket.GetHandle(), peer) && peer.valid) {
    for (uid_t uid : m_serverUids) {
      if (peer.uid == uid) return true;
    }
    // The admin check runs only after accept_admin_servers was called, and only when no listed uid
    // matched.
    if (m_acceptAdmins && platform::is_local_admin(peer.uid)) return true;
  }
  CLogRateLimit::write_to(m_logLimit, m_path, "ipc server refused", LOG_LEVEL_ERROR,
                          "CIpcClient refused the server at %s: it runs as uid %ld", m_path.c_str(),
                          peer.valid ? static_cast<long>(peer.uid) : -1L);
  return false;
}

bool CIpcClient::connect(unsigned short port) {
  std::lock_guard<CMutexLock> guard(m_lock);
  if (m_connected) return true;
  // Clearing m_path means send_packet neither checks for a server close nor reconnects on this TCP
  // connection.
  m_path.clear();
  m_socket.Close();
  if (!m_socket.Create(0, SOCK_STREAM, nullptr) || !m_socket.Connect("127.0.0.1", port)) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "CIpcClient connect 127.0.0.1:%d failed.", port);
    m_socket.Close();
    return false;
  }
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "CIpcClient connected with port %d.", port);
  apply_reply_timeout();
  m_connected = true;
  return true;
}

bool CIpcClient::close() {
  std::lock_guard<CMutexLock> guard(m_lock);
  m_socket.Close();
  m_connected = false;
  remove_own_file();
  return true;
}

// Reads the atomic flag without the lock, so the answer may be stale as soon as it returns.
bool CIpcClient::IsConnected() const { return m_connected; }

std::string CIpcClient::own_path() const {
  std::lock_guard<CMutexLock> guard(m_lock);
  return m_ownPath;
}

bool CIpcClient::closed_by_server() {
  const int fd = m_socket.GetHandle();
  // No descriptor counts as not closed by the server.
  if (fd < 0) return false;
  // A zero time-out makes poll return at once; POLLRDHUP reports that the peer shut down its
  // writing side.
  pollfd wait{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&wait, 1, 0) != 1) return false;
  if ((wait.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0) return true;
  char byte;
  // Readable but not hung up: a peeked read of 0 bytes means end of stream, while a waiting byte
  // stays queued for the reply reader.
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

bool CIpcClient::send_packet(session_ipc_header& header, char* payload) {
  std::lock_guard<CMutexLock> guard(m_lock);
  // Only Unix-domain connections with a remembered path are checked; the path is copied to a local
  // before close and connect run.
  if (m_connected && !m_path.empty() && closed_by_server()) {
    // The server closes connections that stay idle: connect again before
    // sending, so the request is not lost on the old one.
    flogger::s_logger.write_log(LOG_LEVEL_INFO, "CIpcClient the server closed %s, connecting again", m_path.c_str());
    const std::string path = m_path;
    close();
    // m_lock is recursive, so close and connect take it again inside this held section.
    if (!connect(path.c_str())) return false;
  }
  if (IPacketParser::send_packet(m_socket, header, payload)) return true;
  // A failed send closes the connection and its own file, then reconnects once with a new own path
  // and resends; a second failure returns false without another try.
  close();
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "CServiceIpcClient send_packet with unixsocket %s.", m_path.c_str());
  if (m_path.empty() || !connect(m_path.c_str())) return false;
  return IPacketParser::send_packet(m_socket, header, payload);
}

void CIpcClient::set_log_limit(CLogRateLimit* limit) {
  std::lock_guard<CMutexLock> guard(m_lock);
  m_logLimit = limit;
}

void CIpcClient::set_reply_timeout(unsigned int ms) {
  std::lock_guard<CMutexLock> guard(m_lock);
  // Takes effect on the open socket at once, not only on later connections.
  m_replyTimeoutMs = ms;
  apply_reply_timeout();
}

bool CIpcClient::read_reply() {
  std::lock_guard<CMutexLock> guard(m_lock);
  // One deadline, fixed here, covers every byte of the reply, however many reads it takes.
  const Deadline due = m_replyTimeoutMs != 0 ? Deadline::After(m_replyTimeoutMs) : Deadline::Never();
  if (read_process_before(m_socket, due)) return true;
  // Only a passed deadline writes a line here; every failure closes the connection.
  if (due.Passed()) {
    CLogRateLimit::write_to(m_logLimit, m_path, "ipc reply late", LOG_LEVEL_ERROR,
                            "[ipc] the reply from %s was not whole within %u ms, closing the connection",
                            m_path.c_str(), m_replyTimeoutMs);
  }
  close();
  return false;
}

void CIpcClient::apply_reply_timeout() {
  if (m_socket.GetHandle() < 0) return;
  timeval tv{};
  // For example, 2500 ms gives tv_sec 2 and tv_usec 500000; 0 gives a zero timeval, which
  // SO_RCVTIMEO treats as no limit.
  tv.tv_sec = m_replyTimeoutMs / 1000;
  tv.tv_usec = (m_replyTimeoutMs % 1000) * 1000;
  ::setsockopt(m_socket.GetHandle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void CIpcClient::remove_own_file() {
  if (m_ownPath.empty()) return;
  struct stat st;
  // Unlinks only when the file at the path has the recorded device and inode; a file made there by
  // someone else is left, but the path is forgotten either way.
  if (::lstat(m_ownPath.c_str(), &st) == 0 && st.st_dev == m_ownDevice && st.st_ino == m_ownInode) {
    ::unlink(m_ownPath.c_str());
  }
  m_ownPath.clear();
}
