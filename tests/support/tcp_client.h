// TcpClient: a blocking TCP client for tests that play a peer byte by byte:
// connects to 127.0.0.1 (optionally from another loopback source address),
// sends pieces, reads with a bounded wait and tells when the other side has
// closed. Closed when the object goes.
// One thread uses a client at a time.
#pragma once

#include <string>

namespace quorv::test {

class TcpClient {
 public:
  // Connects to 127.0.0.1:port from `source` (a 127.0.0.x address; null: any).
  explicit TcpClient(unsigned short port, const char* source = nullptr);
  // Connects to `host` (dotted IPv4):port, e.g. an address of a test's
  // network namespace.
  TcpClient(const std::string& host, unsigned short port);
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends everything; false when the connection failed.
  bool Send(const std::string& bytes);
  // Sends one byte per write, with no delay between them (TCP_NODELAY).
  bool SendByteByByte(const std::string& bytes);
  // Reads until `n` bytes arrived, the peer closed or `ms` ran out.
  std::string Receive(size_t n, int ms = 10000);
  // Reads until the text appears (answers everything read) or as Receive.
  std::string ReceiveUntil(const std::string& text, int ms = 10000);
  // Appends what has arrived to `out`, without waiting; true once the peer
  // has closed (or reset) the connection.
  bool ReceiveNow(std::string& out);
  // True when the peer closed (or reset) the connection within `ms`; bytes
  // that arrive meanwhile are dropped.
  bool WaitClosed(int ms = 10000);
  // "ip:port" of this end.
  std::string LocalName() const;

 private:
  // Connects (fd_ stays -1 on failure).
  void Open(const char* host, unsigned short port, const char* source);
  // One read of what is there, waiting at most `ms`: the bytes, or false
  // on end (closed) with `closed` set; false and not closed on time-out.
  bool ReadSome(std::string& out, int ms, bool& closed);

  int fd_ = -1;
};

}  // namespace quorv::test
