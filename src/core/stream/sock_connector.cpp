/*
 * Opens a non-blocking IPv4 socket, resolves the host and starts connect; a connect that completes
 * at once, or that finishes in time while this thread polls, is handed to the stream as connected
 * and reported as client_connect. A connect still in progress under a tracker is handed over
 * unconnected with a CTCPStreamTask for eConnect, which the stream completes later. Both Connect
 * overloads end in ConnectSock and ask for TCP.
 */
#include "core/stream/sock_connector.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/base/file_log.h"
#include "core/base/poll_one.h"
#include "core/base/tick.h"
#include "core/stream/tcp_stream_task.h"

namespace {

// The IPv4 address of `host`: dotted text as it is, else the first address
// a name lookup gives. False when the name cannot be found.
bool Resolve(const char* host, in_addr* out) {
  // inet_addr takes dotted text without any lookup; anything it rejects, a host name such as
  // "localhost" among them, goes to getaddrinfo.
  in_addr_t direct = ::inet_addr(host);
  if (direct != INADDR_NONE) {
    out->s_addr = direct;
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Only the first answer is used; the list is freed as soon as its address is copied.
  if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
  *out = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return true;
}

}  // namespace

bool CSockConnector::Connect(CRefObj<CSockStream> stream, const char* address, ITCPTaskTracker* tracker,
                             unsigned long connect_ms, unsigned long, unsigned long io_ms) {
  if (!address) return false;
  std::string copy(address, strnlen(address, 127));
  size_t colon = copy.find(':');
  if (colon == std::string::npos) return false;
  // The port is whatever atoi reads after the first colon: "db:5432" gives host "db" and port
  // 5432, and a text with no digits there gives port 0.
  int port = std::atoi(copy.c_str() + colon + 1);
  return ConnectSock(stream, copy.substr(0, colon).c_str(), port, TCP, tracker, connect_ms, io_ms);
}

bool CSockConnector::Connect(CRefObj<CSockStream> stream, const char* host, int port, ITCPTaskTracker* tracker,
                             unsigned long connect_ms, unsigned long, unsigned long io_ms) {
  return ConnectSock(stream, host, port, TCP, tracker, connect_ms, io_ms);
}

bool CSockConnector::ConnectSock(CRefObj<CSockStream> stream, const char* host, int port, SOCKTYPE type,
                                 ITCPTaskTracker* tracker, unsigned long connect_ms, unsigned long io_ms) {
  if (!stream || !host) return false;
  int fd;
  if (type == UDP) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  } else if (type == TCP) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  } else {
    return false;
  }
  if (fd < 0) return false;

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (!Resolve(host, &addr.sin_addr)) {
    ::close(fd);
    return false;
  }
  int on = 1;
  if (::ioctl(fd, FIONBIO, &on) != 0) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "setsockopt failed with %d, line:%d", errno, 224);
    ::close(fd);
    return false;
  }
  char dotted[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &addr.sin_addr, dotted, sizeof dotted);
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "attempt to connect server %s:%d(%s)", host, port, dotted);

  int rc;
  // connect is repeated only when a signal interrupted it; on a non-blocking socket it usually
  // answers EINPROGRESS.
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    stream->SetSocket(fd, true);
    stream->SetTracker(tracker);
    if (auto* handler = stream->Handler()) handler->Handle(stream.get(), IBaseStream::client_connect, nullptr, 0);
    return true;
  }
  if (errno != EINPROGRESS) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "connect failed with %d, line:%d", errno, 248);
    ::close(fd);
    return false;
  }
  // Under a tracker the time-outs go to the stream and its socket is set unconnected, so the
  // stream's OnConnected, run when the task sees the socket writable, checks SO_ERROR and then
  // reports connect or disconnect.
  if (tracker) {
    stream->SetConnectTimeout(connect_ms, kInfiniteMs, io_ms);
    stream->SetSocket(fd, false);
    stream->SetTracker(tracker);
    // The stream owns the descriptor from here on; a stopped reactor leaves
    // it to the stream's destruction.
    return tracker->AddTask(CTCPTask(new CTCPStreamTask(fd, eConnect, stream.get())));
  }

  // Without a tracker this thread waits for writability up to connect_ms; a time-out, a poll error
  // or a nonzero SO_ERROR such as a refused connect closes the descriptor and fails.
  int n = PollOne(fd, POLLOUT, Deadline::After(connect_ms));
  int err = 0;
  socklen_t len = sizeof err;
  if (n <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    ::close(fd);
    return false;
  }
  stream->SetSocket(fd, true);
  stream->SetTracker(tracker);
  if (auto* handler = stream->Handler()) handler->Handle(stream.get(), IBaseStream::client_connect, nullptr, 0);
  return true;
}
