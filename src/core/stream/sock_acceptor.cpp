#include "core/stream/sock_acceptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base/file_log.h"
#include "core/base/tick.h"

namespace {

constexpr int kListenBacklog = 128;

// A bound, listening, non-blocking socket, or -1.
int ListenSock(const char* ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return -1;
  int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = (ip && *ip) ? ::inet_addr(ip) : htonl(INADDR_ANY);
  // No name lookup: a text that is not an address (a host name) fails,
  // rather than binding the broadcast address that inet_addr answers for it.
  if (addr.sin_addr.s_addr == INADDR_NONE && std::strcmp(ip, "255.255.255.255") != 0) {
    ::close(fd);
    return -1;
  }
  if (::ioctl(fd, FIONBIO, &on) != 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, kListenBacklog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Errors that accept() passes on from a connection that failed while it
// waited in the backlog: that connection is gone, the listener is fine.
bool IsPendingConnectionError(int err) {
  switch (err) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

CSockAcceptor::~CSockAcceptor() {
  if (m_sListen != -1) ::close(m_sListen);
}

bool CSockAcceptor::StartListen(const char* ip, int port, ITCPTaskTracker* tracker) {
  assert(!m_bStart.load() && "!m_bStart");
  if (m_bStart.load()) return false;
  m_tracker = tracker;
  if (ip) m_ip.assign(ip, strnlen(ip, 1023));
  m_port = port;
  m_sListen = ListenSock(m_ip.c_str(), port);
  if (m_sListen == -1) return false;
  m_bStart.store(true);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  char text[INET_ADDRSTRLEN] = "<NULL>";
  if (::getsockname(m_sListen, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  }
  m_address = std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
  bool accepting = Accept();
  m_bStart.store(accepting);
  return accepting;
}

bool CSockAcceptor::StartListen(const char* text, ITCPTaskTracker* tracker) {
  if (!text) return false;
  std::string copy(text, strnlen(text, 127));
  size_t colon = copy.find(':');
  if (colon == std::string::npos) return false;
  int port = std::atoi(copy.c_str() + colon + 1);
  std::string ip = copy.substr(0, colon);
  if (ip == "0,0,0,0") ip.clear();
  return StartListen(ip.c_str(), port, tracker);
}

bool CSockAcceptor::Stop() {
  if (m_bStart.exchange(false)) {
    // Wakes the pending accept task, which then finds the acceptor stopped.
    if (m_sListen != -1) ::shutdown(m_sListen, SHUT_RDWR);
  }
  return true;
}

bool CSockAcceptor::OnAccept(CRefObj<CSockStream> stream) {
  if (stream->Handler()) stream->Handler()->Handle(stream.get(), IBaseStream::client_connect, nullptr, 0);
  return true;
}

bool CSockAcceptor::CreateStream(CRefObj<CSockStream>& stream, int descriptor, ITCPTaskTracker* tracker) {
  CreateStream(stream, IBaseStream::accepted);
  if (!stream) return false;
  stream->SetSocket(descriptor, true);
  stream->SetTracker(tracker);
  return true;
}

bool CSockAcceptor::CreateStream(CRefObj<CSockStream>& stream, IBaseStream::StreamType type) {
  stream = new CSockStream(type);
  return true;
}

bool CSockAcceptor::Accept() {
  assert(m_sListen != -1 && "m_sListen");
  if (!m_bStart.load()) return true;
  for (int taken = 0;; ++taken) {
    if (taken == kMaxAcceptsPerTurn && m_tracker) {
      // The rest wait for the task, which the reactor's next cycle completes
      // among its other ready sockets, after the timers that fell due.
      m_tracker->AddTask(CTCPTask(new CTCPAcceptorTask(m_sListen, this, kInfiniteMs)));
      return true;
    }
    int fd = ::accept4(m_sListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      int on = 1;
      if (::ioctl(fd, FIONBIO, &on) != 0) {
        ::close(fd);
        return false;
      }
      CRefObj<CSockStream> stream;
      if (!CreateStream(stream, fd, m_tracker)) {
        ::close(fd);
        return false;
      }
      if (!OnAccept(stream)) return false;
      if (!m_bStart.load()) return true;
      continue;
    }
    int err = errno;
    if (err == EINTR || IsPendingConnectionError(err)) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (m_tracker) m_tracker->AddTask(CTCPTask(new CTCPAcceptorTask(m_sListen, this, kInfiniteMs)));
      return true;
    }
    if (err == EMFILE || err == ENFILE) {
      std::puts("accept failed with WSAEMFILE");
      return ScheduleRetry();
    }
    if (err == EINVAL && !m_bStart.load()) return true;  // shut down by Stop meanwhile
    std::printf("accept failed with %d\n", err);
    return false;
  }
}

bool CSockAcceptor::ScheduleRetry() {
  // The waiting connection keeps the socket readable, so a task waiting for
  // readability would complete at once and spin. This one waits for the
  // listening socket to turn writable, which it never does: it ends when its
  // own time-out passes (or Stop shuts the socket down), without holding up
  // the reactor's work thread.
  if (m_tracker) m_tracker->AddTask(CTCPTask(new CTCPAcceptorTask(m_sListen, this, m_retryMs, true)));
  return true;
}

CTCPAcceptorTask::CTCPAcceptorTask(int socket, CSockAcceptor* acceptor, unsigned long timeout_ms, bool until_timeout)
    : ITCPTask(until_timeout ? 1 : 0, socket, kTaskOpAccept),
      m_acceptor(acceptor),
      m_timeout(timeout_ms >= kInfiniteMs ? kInfiniteMs : static_cast<uint32_t>(timeout_ms)),
      m_start(static_cast<uint32_t>(gettickcount())) {}

bool CTCPAcceptorTask::Done() {
  if (m_acceptor) m_acceptor->Accept();
  return true;
}

unsigned long CTCPAcceptorTask::timeleft() {
  if (m_timeout == kInfiniteMs) return kInfiniteMs;
  uint32_t elapsed = static_cast<uint32_t>(gettickcount()) - m_start;
  return elapsed >= m_timeout ? 0 : m_timeout - elapsed;
}
