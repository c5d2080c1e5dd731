// CIpcServer: the listener of the local packet IPC. loop() accepts on the
// caller's thread for ever; every accepted connection gets its own detached
// thread with its own parser, which frees socket, parser and itself when the
// connection ends.
// Threading: create() and loop() on one thread; on_connected() runs on the
// loop's thread; each parser runs on its connection's thread, and parsers of
// different connections run at the same time.
#pragma once

#include <cstdint>
#include <memory>

#include "core/socket/zk_socket.h"
#include "protocol/ipc/packet_parser.h"

// Payload bounds for the two conversations: the tray commands carry at most a
// few KiB; the screen agent's connection carries encoded frames and input.
constexpr uint32_t kIpcTrayMaxPayload = 64u << 10;
constexpr uint32_t kIpcAgentMaxPayload = 64u << 20;

class CIpcServer {
 public:
  CIpcServer();
  // Closes only the listening socket; connection threads run on.
  virtual ~CIpcServer();
  CIpcServer(const CIpcServer&) = delete;
  CIpcServer& operator=(const CIpcServer&) = delete;

  // A Unix-domain stream socket bound at `path` (an existing file of that
  // name is removed first). The owner sets the file's mode afterwards.
  // Every connection's parser refuses payloads above `max_payload`.
  bool create(const char* path, uint32_t max_payload);
  // The loopback TCP variant on 127.0.0.1:`port`.
  bool create(unsigned short port, uint32_t max_payload);

  // Listens and serves for ever on the calling thread; returns false only
  // when listening or accepting fails.
  bool loop();

 protected:
  // A new parser for one accepted connection; its thread owns it from then on.
  // Null refuses the connection.
  virtual std::unique_ptr<IPacketParser> on_connected() = 0;

  CZKSocket m_socket;  // the listening socket

 private:
  class CIpcServerClientThread;

  uint32_t m_maxPayload = kIpcNoPayloadLimit;
};
