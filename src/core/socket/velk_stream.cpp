#include "core/socket/velk_stream.h"

#include <errno.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>

#include "core/base/tick.h"
#include "core/socket/velk_socket.h"

namespace velk {

istream::~istream() {
  if (lower_ && lower_->upper_ == this) lower_->upper_ = nullptr;
}

void istream::stack_over(istream* inner) {
  if (inner == nullptr || inner == this) return;
  lower_ = inner;
  inner->upper_ = this;
}

bool istream::deadline_passed() {
  uint64_t at = deadline();
  return at != 0 && gettickcount() >= at;
}

int istream::wait_ms(int ms) {
  uint64_t at = deadline();
  if (at == 0) return ms;
  uint64_t now = gettickcount();
  uint64_t left = now >= at ? 0 : at - now;
  if (ms >= 0 && static_cast<uint64_t>(ms) < left) return ms;
  return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

namespace {

// Waits for `fd` to be ready for `events` up to the chain's deadline: true
// when ready (or when there is no deadline); false with errno ETIMEDOUT
// once it has passed.
bool ready_before_deadline(istream& chain, int fd, bool for_write) {
  if (chain.deadline() == 0) return true;
  int ms = chain.wait_ms(-1);
  int r = ms <= 0 ? 0 : (for_write ? writeable(fd, ms) : readable(fd, ms));
  if (r > 0) return true;
  if (r == 0) errno = ETIMEDOUT;
  return false;
}

}  // namespace

void istream::disconnect(int code) {
  printf("[basestream] disconnected, error: %d, message -> %s\r\n", code, format_message(code).c_str());
  root()->on_disconnect(code);
}

tcp_stream::tcp_stream() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) {
    last_error_ = errno;
    fd_ = -1;
  }
}

tcp_stream::~tcp_stream() {
  if (fd_ != -1) ::close(fd_);
}

int tcp_stream::read(void* buffer, int length) {
  if (!ready_before_deadline(*this, fd_, false)) return -1;
  return static_cast<int>(::recv(fd_, buffer, static_cast<size_t>(length), deadline() ? MSG_DONTWAIT : 0));
}

int tcp_stream::write(const void* data, int length) {
  if (deadline() == 0) return static_cast<int>(::send(fd_, data, static_cast<size_t>(length), MSG_NOSIGNAL));
  // Without blocking, so a peer that stops reading cannot hold the call past
  // its deadline inside send().
  for (;;) {
    if (!ready_before_deadline(*this, fd_, true)) return -1;
    ssize_t n = ::send(fd_, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return static_cast<int>(n);
  }
}

int tcp_stream::on_connect() { return upper() ? upper()->on_connect() : 0; }

int tcp_stream::on_disconnect(int code) {
  int r = upper() ? upper()->on_disconnect(code) : 0;
  if (fd_ != -1) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;  // a later call must not reach a number another thread has reused
  }
  return r;
}

int connect(istream* stream, const char* host, unsigned short port, int ms) {
  assert(stream != nullptr && "NULL != is");
  if (host == nullptr || *host == '\0') return -1;
  stream->root()->peer_host_ = host;
  address a(host, port);
  int r = connect(socket(stream->fd()), a, stream->wait_ms(ms));
  if (r == 0) return stream->on_connect();
  int code = r == -2 ? ETIMEDOUT : errno;
  stream->on_disconnect(code);
  return r == -2 ? -2 : -1;
}

}  // namespace velk
