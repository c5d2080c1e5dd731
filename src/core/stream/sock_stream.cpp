/*
 * Implements the socket side of a stream: each primitive first tries recv or send at once, and on
 * would-block either posts one reactor task for that direction or, with no tracker, polls the
 * descriptor and tries once more. The reading and writing flags are set when a task is posted and
 * cleared in OnTaskReady before the stream's routines run again, so a second request while one is
 * pending returns at once with nothing moved. Completion hooks become handler notifications, and
 * OnConnected finishes connects begun by the connector.
 */
#include "core/stream/sock_stream.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "core/base/file_log.h"
#include "core/base/poll_one.h"
#include "core/base/tick.h"
#include "core/stream/init_socket.h"
#include "core/stream/tcp_stream_task.h"

namespace {

// Every program that uses socket streams ignores SIGPIPE: the first stream
// made sets it (and the call links the start-up object, which sets it before
// the main procedure).
void SocketStartUp() {
  // A function-local static is initialised once even under concurrent first calls, so InitSocket
  // runs only for the first stream made.
  static const bool started = (InitSocket(), true);
  (void)started;
}

// Waits until `fd` is ready for `events` or `ms` pass (kInfiniteMs or
// negative: no limit); true when ready.
bool WaitFor(int fd, short events, long ms) {
  short revents = 0;
  Deadline deadline = ms < 0 ? Deadline::Never() : Deadline::After(static_cast<uint64_t>(ms));
  // POLLERR or POLLHUP counts as ready, so the repeated recv or send meets the failure itself and
  // reports it.
  return PollOne(fd, events, deadline, &revents) > 0 && (revents & (events | POLLERR | POLLHUP));
}

void FormatAddress(char* out, size_t size, const sockaddr_in& addr, bool valid) {
  char ip[INET_ADDRSTRLEN];
  if (!valid || !::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip)) {
    std::snprintf(out, size, "<NULL>");
    return;
  }
  std::snprintf(out, size, "%s:%u", ip, static_cast<unsigned>(ntohs(addr.sin_port)));
}

}  // namespace

CSockStream::CSockStream(IBaseStream::StreamType type) : CBaseStream(type, false) { SocketStartUp(); }

CSockStream::CSockStream(ITCPTaskTracker* tracker, int socket, IBaseStream::StreamType type, bool connected)
    : CBaseStream(type, connected), m_Socket(socket), m_tracker(tracker) {
  assert(socket != -1 && "m_Socket");
  SocketStartUp();
  UpdateNames();
}

CSockStream::~CSockStream() {
  // The descriptor is taken out first, so the Disconnect_impl that follows finds -1 and skips the
  // shutdown.
  int fd = m_Socket.exchange(-1);
  if (fd != -1) ::close(fd);
  IOOperatorImpl()->Disconnect_impl(0);
}

bool CSockStream::SetSocket(int socket, bool connected) {
  m_Socket.store(socket);
  UpdateNames();
  ReopenStream(connected);
  return true;
}

ITCPTaskTracker* CSockStream::SetTracker(ITCPTaskTracker* tracker) { return m_tracker.exchange(tracker); }

void CSockStream::UpdateNames() {
  int fd = m_Socket.load();
  socklen_t len = sizeof m_local;
  bool local_ok = fd != -1 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&m_local), &len) == 0;
  len = sizeof m_peer;
  // Before a connect completes getpeername fails and the peer name reads "<NULL>".
  bool peer_ok = fd != -1 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&m_peer), &len) == 0;
  FormatAddress(m_streamName, sizeof m_streamName, m_local, local_ok);
  FormatAddress(m_peerName, sizeof m_peerName, m_peer, peer_ok);
}

bool CSockStream::Disconnect_impl(int code) {
  if (!CBaseStream::Disconnect_impl(code)) return false;
  int fd = m_Socket.load();
  // shutdown rather than close: the descriptor stays open until destruction, and a pending poll on
  // it wakes with the hang-up.
  if (fd != -1) ::shutdown(fd, SHUT_RDWR);
  NotifyHandler(IBaseStream::client_disconnect, nullptr, 0);
  return true;
}

bool CSockStream::Post(int op, std::atomic<bool>& flag) {
  // The flag is raised before AddTask: raised afterwards, a task finishing at once on the work
  // thread could clear it first and leave it stuck raised.
  flag.store(true);
  ITCPTaskTracker* tracker = m_tracker.load();
  if (tracker && tracker->AddTask(CTCPTask(new CTCPStreamTask(m_Socket.load(), static_cast<SelectOp>(op), this)))) {
    return true;
  }
  // A stopped reactor takes no task: nothing would ever report readiness,
  // so the request fails instead of waiting for ever.
  flag.store(false);
  // ECANCELED tells the caller the request was refused rather than that the socket failed.
  errno = ECANCELED;
  return false;
}

