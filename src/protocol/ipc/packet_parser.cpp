// Framing of the local packet IPC: whole-packet send and receive, and the
// two-step operations.
#include "protocol/ipc/packet_parser.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "core/base/file_log.h"
#include "core/base/log_rate_limit.h"
#include "core/base/poll_one.h"

using namespace quorv;

namespace {

// CZKSocket counts in int: move larger blocks in pieces.
constexpr uint32_t kMaxChunk = 1u << 30;

// A write to a peer that has gone must fail with an error, not raise SIGPIPE.
constexpr int kSendFlags = MSG_NOSIGNAL;

bool send_all(CZKSocket& socket, const char* data, uint64_t length) {
  while (length > 0) {
    int chunk = static_cast<int>(length > kMaxChunk ? kMaxChunk : length);
    if (socket.SendLen(data, chunk, kSendFlags) != chunk) return false;
    data += chunk;
    length -= static_cast<uint64_t>(chunk);
  }
  return true;
}

// Waits until `fd` is readable (or hung up) before `deadline`; true when it
// is. A deadline already passed answers false even when bytes are there.
bool wait_readable(int fd, Deadline deadline) { return !deadline.Passed() && PollOne(fd, POLLIN, deadline) > 0; }

// Receives exactly `length` bytes; no byte is waited for past `deadline`.
bool receive_all(CZKSocket& socket, char* data, uint32_t length, Deadline deadline) {
  if (deadline.IsNever()) {
    while (length > 0) {
      int chunk = static_cast<int>(length > kMaxChunk ? kMaxChunk : length);
      if (socket.ReceiveLen(data, chunk, 0) != chunk) return false;
      data += chunk;
      length -= static_cast<uint32_t>(chunk);
    }
    return true;
  }
  while (length > 0) {
    if (!wait_readable(socket.GetHandle(), deadline)) return false;
    int chunk = static_cast<int>(length > kMaxChunk ? kMaxChunk : length);
    int n = socket.Receive(data, chunk, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) {
      if (socket.GetLastError() == EAGAIN || socket.GetLastError() == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<uint32_t>(n);
  }
  return true;
}

}  // namespace

IPacketParser::~IPacketParser() = default;

bool IPacketParser::read_process(CZKSocket& socket) {
  // A parser that closed its socket while handling the last packet is done:
  // a wait on no descriptor would never end.
  if (socket.GetHandle() < 0) return false;
  Deadline packet = Deadline::Never();
  if (m_packetTimeoutMs != kIpcNoPacketTimeout || m_idleTimeoutMs != kIpcNoIdleTimeout) {
    // A packet has to begin within the idle time-out, and once it has begun
    // its rest within the packet time-out.
    const Deadline idle = m_idleTimeoutMs != kIpcNoIdleTimeout ? Deadline::After(m_idleTimeoutMs) : Deadline::Never();
    if (!wait_readable(socket.GetHandle(), idle)) {
      if (idle.Passed()) socket.Close();
      return false;
    }
    if (m_packetTimeoutMs != kIpcNoPacketTimeout) packet = Deadline::After(m_packetTimeoutMs);
  }
  return read_process_before(socket, packet);
}

bool IPacketParser::read_process_before(CZKSocket& socket, Deadline deadline) {
  session_ipc_header header;
  m_packetDeadline = deadline;
  bool ok = read_header(socket, header) && process_header(socket, header);
  m_packetDeadline = Deadline::Never();
  return ok;
}

bool IPacketParser::read_header(CZKSocket& socket, session_ipc_header& header) {
  if (!receive_all(socket, reinterpret_cast<char*>(&header), sizeof header, m_packetDeadline) ||
      header.magic != kIpcMagic) {
    socket.Close();
    return false;
  }
  return true;
}

bool IPacketParser::process_header(CZKSocket& socket, session_ipc_header& header) {
  std::unique_ptr<char[]> payload;
  if (header.length != 0) {
    if (header.length > m_maxPayload) {
      // The bytes are not read, so the stream cannot be followed any further.
      CLogRateLimit::write_to(m_peerLogLimit, m_peerLogSource, "ipc payload over the limit", LOG_LEVEL_ERROR,
                              "[ipc] %s payload of %u bytes exceeds the limit of %u, closing%s%s",
                              ipc_command(header).c_str(), header.length, m_maxPayload,
                              m_peerLogSource.empty() ? "" : " the connection to ", m_peerLogSource.c_str());
      socket.Close();
      return false;
    }
    payload.reset(new (std::nothrow) char[header.length]);
    if (!payload) {
      socket.Close();
      return false;
    }
    if (!receive_all(socket, payload.get(), header.length, m_packetDeadline)) return false;
  }
  process_data(socket, header, payload.get());
  return true;
}

bool IPacketParser::send_packet(CZKSocket& socket, session_ipc_header& header, char* payload) {
  if (header.length == 0) return send_all(socket, reinterpret_cast<const char*>(&header), sizeof header);
  if (payload == nullptr) return false;
  // Header and payload in one write, so a reader never sees one without the other.
  uint64_t total = uint64_t{sizeof header} + header.length;
  std::unique_ptr<char[]> packet(new (std::nothrow) char[total]);
  if (!packet) return false;
  std::memcpy(packet.get(), &header, sizeof header);
  std::memcpy(packet.get() + sizeof header, payload, header.length);
  return send_all(socket, packet.get(), total);
}

int IPacketParser::SendPacket(CZKSocket& socket, session_ipc_header& header, session_ipc_data* data) {
  if (header.length != 0 && (data == nullptr || data->bytes.size() < header.length)) return -1;
  if (!send_all(socket, reinterpret_cast<const char*>(&header), sizeof header)) return -1;
  if (header.length != 0 && !send_all(socket, data->bytes.data(), header.length)) return -1;
  return 0;
}

int IPacketParser::ReadHeader(CZKSocket& socket, session_ipc_header& header) {
  return receive_all(socket, reinterpret_cast<char*>(&header), sizeof header, Deadline::Never()) ? 0 : -1;
}

int IPacketParser::ReadData(CZKSocket& socket, session_ipc_header& header, session_ipc_data* data) {
  if (data == nullptr || header.length > m_maxPayload) {
    socket.Close();
    return -1;
  }
  try {
    data->bytes.resize(header.length);
  } catch (const std::bad_alloc&) {
    socket.Close();
    return -1;
  }
  return receive_all(socket, data->bytes.data(), header.length, Deadline::Never()) ? 0 : -1;
}
