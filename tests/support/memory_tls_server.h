// MemoryTlsServer: a TLS server engine (the library's own server side, set up
// here independently of the code under test) whose ciphertext travels through
// strings, so a test can talk TLS to a client stream without a socket: feed it
// what the client wrote, hand its output back to the client.
// Not thread-safe: one test thread drives it.
#pragma once

#include <memory>
#include <string>

namespace quorv::test {

class MemoryTlsServer {
 public:
  // PEM certificate and key files. `max_minor` caps the version (3: TLS 1.2,
  // 1: TLS 1.0), `record_limit` > 0 caps the plaintext per record sent.
  MemoryTlsServer(const std::string& cert_file, const std::string& key_file, int max_minor = 3);
  ~MemoryTlsServer();
  MemoryTlsServer(const MemoryTlsServer&) = delete;
  MemoryTlsServer& operator=(const MemoryTlsServer&) = delete;

  bool ok() const { return ok_; }
  // Ciphertext from the client.
  void Feed(const std::string& bytes);
  // Runs the handshake as far as the input allows: 0 once done (also later),
  // the library's want-read code while waiting, another error code on failure.
  int Handshake();
  bool HandshakeDone() const;
  // All plaintext the fed input holds.
  std::string Read();
  // Whether the client's close_notify has arrived (seen by Read).
  bool PeerClosed() const { return peer_closed_; }
  void Write(const std::string& plain);
  void CloseNotify();
  // Ciphertext for the client, taken out.
  std::string TakeOutput();
  // Negotiated version text ("TLSv1.2"); empty before the handshake.
  std::string Version() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool ok_ = false;
  bool peer_closed_ = false;
};

}  // namespace quorv::test
