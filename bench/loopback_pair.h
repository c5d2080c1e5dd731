// Benchmark helpers: a connected TCP pair over 127.0.0.1, and starting the
// handler of a socket stream made over one end.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/base/task_bind.h"
#include "core/reactor/reactor.h"
#include "core/stream/stream.h"
#include "countdown.h"

// fds[0] is the accepted end (non-blocking, for a socket stream), fds[1] the
// connecting end, non-blocking when `far_nonblocking`.
inline void LoopbackPair(int fds[2], bool far_nonblocking) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  fds[1] = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(fds[1], reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  fds[0] = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
  if (far_nonblocking) ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  ::close(listener);
}

// Delivers client_connect to the stream's handler on the reactor's thread, as
// an acceptor would, and waits until it ran.
inline void DeliverConnect(CReactor& reactor, IBaseStream* s) {
  Countdown started;
  reactor.SetTimer(ITaskBind([&] {
                     s->Handler()->Handle(s, IBaseStream::client_connect, nullptr, 0);
                     started.Finish();
                   }),
                   0, true);
  started.Wait();
}
