/*
 * Wraps one socket descriptor in CZKSocket for TCP, UDP and Unix-domain use: Create and OpenSocket
 * open it, Bind, Connect, Listen and Accept set it up, and the send and receive calls move data,
 * each keeping errno in m_lastError on failure. Local helpers parse dotted IPv4 text, build
 * Unix-domain addresses and fall back to velk::lookup_ipv4 for names. m_hSocket is -1 whenever no
 * descriptor is held: Create refuses while one is open, and Close and Detach return it to -1 and
 * clear m_shutDown. Shutdown may run on another thread so that a blocking Accept fails without an
 * error line.
 */
#include "core/socket/zk_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "core/base/file_log.h"
#include "core/base/log_rate_limit.h"
#include "core/socket/socket_path.h"
#include "core/socket/velk_socket.h"

namespace {

// The wait for each single byte of ReadOneLine, in milliseconds; a whole line may take far longer,
// since every byte starts a new wait.
constexpr int kLineByteWaitMs = 30000;

// True when `text` holds only digits and dots and inet_aton accepts it.
bool ParseDotted(const char* text, in_addr* out) {
  // The scan rejects every character but digits and dots before inet_aton sees the text, so
  // inet_aton's other forms such as "0x7f.1" count as names to look up.
  if (text == nullptr || *text == '\0') return false;
  for (const char* p = text; *p; ++p) {
    if ((*p < '0' || *p > '9') && *p != '.') return false;
  }
  return inet_aton(text, out) != 0;
}

// Unix-domain address of `path`; false when the path does not fit.
bool MakeUnixAddress(const char* path, bool with_namespace, sockaddr_un* addr, socklen_t* len) {
  // Zeroing supplies both the leading NUL of an abstract-namespace name and the trailing NUL of a
  // filesystem path.
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  size_t n = strlen(path);
  size_t offset = with_namespace ? 1 : 0;
  if (n + offset >= sizeof addr->sun_path) return false;
  memcpy(addr->sun_path + offset, path, n);
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + n + (with_namespace ? 0 : 1));
  return true;
}

// sendto() `host` (dotted, a name, or null for the broadcast address).
int SendToHost(int fd, const void* data, int length, unsigned short port, const char* host, int flags, int* error) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (host == nullptr) {
    to.sin_addr.s_addr = INADDR_BROADCAST;
  } else if (!ParseDotted(host, &to.sin_addr)) {
    // Only the first resolved address is used; a failed lookup stores -1 in *error rather than an
    // errno value.
    std::vector<in_addr> addrs = velk::lookup_ipv4(host);
    if (addrs.empty()) {
      *error = -1;
      return -1;
    }
    to.sin_addr = addrs[0];
  }
  int r = static_cast<int>(::sendto(fd, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL,
                                    reinterpret_cast<sockaddr*>(&to), sizeof to));
  if (r < 0) *error = errno;
  return r;
}

}  // namespace

CZKSocket::CZKSocket() = default;

CZKSocket::~CZKSocket() { Close(); }

// Create calls this first so that an open descriptor is not overwritten; the last error -1 sets
// this case apart from errno codes.
bool CZKSocket::CheckEmpty() {
  if (m_hSocket == -1) return true;
  m_lastError = -1;
  flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[zksocket] m_hSocket is not empty @ %d", __LINE__);
  return false;
}

bool CZKSocket::OpenSocket(int domain, int type) {
  // On failure the member goes back to -1 so the object stays empty.
  m_hSocket = ::socket(domain, type | SOCK_CLOEXEC, 0);
  if (m_hSocket >= 0) return true;
  m_hSocket = -1;
  m_lastError = errno;
  flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[zksocket] socket failed with %d @ %d", m_lastError, __LINE__);
  return false;
}

bool CZKSocket::Create(unsigned short port, int type, const char* ip) {
  if (!CheckEmpty() || !OpenSocket(AF_INET, type)) return false;
  // A failed bind closes the new socket, leaving the object empty so Create may be tried again.
  if (!Bind(port, ip)) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[zksocket] bind %d failed with %d @ %d", port, m_lastError, __LINE__);
    Close();
    return false;
  }
  return true;
}

