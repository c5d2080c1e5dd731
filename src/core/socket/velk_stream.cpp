#include "core/socket/velk_stream.h"

#include <errno.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>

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
  return static_cast<int>(::recv(fd_, buffer, static_cast<size_t>(length), 0));
}

int tcp_stream::write(const void* data, int length) {
  return static_cast<int>(::send(fd_, data, static_cast<size_t>(length), MSG_NOSIGNAL));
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
  int r = connect(socket(stream->fd()), a, ms);
  if (r == 0) return stream->on_connect();
  int code = r == -2 ? ETIMEDOUT : errno;
  stream->on_disconnect(code);
  return r == -2 ? -2 : -1;
}

}  // namespace velk
