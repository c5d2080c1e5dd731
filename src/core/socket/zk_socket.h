// CZKSocket: a plain blocking socket object for TCP, UDP and Unix-domain
// sockets, used by the local packet IPC and the services built on it.
// Threading: one object belongs to one thread at a time; only Shutdown() and
// WasShutDown() may be called from another (to end a blocking call).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <string>
#include <utility>

class CLogRateLimit;

class CZKSocket {
 public:
  CZKSocket();
  // Closes the descriptor when one is open.
  virtual ~CZKSocket();
  CZKSocket(const CZKSocket&) = delete;
  CZKSocket& operator=(const CZKSocket&) = delete;

  // An AF_INET socket of `type` (SOCK_STREAM, SOCK_DGRAM) bound to `ip`
  // (null or not a dotted address: all interfaces) and `port`.
  bool Create(unsigned short port, int type, const char* ip = nullptr);
  bool Bind(unsigned short port, const char* ip = nullptr);
  // A Unix-domain stream socket bound to `path`; whatever is at that path
  // is replaced without being followed (socket_path.h: bound beside it and
  // swapped into place; a file, such as one a crashed server left, or a link
  // is unlinked, a directory moved aside). A
  // caller whose path a live server of its own kind may hold asks first (the
  // service's start-up: service/startup/sole_instance.h). `with_namespace`
  // uses the abstract namespace.
  bool Create(const char* path, bool with_namespace = false);
  bool Connect(const char* path, bool with_namespace = false);
  // TCP connect to `host` (dotted or a name). With `index`, picks one of the
  // name's addresses and remembers the choice (see the .cpp). `address_text`
  // (at least 16 bytes) receives the dotted address used.
  bool Connect(const char* host, unsigned short port, int* index = nullptr, char* address_text = nullptr);
  bool Connect(sockaddr_in* address, int length);
  bool Listen(int backlog);
  // Stores the accepted descriptor in `client` (closing one it held). A
  // failure is logged as an error, unless the socket was shut down
  // (Shutdown): that is how its owner ends an accept loop.
  bool Accept(CZKSocket& client, sockaddr_in* address = nullptr, int* length = nullptr);
  // Shuts the open descriptor down both ways (shutdown(2)), from any thread:
  // a blocking Accept or Receive on it returns at once, failing. The
  // descriptor stays open until Close.
  void Shutdown();
  // Whether Shutdown was called since the descriptor was opened.
  bool WasShutDown() const { return m_shutDown.load(); }

  // One recv()/send(); negative results keep errno as the last error.
  int Receive(void* buffer, int length, int flags = 0);
  int Send(const void* data, int length, int flags = 0);
  // Repeats until `length` bytes moved; answers the count moved (Receive
  // stops at end of stream or error) or, for SendLen, the failing result.
  int ReceiveLen(void* buffer, int length, int flags = 0);
  int SendLen(const void* data, int length, int flags = 0);

  // recvfrom(); on success the sender's dotted address (>= 16 bytes) and
  // host-order port are stored.
  int ReceiveFrom(void* buffer, int length, char* address_text, unsigned short& port, int flags = 0);
  int ReceiveFrom(void* buffer, int length, sockaddr_in* address, int* address_length, int flags = 0);
  // sendto() a dotted address or a name; a null host means 255.255.255.255.
  int SendTo(const void* data, int length, unsigned short port, const char* host, int flags = 0);
  int SendTo(const void* data, int length, sockaddr_in* address, int address_length, int flags = 0);
  static int SendTo(int descriptor, const void* data, int length, unsigned short port, const char* host, int flags = 0);

  // Reads one line byte by byte (each byte waited for up to 30 s). Answers
  // the bytes taken, line end included, with the line end replaced by a NUL;
  // 0 when a wait ran out, -1 on error or when the peer closed before any
  // byte; `max` bytes without a line feed end the read without a NUL.
  int ReadOneLine(char* buffer, int max);
  // Waits up to `seconds` for readability: >0 ready, 0 time-out, -1 error.
  int DataReadable(int seconds);
  bool SetBlockingMode(bool blocking);

  // Takes ownership of `descriptor` (closing one held before).
  void Attach(int descriptor);
  // Hands the descriptor over to the caller; the object then holds none.
  int Detach();
  int GetLastError() const { return m_lastError; }
  int GetHandle() const { return m_hSocket; }
  // Closes the descriptor when one is open; the object then holds -1.
  void Close();
  // The lines of binding and connecting a Unix-domain socket go through
  // `limit` (null: straight to the log) under `source`: for an owner that
  // keeps trying a path nobody serves. `limit` outlives the socket.
  void SetLogLimit(CLogRateLimit* limit, std::string source) {
    m_logLimit = limit;
    m_logSource = std::move(source);
  }

 protected:
  // False (last error -1, logged) when a descriptor is already open.
  bool CheckEmpty();
  // socket(); on failure logs and keeps errno as the last error.
  bool OpenSocket(int domain, int type);

  int m_hSocket = -1;
  int m_lastError = 0;
  std::atomic<bool> m_shutDown{false};  // Shutdown() was called; cleared by Close
  CLogRateLimit* m_logLimit = nullptr;
  std::string m_logSource;
};
