// Fuzz target for the local packet IPC's framing: the bytes after the first
// arrive on one end of a socket pair whose other end is closed after them,
// and are read packet by packet until the reader gives up. The first byte
// picks the reader: a server parser with the tray bound, one with the screen
// agent's bound reading each packet within a deadline, the tray application's
// client reading replies, or the two-step header and payload reads. Whatever
// comes in, a handed-on packet carries the mark, a payload exactly as long as
// its header says and never above the reader's bound, and the reading ends.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "protocol/ipc/ipc_records.h"
#include "protocol/ipc/ipc_server.h"
#include "protocol/ipc/packet_parser.h"
#include "protocol/ipc/service_ipc_client.h"
#include "protocol/wire_constants.h"

namespace {

// Bytes of packets a reader can take in at most: every packet has a header.
constexpr int kMaxPackets = 4096 / quorv::kIpcHeaderSize + 1;

class CheckingParser : public IPacketParser {
 public:
  bool process_data(CZKSocket&, session_ipc_header& header, char* payload) override {
    if (header.magic != quorv::kIpcMagic) std::abort();
    if ((payload == nullptr) != (header.length == 0)) std::abort();
    if (header.length > max_payload()) std::abort();
    // The payload is readable whole (ASan sees it otherwise).
    volatile char sink = 0;
    for (uint32_t i = 0; i < header.length; ++i) sink = sink ^ payload[i];
    if (ipc_command(header).size() > sizeof header.command) std::abort();
    ++packets;
    return true;
  }
  int packets = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 4;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  CZKSocket reader;
  reader.Attach(fds[0]);
  // The socket's buffer holds every input libFuzzer makes here (4 KiB).
  const ssize_t sent = ::send(fds[1], data + 1, size - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  ::close(fds[1]);
  if (sent < 0) return 0;

  switch (mode) {
    case 0:
    case 1: {
      CheckingParser parser;
      parser.set_max_payload(mode == 0 ? kIpcTrayMaxPayload : quorv::kIpcAgentMaxPayload);
      // The agent's bound is read as the service reads the agent's replies:
      // each packet whole within a deadline.
      auto read = [&] {
        return mode == 0 ? parser.read_process(reader) : parser.read_process_before(reader, Deadline::After(10000));
      };
      int rounds = 0;
      while (read()) {
        if (++rounds > kMaxPackets) std::abort();
      }
      if (parser.packets > rounds) std::abort();
      break;
    }
    case 2: {
      CServiceIpcClient client;
      int rounds = 0;
      while (client.read_process(reader)) {
        if (++rounds > kMaxPackets) std::abort();
      }
      break;
    }
    case 3: {
      IPacketParser* parser = new CheckingParser;
      parser->set_max_payload(kIpcTrayMaxPayload);
      session_ipc_header header;
      session_ipc_data payload;
      int rounds = 0;
      while (parser->ReadHeader(reader, header) == 0 && parser->ReadData(reader, header, &payload) == 0) {
        if (payload.bytes.size() != header.length || header.length > kIpcTrayMaxPayload) std::abort();
        if (++rounds > kMaxPackets) std::abort();
      }
      delete parser;
      break;
    }
  }
  return 0;
}
