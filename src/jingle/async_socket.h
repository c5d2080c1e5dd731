// The asynchronous datagram socket that a socket server hands out. Its read,
// write and close signals are emitted on the thread that runs the server's
// Wait (the thread processing its message queue).
// Threading: SendTo may be called from any thread at any time; Bind, RecvFrom
// and Close normally run on the server's thread. A socket is destroyed before
// its server, and never from inside one of its own signals (Close it there).
#pragma once

#include <cerrno>
#include <cstddef>

#include "jingle/sigslot.h"
#include "jingle/socket_address.h"

namespace talk_base {

// True for the errors that mean "try again when the socket is ready".
inline bool IsBlockingError(int e) { return e == EWOULDBLOCK || e == EAGAIN || e == EINPROGRESS; }

class AsyncSocket {
 public:
  enum Option {
    OPT_DONTFRAGMENT,  // IP_MTU_DISCOVER: 1 sets the don't-fragment bit
    OPT_RCVBUF,        // SO_RCVBUF
    OPT_SNDBUF,        // SO_SNDBUF
    OPT_REUSEADDR,     // SO_REUSEADDR, to be set before Bind
    OPT_RCVBUFFORCE,   // SO_RCVBUFFORCE: above the system's cap (needs CAP_NET_ADMIN)
    OPT_SNDBUFFORCE,   // SO_SNDBUFFORCE
  };

  AsyncSocket() = default;
  AsyncSocket(const AsyncSocket&) = delete;
  AsyncSocket& operator=(const AsyncSocket&) = delete;
  virtual ~AsyncSocket() = default;

  // Answers 0 or -1 with GetError() set, like the system calls they wrap.
  virtual int Bind(const SocketAddress& addr) = 0;
  virtual SocketAddress GetLocalAddress() const = 0;
  // Bytes sent, or -1. A blocked send (GetError() an IsBlockingError) arms
  // SignalWriteEvent for the moment the socket can send again.
  virtual int SendTo(const void* data, size_t length, const SocketAddress& addr) = 0;
  // One datagram, or -1 (IsBlockingError when none is waiting: the socket is
  // non-blocking, so a reader loops until then).
  virtual int RecvFrom(void* buffer, size_t length, SocketAddress* from) = 0;
  virtual int Close() = 0;

  // Batches, for senders and readers of many datagrams: one system call where
  // the system has one. The defaults go one datagram at a time.
  struct OutDatagram {
    const void* data;
    size_t length;
  };
  struct InDatagram {
    void* buffer;
    size_t capacity;
    size_t length;  // set by RecvBatch
    SocketAddress from;
  };
  // Sends the first datagrams of `items` to `addr`, in order; answers how
  // many went (a short count when the send buffer filled), or -1 with
  // GetError() set when none did, as SendTo.
  virtual int SendBatch(const OutDatagram* items, size_t n, const SocketAddress& addr) {
    size_t sent = 0;
    for (; sent < n; ++sent) {
      if (SendTo(items[sent].data, items[sent].length, addr) < 0) return sent ? int(sent) : -1;
    }
    return int(sent);
  }
  // Reads up to `n` waiting datagrams; answers how many, or -1 as RecvFrom
  // when none was read.
  virtual int RecvBatch(InDatagram* items, size_t n) {
    size_t got = 0;
    for (; got < n; ++got) {
      int len = RecvFrom(items[got].buffer, items[got].capacity, &items[got].from);
      if (len < 0) return got ? int(got) : -1;
      items[got].length = size_t(len);
    }
    return int(got);
  }
  // Blocks the calling thread until a send may go on, at most `cms`
  // milliseconds; true when it may. For senders that must not drop a
  // datagram when the send buffer is full.
  virtual bool WaitWritable(int cms) = 0;

  virtual int GetError() const = 0;
  virtual void SetError(int error) = 0;
  bool IsBlocking() const { return IsBlockingError(GetError()); }

  virtual int GetOption(Option opt, int* value) = 0;
  virtual int SetOption(Option opt, int value) = 0;

  sigslot::signal1<AsyncSocket*> SignalReadEvent;        // datagrams (or an error) wait
  sigslot::signal1<AsyncSocket*> SignalWriteEvent;       // a blocked send may go on
  sigslot::signal2<AsyncSocket*, int> SignalCloseEvent;  // the descriptor is gone
};

}  // namespace talk_base