bool CSockStream::readbyflag(char* buffer, long size, long& received, long ms, int flags) {
  // A receive task is already pending, so nothing is read here; its completion runs the receive
  // routine.
  if (m_reading.load()) {
    received = 0;
    return true;
  }
  received = 0;
  errno = 0;
  ssize_t n;
  do {
    n = ::recv(m_Socket.load(), buffer, static_cast<size_t>(size), flags);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return false;  // the peer closed
  if (n > 0) {
    m_reading.store(false);
    received = static_cast<long>(n);
    return true;
  }
  if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  // With no time allowed a would-block is a failure, not a pending request.
  if (ms == 0) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "read failed @3 %d", 223);
    return false;
  }
  if (m_tracker.load()) return Post(eRead, m_reading);
  // The second attempt passes 0, so a would-block after readiness fails instead of waiting again.
  if (WaitFor(m_Socket.load(), POLLIN, ms)) return readbyflag(buffer, size, received, 0, flags);
  flogger::s_logger.write_log(LOG_LEVEL_ERROR, "read failed @ %d", 255);
  return false;
}

bool CSockStream::read(char* dst, long size, long& got, long ms) { return readbyflag(dst, size, got, ms, 0); }

bool CSockStream::peek(char* dst, long size, long& got, long ms) { return readbyflag(dst, size, got, ms, MSG_PEEK); }

bool CSockStream::write(const char* src, long size, long& sent, long ms) {
  sent = 0;
  if (m_writing.load()) return true;
  ssize_t n;
  do {
    // SIGPIPE is ignored process-wide; MSG_NOSIGNAL keeps that true for a
    // program that changed it back.
    n = ::send(m_Socket.load(), src, static_cast<size_t>(size), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    assert(n <= size && "iReturn >0 && iReturn<=buflen");
    sent = static_cast<long>(n);
    return true;
  }
  if (n == 0) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "send while socket closed @ %d", 284);
    return false;
  }
  if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  if (ms == 0) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "send failed timeout @ %d", 302);
    return false;
  }
  if (m_tracker.load()) return Post(eWrite, m_writing);
  if (WaitFor(m_Socket.load(), POLLOUT, ms)) return write(src, size, sent, 0);
  flogger::s_logger.write_log(LOG_LEVEL_ERROR, "send failed isel <= 0 || !FD_ISSET(m_Socket,&setsock) ,%d", errno);
  return false;
}

void CSockStream::OnTaskReady(int op) {
  assert((op == eRead || op == eWrite || op == eConnect) && "op == eRead || op == eWrite || op ==eConnect");
  switch (op) {
    case eRead:
      // Each flag is cleared before its routine runs, so a request made from inside the routine
      // can post a new task.
      m_reading.store(false);
      RecvRout(true);
      break;
    case eWrite:
      m_writing.store(false);
      SendRout(true);
      break;
    case eConnect:
      OnConnected();
      break;
    default:
      break;
  }
}

void CSockStream::OnConnected() {
  if (IsClosed()) return;  // given up while connecting
  // Writability alone does not say the connect worked: a refused or
  // unreachable peer shows in SO_ERROR, and is reported as a disconnect.
  int err = 0;
  socklen_t len = sizeof err;
  // When SO_ERROR cannot be read, the errno of that failure is taken as the connect error.
  if (::getsockopt(m_Socket.load(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) {
    Disconnect(err);
    return;
  }
  UpdateNames();
  SetConnected(true);
  NotifyHandler(IBaseStream::client_connect, nullptr, 0);
}

bool CSockStream::read_done(IBuffer* buffer, unsigned long total) {
  // Completion is delivered only when a handler is installed; the step notifications go straight
  // to NotifyHandler.
  if (Handler()) NotifyHandler(IBaseStream::read_completed, buffer, total);
  return true;
}

bool CSockStream::write_done(IBuffer* buffer, unsigned long total) {
  if (Handler()) NotifyHandler(IBaseStream::write_completed, buffer, total);
  return true;
}

bool CSockStream::read_step(IBuffer* buffer, unsigned long n) {
  return NotifyHandler(IBaseStream::read_tranf, buffer, n);
}

bool CSockStream::peek_done(IBuffer* buffer, unsigned long n) {
  return NotifyHandler(IBaseStream::peek_tranf, buffer, n);
}

bool CSockStream::write_step(IBuffer* buffer, unsigned long n) {
  return NotifyHandler(IBaseStream::write_tranf, buffer, n);
}
