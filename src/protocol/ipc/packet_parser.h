// IPacketParser: the framing of the local packet IPC, shared by every server
// parser and client. A packet is a 536-byte session_ipc_header followed by the
// payload it announces; transfers block, waiting for a packet to begin no
// longer than the idle time-out (when one is set) and for the rest of a packet
// that has begun no longer than the packet time-out (when one is set), or for
// the whole of a packet no longer than a deadline its reader hands over (a
// client's reply, due within its wait from the request).
// Threading: a parser belongs to the one thread that drives its socket (a
// server connection's thread, or the caller of a client, which serialises).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/base/deadline.h"
#include "core/socket/zk_socket.h"
#include "platform/peer_credentials.h"
#include "protocol/ipc/ipc_records.h"

class CLogRateLimit;

// The payload of the two-step operations, as an opaque block of bytes.
struct session_ipc_data {
  std::vector<char> bytes;
};

// Announced lengths above a receiver's bound close the connection unread.
constexpr uint32_t kIpcNoPayloadLimit = UINT32_MAX;
// No time-out for the rest of a packet once it has begun.
constexpr unsigned kIpcNoPacketTimeout = 0;
// No time-out for a packet to begin.
constexpr unsigned kIpcNoIdleTimeout = 0;

class IPacketParser {
 public:
  IPacketParser() = default;
  virtual ~IPacketParser();
  IPacketParser(const IPacketParser&) = delete;
  IPacketParser& operator=(const IPacketParser&) = delete;

  // Receives one whole packet and hands it to process_data, whose answer is
  // not looked at. False when the header was short or wrongly marked, or the
  // payload exceeded max_payload() (the socket is then closed), or the
  // payload was cut short (the socket stays open).
  virtual bool read_process(CZKSocket& socket);
  // As read_process, every byte of the packet due before `deadline`
  // (Deadline::Never(): as long as it takes), however the bytes come: the
  // deadline is not moved on by each one. A packet not whole by then fails
  // like one cut short.
  bool read_process_before(CZKSocket& socket, Deadline deadline);
  // Sends header and payload in one write; true only when every byte went
  // out. `payload` may be null when the header's length is 0.
  virtual bool send_packet(CZKSocket& socket, session_ipc_header& header, char* payload);
  // The command handler: a server parser answers through send_packet on the
  // same socket, a client stores the reply. `payload` is null for length 0
  // and valid only during the call.
  virtual bool process_data(CZKSocket& socket, session_ipc_header& header, char* payload) = 0;

  // The two halves of read_process.
  bool read_header(CZKSocket& socket, session_ipc_header& header);
  bool process_header(CZKSocket& socket, session_ipc_header& header);

  // Two-step operations, answering 0 or -1 and checking no magic: the header
  // in one write and the payload in a second; the header alone; the
  // announced payload into `data` (a length above max_payload() closes the
  // socket unread).
  int SendPacket(CZKSocket& socket, session_ipc_header& header, session_ipc_data* data);
  int ReadHeader(CZKSocket& socket, session_ipc_header& header);
  int ReadData(CZKSocket& socket, session_ipc_header& header, session_ipc_data* data);

  // The largest payload this receiver accepts.
  void set_max_payload(uint32_t bytes) { m_maxPayload = bytes; }
  uint32_t max_payload() const { return m_maxPayload; }
  // The line of a payload above the limit, which the peer causes at will,
  // goes through `limit` under `source` (the peer's name); null (the
  // default) writes it as it comes. `limit` outlives the parser.
  void set_peer_log_limit(CLogRateLimit* limit, std::string source) {
    m_peerLogLimit = limit;
    m_peerLogSource = std::move(source);
  }

  // How long read_process waits for the rest of a packet once its first byte
  // came (kIpcNoPacketTimeout: for ever). A packet not whole by then fails
  // like one cut short, and its header or payload is not handled.
  void set_packet_timeout_ms(unsigned ms) { m_packetTimeoutMs = ms; }
  // How long read_process waits for a packet to begin (kIpcNoIdleTimeout:
  // for ever). A connection idle that long is closed.
  void set_idle_timeout_ms(unsigned ms) { m_idleTimeoutMs = ms; }

  // The process on the other end, as the server found it when accepting;
  // invalid on a client or for a TCP connection.
  void set_peer(const quorv::platform::PeerCredentials& peer) { m_peer = peer; }
  const quorv::platform::PeerCredentials& peer() const { return m_peer; }

 private:
  uint32_t m_maxPayload = kIpcNoPayloadLimit;
  unsigned m_packetTimeoutMs = kIpcNoPacketTimeout;
  unsigned m_idleTimeoutMs = kIpcNoIdleTimeout;
  Deadline m_packetDeadline = Deadline::Never();  // of the packet being read
  CLogRateLimit* m_peerLogLimit = nullptr;
  std::string m_peerLogSource;
  quorv::platform::PeerCredentials m_peer;
};
