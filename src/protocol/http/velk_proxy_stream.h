// Proxy decorators of the blocking stream chain: http1proxy_stream (HTTP
// CONNECT with optional Basic authorisation), socks5proxy_stream (SOCKS5 with
// optional user name and password) and socks4proxy_stream (SOCKS4). Stacked
// over a TCP stream connected to the proxy, each opens a tunnel to its target
// when the connection is made and then passes the traffic through; a TLS
// stream stacked above runs its handshake through the tunnel.
// Threading: a stream belongs to one connection; its handshake runs on the
// thread that connects the chain.
#pragma once

#include <string>

#include "core/base/reference.h"
#include "core/buffer/buffer.h"
#include "core/socket/velk_stream.h"

namespace velk {

// What the three proxy streams share: traffic forwarded to the stream below
// and one handshake exchange.
class proxy_stream : public istream {
 public:
  // How long one handshake exchange waits for the proxy's answer.
  static constexpr int kProxyAnswerTimeoutMs = 60000;
  // Bytes taken from the proxy in one read of a handshake.
  static constexpr int kProxyReadBytes = 1024;

  int read(void* data, int length) override;
  int write(const void* data, int length) override;
  int fd() override;
  // Runs the handshake. On success the decorator above (if any) learns of
  // the connection and its answer is passed on (a TLS handshake's error);
  // a failed handshake has closed the connection and answers -1.
  int on_connect() override;
  int on_disconnect(int code) override { return last_error_; }

  // One exchange: writes `data`, waits for the proxy, reads what it sent.
  // `result` is the written count, else the wait's result, else the read
  // count; no buffer unless that was positive.
  CRefObj<IBuffer> request(CRefObj<IBuffer> data, int& result);

 protected:
  explicit proxy_stream(istream* inner);
  // The protocol's handshake. False: it has already disconnected.
  virtual bool handshake() = 0;

  // Reads more of an answer into `got` until it holds `need` bytes; false
  // (with `result` set as in request) when the proxy stops short.
  bool read_at_least(std::string& got, size_t need, int& result);
  // Fails the handshake: logs and closes the connection.
  bool fail(int code);

  istream* inner() const { return lower(); }
};

class http1proxy_stream : public proxy_stream {
 public:
  // The longest answer head taken from the proxy.
  static constexpr size_t kMaxAnswerHeadBytes = 16384;

  http1proxy_stream(istream* inner, const std::string& host, unsigned short port, const std::string& user,
                    const std::string& password);
  // Stacks a new stream over `inner` that tunnels to host:port.
  static CRefObj<http1proxy_stream> decorate(istream* inner, const std::string& host, unsigned short port,
                                             const std::string& user, const std::string& password);

  // The CONNECT request; with `for_display` the credentials are masked.
  std::string connect_request(bool for_display) const;

 protected:
  bool handshake() override;

 private:
  unsigned short port_;
  std::string host_;
  std::string user_;
  std::string password_;
};

class socks5proxy_stream : public proxy_stream {
 public:
  // One length byte: the longest user name, password and host name.
  static constexpr size_t kMaxFieldBytes = 255;

  socks5proxy_stream(istream* inner, const std::string& host, unsigned short port, const std::string& further,
                     const std::string& user, const std::string& password);
  static CRefObj<socks5proxy_stream> decorate(istream* inner, const std::string& host, unsigned short port,
                                              const std::string& further, const std::string& user,
                                              const std::string& password);

 protected:
  bool handshake() override;

 private:
  bool authenticate();
  bool connect_target();

  unsigned short port_;
  std::string host_;
  std::string further_;  // kept as given; the handshake does not send it
  std::string user_;
  std::string password_;
};

class socks4proxy_stream : public proxy_stream {
 public:
  socks4proxy_stream(istream* inner, const std::string& host, unsigned short port);
  static CRefObj<socks4proxy_stream> decorate(istream* inner, const std::string& host, unsigned short port);

 protected:
  bool handshake() override;

 private:
  unsigned short port_;
  std::string host_;
};

}  // namespace velk