bool CZKSocket::Bind(unsigned short port, const char* ip) {
  // Address reuse lets a listener bind again while its old connections are
  // in time-wait. On a datagram socket it would instead let any other socket
  // that asks for it share the port, another local user's included, and the
  // one bound last takes the unicast datagrams: an ephemeral bind may even be
  // handed a port already in use. So stream sockets only.
  int type = 0;
  socklen_t type_len = sizeof type;
  // SO_TYPE reports the plain type without the SOCK_CLOEXEC flag OpenSocket added, so the
  // comparison holds; a failing getsockopt just skips the option.
  if (::getsockopt(m_hSocket, SOL_SOCKET, SO_TYPE, &type, &type_len) == 0 && type == SOCK_STREAM) {
    int on = 1;
    ::setsockopt(m_hSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = INADDR_ANY;
  in_addr parsed;
  // A null ip, a name or any text that is not dotted binds all interfaces; names are not resolved
  // here.
  if (ParseDotted(ip, &parsed)) addr.sin_addr = parsed;
  if (::bind(m_hSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    m_lastError = errno;
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[zksocket] bind %d failed with %d @ %d", port, m_lastError, __LINE__);
    return false;
  }
  return true;
}

bool CZKSocket::Create(const char* path, bool with_namespace) {
  if (!CheckEmpty()) return false;
  sockaddr_un addr;
  socklen_t len;
  // Checked before OpenSocket, so no descriptor is opened for a null or oversized path; both
  // report ENAMETOOLONG.
  if (path == nullptr || !MakeUnixAddress(path, with_namespace, &addr, &len)) {
    m_lastError = ENAMETOOLONG;
    CLogRateLimit::write_to(m_logLimit, m_logSource, "unix bind failed", LOG_LEVEL_ERROR,
                            "[zksocket] bind %s failed with %s(%d) @ %d", path ? path : "", strerror(m_lastError),
                            m_lastError, __LINE__);
    return false;
  }
  if (!OpenSocket(AF_UNIX, SOCK_STREAM)) return false;
  CLogRateLimit::write_to(m_logLimit, m_logSource, "unix bind", LOG_LEVEL_INFO, "[zksocket] bind %s %s @ %d", path,
                          with_namespace ? "with namespace" : " ", __LINE__);
  int error = 0;
  // The abstract namespace has no file to replace, so a plain bind does; BindSocketAtPath reports
  // through `error`, not errno, hence the split below.
  if (with_namespace ? ::bind(m_hSocket, reinterpret_cast<sockaddr*>(&addr), len) == 0
                     : quorv::BindSocketAtPath(m_hSocket, path, error)) {
    return true;
  }
  m_lastError = with_namespace ? errno : error;
  printf("CZKSocket::Create failed:%s,%d\n", strerror(m_lastError), m_lastError);
  CLogRateLimit::write_to(m_logLimit, m_logSource, "unix bind failed", LOG_LEVEL_ERROR,
                          "[zksocket] bind %s failed with %s(%d) @ %d", path, strerror(m_lastError), m_lastError,
                          __LINE__);
  return false;
}

bool CZKSocket::Connect(const char* path, bool with_namespace) {
  sockaddr_un addr;
  socklen_t len;
  if (path == nullptr || !MakeUnixAddress(path, with_namespace, &addr, &len)) {
    m_lastError = ENAMETOOLONG;
    CLogRateLimit::write_to(m_logLimit, m_logSource, "unix connect failed", LOG_LEVEL_ERROR,
                            "[zksocket] connect failed with %s(%d) @ %d", strerror(m_lastError), m_lastError, __LINE__);
    return false;
  }
  if (::connect(m_hSocket, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    m_lastError = errno;
    CLogRateLimit::write_to(m_logLimit, m_logSource, "unix connect failed", LOG_LEVEL_ERROR,
                            "[zksocket] connect failed with %s(%d) @ %d", strerror(m_lastError), m_lastError, __LINE__);
    return false;
  }
  return true;
}

bool CZKSocket::Connect(const char* host, unsigned short port, int* index, char* address_text) {
  if (host == nullptr) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // A dotted host is connected directly, leaving *index untouched.
  if (!ParseDotted(host, &addr.sin_addr)) {
    std::vector<in_addr> addrs = velk::lookup_ipv4(host);
    if (addrs.empty()) {
      m_lastError = -1;
      flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[zksocket] gethostbyname failed with %d @ %d", -1, __LINE__);
      return false;
    }
    size_t n = addrs.size();
    size_t pick = 0;
    if (index != nullptr) {
      // -1 asks for a pick: with several addresses the current second modulo their count chooses,
      // e.g. 3 addresses at time 1000 give index 1, stored for the next call; a single address
      // keeps -1 and uses address 0. A stored index out of range is reset to 0, and address 0 is
      // used.
      if (*index == -1) {
        // Spread the clients of a name over its addresses; remember the pick
        // so that a reconnect reaches the same server.
        if (n >= 2) {
          pick = static_cast<size_t>(::time(nullptr)) % n;
          *index = static_cast<int>(pick);
        }
      } else if (*index < 0 || static_cast<size_t>(*index) >= n) {
        *index = 0;
      } else {
        pick = static_cast<size_t>(*index);
      }
    }
    addr.sin_addr = addrs[pick];
  }
  // Filled before connecting, so the caller learns which address was tried even when the connect
  // fails.
  if (address_text != nullptr) inet_ntop(AF_INET, &addr.sin_addr, address_text, INET_ADDRSTRLEN);
  if (::connect(m_hSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    m_lastError = errno;
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[zksocket] connect failed with %d @ %d", m_lastError, __LINE__);
    return false;
  }
  return true;
}

bool CZKSocket::Connect(sockaddr_in* address, int length) {
  if (address == nullptr) return false;
  if (::connect(m_hSocket, reinterpret_cast<sockaddr*>(address), static_cast<socklen_t>(length)) != 0) {
    m_lastError = errno;
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[zksocket] connect failed with %d @ %d", m_lastError, __LINE__);
    return false;
  }
  return true;
}

bool CZKSocket::Listen(int backlog) {
  if (::listen(m_hSocket, backlog) != 0) {
    m_lastError = errno;
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[zksocket] listen failed with %d @ %d", m_lastError, __LINE__);
    return false;
  }
  return true;
}

bool CZKSocket::Accept(CZKSocket& client, sockaddr_in* address, int* length) {
  sockaddr_storage from{};
  socklen_t from_len = sizeof from;
  int fd;
  do {
    // Retried on EINTR so that a signal does not end the wait.
    fd = ::accept4(m_hSocket, reinterpret_cast<sockaddr*>(&from), &from_len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    m_lastError = errno;
    // A listener its owner shut down fails here (EINVAL) as it was meant to.
    if (!m_shutDown.load())
      flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[zksocket] accept failed with %d", m_lastError);
    return false;
  }
  if (address != nullptr && length != nullptr) {
    // At most *length bytes are copied, so a smaller buffer gets a cut address; *length then holds
    // the count copied.
    socklen_t n = std::min<socklen_t>(from_len, static_cast<socklen_t>(*length));
    memcpy(address, &from, n);
    *length = static_cast<int>(n);
  }
  client.Attach(fd);
  return true;
}

int CZKSocket::Receive(void* buffer, int length, int flags) {
  int r = static_cast<int>(::recv(m_hSocket, buffer, static_cast<size_t>(length), flags));
  if (r < 0) m_lastError = errno;
  return r;
}

int CZKSocket::Send(const void* data, int length, int flags) {
  // MSG_NOSIGNAL: a peer that went away is an error result, never a signal.
  int r = static_cast<int>(::send(m_hSocket, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL));
  if (r < 0) m_lastError = errno;
  return r;
}

int CZKSocket::ReceiveLen(void* buffer, int length, int flags) {
  int got = 0;
  while (got < length) {
    int r = Receive(static_cast<char*>(buffer) + got, length - got, flags);
    // End of stream and error both stop the loop with the partial count; only an error leaves
    // m_lastError set.
    if (r <= 0) break;
    got += r;
  }
  return got;
}

int CZKSocket::SendLen(const void* data, int length, int flags) {
  int sent = 0;
  while (sent < length) {
    int r = Send(static_cast<const char*>(data) + sent, length - sent, flags);
    // The failing result (0 or negative) is returned instead of the bytes already sent, so the
    // point reached is not reported.
    if (r <= 0) return r;
    sent += r;
  }
  return length;
}

int CZKSocket::ReceiveFrom(void* buffer, int length, char* address_text, unsigned short& port, int flags) {
  sockaddr_in from{};
  // Shares the sockaddr_in overload; `port` and `address_text` change only on success.
  int r = ReceiveFrom(buffer, length, &from, nullptr, flags);
  if (r < 0) return r;
  if (address_text != nullptr) inet_ntop(AF_INET, &from.sin_addr, address_text, INET_ADDRSTRLEN);
  port = ntohs(from.sin_port);
  return r;
}

int CZKSocket::ReceiveFrom(void* buffer, int length, sockaddr_in* address, int* address_length, int flags) {
  sockaddr_in from{};
  socklen_t len = sizeof from;
  int r = static_cast<int>(
      ::recvfrom(m_hSocket, buffer, static_cast<size_t>(length), flags, reinterpret_cast<sockaddr*>(&from), &len));
  if (r < 0) {
    m_lastError = errno;
    return r;
  }
  if (address != nullptr) *address = from;
  // The full structure size is reported, not the length recvfrom returned in `len`.
  if (address_length != nullptr) *address_length = static_cast<int>(sizeof from);
  return r;
}

int CZKSocket::SendTo(const void* data, int length, unsigned short port, const char* host, int flags) {
  return SendToHost(m_hSocket, data, length, port, host, flags, &m_lastError);
}

int CZKSocket::SendTo(const void* data, int length, sockaddr_in* address, int address_length, int flags) {
  int r = static_cast<int>(::sendto(m_hSocket, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL,
                                    reinterpret_cast<sockaddr*>(address), static_cast<socklen_t>(address_length)));
  if (r < 0) m_lastError = errno;
  return r;
}

int CZKSocket::SendTo(int descriptor, const void* data, int length, unsigned short port, const char* host, int flags) {
  int ignored = 0;
  // With no object to keep it, the error is dropped; only the result shows failure.
  return SendToHost(descriptor, data, length, port, host, flags, &ignored);
}

int CZKSocket::ReadOneLine(char* buffer, int max) {
  int count = 0;
  while (count < max) {
    // Each byte gets its own 30 s wait, so a peer sending a byte every 29 s keeps the read going;
    // a time-out answers 0 even after bytes were taken, leaving them in `buffer` without a NUL.
    int ready = velk::readable(m_hSocket, kLineByteWaitMs);
    if (ready == 0) return 0;
    if (ready < 0) {
      m_lastError = errno;
      return -1;
    }
    char c;
    int r = Receive(&c, 1, 0);
    // A receive error drops the bytes already taken and answers -1, with m_lastError set by
    // Receive.
    if (r < 0) return -1;
    if (r == 0) {
      // The peer closed: hand over a last line that had no line feed.
      if (count == 0) return -1;
      if (count < max) buffer[count] = '\0';
      return count;
    }
    buffer[count++] = c;
    if (c == '\n') {
      // The count includes the line end, but the NUL goes over it: for "ab\r\n" the answer is 4
      // and buffer holds "ab" with its NUL at index 2.
      int end = count - 1;
      if (end > 0 && buffer[end - 1] == '\r') --end;
      buffer[end] = '\0';
      return count;
    }
  }
  return count;
}

int CZKSocket::DataReadable(int seconds) {
  // A negative count waits without end; otherwise seconds become the milliseconds velk::readable
  // takes.
  int r = velk::readable(m_hSocket, seconds < 0 ? -1 : seconds * 1000);
  if (r < 0) m_lastError = errno;
  return r;
}

bool CZKSocket::SetBlockingMode(bool blocking) {
  // FIONBIO takes nonzero for non-blocking, hence the inverted flag.
  int nonblocking = blocking ? 0 : 1;
  if (::ioctl(m_hSocket, FIONBIO, &nonblocking) != 0) {
    m_lastError = errno;
    return false;
  }
  return true;
}

void CZKSocket::Attach(int descriptor) {
  // Attaching the descriptor already held keeps it open instead of closing the number just taken
  // over.
  if (descriptor != m_hSocket) Close();
  m_hSocket = descriptor;
}

int CZKSocket::Detach() {
  int fd = m_hSocket;
  m_hSocket = -1;
  // The caller now owns the descriptor, open; the cleared flag keeps a later Attach from
  // inheriting the shut-down mark.
  m_shutDown = false;
  return fd;
}

void CZKSocket::Close() {
  if (m_hSocket != -1) {
    ::close(m_hSocket);
    m_hSocket = -1;
  }
  m_shutDown = false;
}

void CZKSocket::Shutdown() {
  m_shutDown = true;  // before the shutdown, so that the failing Accept sees it
  // Only shutdown, not close: the number stays owned here, so a blocking call on another thread
  // cannot land on a reused descriptor.
  if (m_hSocket != -1) ::shutdown(m_hSocket, SHUT_RDWR);
}
