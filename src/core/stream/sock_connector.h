// CSockConnector: opens outgoing TCP connections for socket streams. Under a
// tracker the connect is non-blocking and completes on the reactor's work
// thread (client_connect, or client_disconnect when it fails or its time-out
// passes); without one the calling thread waits. Install the stream's
// handler before calling Connect: client_connect may come from inside it.
// The functions are thread-safe (name lookup uses getaddrinfo).
#pragma once

#include "core/base/reference.h"
#include "core/base/task.h"
#include "core/stream/sock_stream.h"

class CSockConnector {
 public:
  enum SOCKTYPE { UDP = 0, TCP = 1 };

  virtual ~CSockConnector() = default;

  // `address` is "host:port". Time-outs in ms, 0xFFFFFFFF (or more) for none:
  // `connect_ms` bounds the attempt from the call; `io_ms` replaces the
  // time-out of every later request on the stream. Both reach the stream only
  // when the connect goes on under the tracker. The middle time-out has no
  // effect. True when the stream is connected or the connect is in progress
  // under the tracker.
  static bool Connect(CRefObj<CSockStream> stream, const char* address, ITCPTaskTracker* tracker,
                      unsigned long connect_ms, unsigned long, unsigned long io_ms);
  static bool Connect(CRefObj<CSockStream> stream, const char* host, int port, ITCPTaskTracker* tracker,
                      unsigned long connect_ms, unsigned long, unsigned long io_ms);

  static bool ConnectSock(CRefObj<CSockStream> stream, const char* host, int port, SOCKTYPE type,
                          ITCPTaskTracker* tracker, unsigned long connect_ms, unsigned long io_ms);
};
