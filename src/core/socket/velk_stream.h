// The blocking stream chain of namespace velk: istream (one link of a chain),
// tcp_stream (the socket at the bottom), stream_decorate (stacks a decorator
// such as the TLS client stream over a stream) and connect (connects the
// chain's socket with a time-out and lets the connect event climb the chain).
//
// Ownership: a decorator holds a counted reference to the stream below it; the
// link upwards is a plain pointer that the decorator clears when it goes. So
// whoever holds the top stream keeps the whole chain, and releasing it frees
// the chain.
// Threading: a chain is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/base/reference.h"

namespace velk {

class istream : public virtual IReference, public CReference {
 public:
  istream() = default;
  ~istream() override;
  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }

  // One transfer: the byte count, 0 at end of stream, -1 on error.
  virtual int read(void* buffer, int length) = 0;
  virtual int write(const void* data, int length) = 0;
  // The descriptor of the chain's socket; -1 once it is closed.
  virtual int fd() = 0;
  // The connection below was made / ended. Answer 0 or an error code.
  virtual int on_connect() { return last_error_; }
  virtual int on_disconnect(int code) { return last_error_; }
  virtual bool had_connected() { return false; }
  virtual int last_error() { return last_error_; }

  // Ends the connection: the event starts at the bottom of the chain, which
  // passes it up and closes the socket.
  void disconnect(int code);

  istream* root() { return lower_ ? lower_->root() : this; }
  istream* upper() const { return upper_; }
  istream* lower() const { return lower_.get(); }

  // Makes this stream the decorator of `inner`: `inner` passes its connect
  // and disconnect events here. An earlier decorator of `inner` stops
  // receiving them.
  void stack_over(istream* inner);

  // The host name the chain was connected to (set by velk::connect).
  const std::string& peer_host() { return root()->peer_host_; }

  // One deadline for everything the chain waits for (connect, handshakes,
  // every read and write): a point of gettickcount() (core/base/tick.h);
  // 0 for none. Once it has passed, reads and writes fail (ETIMEDOUT for the
  // socket) however steadily the peer trickles bytes. Kept on the bottom
  // stream.
  void set_deadline(uint64_t at_ms) { root()->deadline_ms_ = at_ms; }
  uint64_t deadline() { return root()->deadline_ms_; }
  bool deadline_passed();
  // How long a wait may last: `ms` (negative: without end), shortened to what
  // is left before the deadline (0 once it has passed).
  int wait_ms(int ms);

 protected:
  int last_error_ = 0;

 private:
  friend int connect(istream* stream, const char* host, unsigned short port, int ms);

  CRefObj<istream> lower_;    // the stream below; null for the bottom one
  istream* upper_ = nullptr;  // the decorator above; it clears this link when destroyed
  std::string peer_host_;     // kept on the bottom stream
  uint64_t deadline_ms_ = 0;  // kept on the bottom stream
};

// The TCP socket at the bottom of a chain; its socket exists from construction.
// With a deadline set, each read and write first waits (up to the deadline)
// for the socket to be ready.
class tcp_stream : public istream {
 public:
  tcp_stream();
  ~tcp_stream() override;

  int read(void* buffer, int length) override;
  int write(const void* data, int length) override;
  int fd() override { return fd_; }
  // Passes the event to the stream above (0 without one).
  int on_connect() override;
  // Passes the event up, then shuts the socket down and closes it (once).
  int on_disconnect(int code) override;

 private:
  int fd_ = -1;
};

// Creates a T over `inner` (T's constructor gets `inner` and `args`) and
// makes it the decorator of `inner`.
template <class T, class... Args>
CRefObj<T> stream_decorate(istream* inner, Args&&... args) {
  CRefObj<T> stream(new T(inner, std::forward<Args>(args)...));
  stream->stack_over(inner);
  return stream;
}

// Connects the socket of `stream`'s chain to `host` (dotted or a name) and
// `port`, waiting at most `ms` milliseconds. Answers -1 for an empty host
// (nothing else happens) and after a failed connect, -2 on time-out (on both
// the stream's on_disconnect has run and the socket is closed); on success the
// stream's on_connect(): 0, or the error of a decorator's handshake.
int connect(istream* stream, const char* host, unsigned short port, int ms);

}  // namespace velk
