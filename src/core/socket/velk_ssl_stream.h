// velk::ssl_stream: the blocking TLS client stream, stacked over a TCP (or
// proxy) stream of the velk chain. The handshake runs when the connection
// below is made; the server's certificate chain and name are verified with
// the shared trust set-up (core/tls_trust.h).
// Threading: one thread at a time per stream; streams share no state, so
// handshakes may run in parallel.
#pragma once

#include <memory>
#include <string>

#include "core/socket/velk_stream.h"

namespace velk {

class ssl_stream : public istream {
 public:
  // How long one receive waits for the peer while the handshake runs.
  static constexpr int kHandshakeRecvTimeoutMs = 300000;

  // `hostname`: the name the server's certificate must carry; empty means the
  // host the chain is connected to (velk::connect's host).
  explicit ssl_stream(istream* inner, const std::string& hostname = std::string());
  ~ssl_stream() override;

  int read(void* buffer, int length) override;
  // Writes every byte (TLS records are at most 16 KiB each): answers `length`,
  // or -1 on error.
  int write(const void* data, int length) override;
  int fd() override;
  // Clears the last error and runs the handshake: 0 on success; otherwise
  // the handshake's error code (never 0).
  int on_connect() override;
  bool had_connected() override { return connected_; }

  void set_hostname(const std::string& hostname) { hostname_ = hostname; }
  void set_handshake_timeout(int ms) { handshake_timeout_ms_ = ms; }
  // The engine's handshake state of this connection: 0 when a handshake
  // starts, 16 once it is over.
  int handshake_state() const { return handshake_state_; }

 private:
  struct Tls;

  bool init_ssl();
  static int net_recv_(void* context, unsigned char* buffer, size_t length);
  static int net_send_(void* context, const unsigned char* data, size_t length);

  std::unique_ptr<Tls> tls_;
  bool connected_ = false;
  std::string hostname_;
  int handshake_timeout_ms_ = kHandshakeRecvTimeoutMs;
  int handshake_state_ = 0;
};

// The TLS library's text for `code`; valid until the calling thread's next call.
const char* error_polarssl_string(int code);

}  // namespace velk
