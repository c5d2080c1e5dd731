// The reliable-UDP datagram: sizes, the 24-byte header, message types,
// connection states, the connection key, and the check every received
// datagram passes before the engine looks at it.
// Plain data and pure functions: any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Datagram buffer; also the most that the engine ever sends in one datagram.
constexpr size_t PACKAGE_SIZE = 1400;

namespace quorv::rudp {

constexpr uint32_t kMagic = 0x6B6C6576;  // "velk" read as a little-endian u32
constexpr uint8_t kVersion = 3;
constexpr uint8_t kStreamModeVersion = 5;
constexpr uint8_t kLowestVersion = 2;  // below: not ours
constexpr size_t kHeadSize = 24;
constexpr size_t kBigHeadSize = 28;  // header plus the u32 total of a part
constexpr size_t kCrcSize = 2;
constexpr size_t kMaxBody = PACKAGE_SIZE - kHeadSize - kCrcSize;  // 1374
constexpr size_t kMaxDatagram = PACKAGE_SIZE + kCrcSize;          // 1402: longer is corrupt
constexpr uint32_t kPartSize = 1312;
constexpr uint32_t kBigThreshold = 1359;    // messages this long or longer travel in parts
constexpr uint32_t kMaxMessage = 0xD22000;  // 10,496 parts
constexpr uint32_t kMaxParts = kMaxMessage / kPartSize;
constexpr uint16_t kRsaCipherSize = 128;  // RSA-1024
constexpr uint16_t kAesKeySize = 32;

// Message id the engine's owners use for every send (any value works).
constexpr unsigned kDefaultMessageId = 0x1234;

// Error codes of the engine's operations.
constexpr int kErrNoBuffer = 0x20003;
constexpr int kErrTooLong = 0x10012;
constexpr int kErrNoConnection = 0x20006;
constexpr int kErrOpenFailed = 3;
constexpr unsigned kSendFailedCode = 30;

}  // namespace quorv::rudp

enum UDP_MSG_TYPE : uint8_t {
  UDP_DATA = 0,
  UDP_DATA_RELIABLE = 1,
  UDP_BIGPACK_PART = 3,
  UDP_CONNECT_REQ = 4,
  UDP_DISCONNECT = 5,
  UDP_CONNECT_OK = 6,
  UDP_KEEPALIVE = 7,
  UDP_BIGPACK_OVER = 8,
  UDP_PSEUDOTCP = 11,
  UDP_KEEPALIVE_RES = 0xF8,
  UDP_DISCONNECT_RES = 0xFA,
  UDP_CONNECT_RES = 0xFB,
  UDP_BIGPACK_RES = 0xFC,
  UDP_ACK_RES = 0xFE,
};

// Connection states; they also travel in the aux field of handshake messages.
enum UDP_CONN_STATE : unsigned {
  UDP_STATE_NEW = 0,
  UDP_STATE_ACCEPTING = 2,  // answer sent, waiting for UDP_CONNECT_OK
  UDP_STATE_CONNECTED = 3,
  UDP_STATE_CONNECTING = 5,  // request sent
  UDP_STATE_DISCONNECTING = 8,
};

// Encryption modes: 0 none, 2 RSA key exchange and AES bodies; others act as 0.
enum : uint8_t { UDP_ENCRYPT_NONE = 0, UDP_ENCRYPT_RSA_AES = 2 };

// The header, little-endian on the wire (and on every host this builds for).
#pragma pack(push, 1)
struct UDP_CTRL_HEAD {
  uint32_t magic;
  uint8_t version;
  uint8_t type;
  uint8_t encrypt;
  uint8_t head_len;
  uint16_t body_len;  // UDP_BIGPACK_PART: the part's data bytes only
  uint16_t src_port;  // the sender key's local port
  uint16_t dst_port;  // the sender key's peer port
  uint8_t src_index;
  uint8_t dst_index;
  int32_t value;  // sequence number or handshake value
  uint8_t big_flag;
  uint8_t reserved;
  uint16_t aux;  // part number, state, or low 16 bits of a sequence
};
#pragma pack(pop)
static_assert(sizeof(UDP_CTRL_HEAD) == 24, "UDP_CTRL_HEAD is 24 bytes on the wire");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the datagram is laid out little-endian");

// One datagram being built: the header, the body and room for the CRC.
struct UDP_CTRL_MSG {
  UDP_CTRL_HEAD head;
  uint8_t body[PACKAGE_SIZE - sizeof(UDP_CTRL_HEAD)];
};
static_assert(sizeof(UDP_CTRL_MSG) == PACKAGE_SIZE, "UDP_CTRL_MSG fills PACKAGE_SIZE");

// The key of one connection. The address is in network byte order.
struct SOCK_INDEX {
  uint32_t ip = 0;
  uint16_t local_port = 0;
  uint16_t peer_port = 0;
  uint32_t index = 0;  // 0 to 255

  bool operator<(const SOCK_INDEX& o) const {
    if (ip != o.ip) return ip < o.ip;
    if (local_port != o.local_port) return local_port < o.local_port;
    if (peer_port != o.peer_port) return peer_port < o.peer_port;
    return index < o.index;
  }
  bool operator==(const SOCK_INDEX& o) const {
    return ip == o.ip && local_port == o.local_port && peer_port == o.peer_port && index == o.index;
  }
  bool operator!=(const SOCK_INDEX& o) const { return !(*this == o); }
};
static_assert(sizeof(SOCK_INDEX) == 12, "SOCK_INDEX is 12 bytes");

namespace quorv::rudp {

enum class DatagramKind {
  kForeign,    // not ours: another magic, under 24 bytes, or a version below 2
  kCorrupt,    // ours but too long, lengths that do not add up, or a wrong CRC
  kMalformed,  // framing fine, but a type we drop or a body that breaks its layout
  kValid,
};

// A received datagram that passed the check, with the per-type fields read
// out. Pointers point into the checked bytes.
struct DatagramView {
  UDP_CTRL_HEAD head{};
  const uint8_t* body = nullptr;  // UDP_BIGPACK_PART: the part's data
  size_t body_len = 0;
  // UDP_BIGPACK_PART and UDP_BIGPACK_OVER.
  uint32_t total = 0;
  uint32_t plain = 0;  // OVER only
  // Handshake messages in mode 2.
  const char* pem = nullptr;
  uint16_t pem_len = 0;
  const uint8_t* enc_key = nullptr;
  uint16_t enc_len = 0;
  uint16_t key_len = 0;
  // UDP_BIGPACK_RES.
  bool complete = false;
  uint16_t over_aux = 0;
  uint16_t words = 0;
  const uint8_t* bitmap = nullptr;  // `words` little-endian u32
};

// Classifies `len` bytes and fills `out` for kValid. Every length inside the
// datagram must fill its body exactly; anything else is not kValid.
DatagramKind ParseDatagram(const void* data, size_t len, DatagramView* out);

// Fills in head_len/body_len-dependent fields, writes the CRC after the body
// and answers the datagram's length on the wire.
size_t SealDatagram(UDP_CTRL_MSG* msg);

// Unaligned little-endian access to body fields.
uint16_t ReadU16(const uint8_t* p);
uint32_t ReadU32(const uint8_t* p);
void WriteU16(uint8_t* p, uint16_t v);
void WriteU32(uint8_t* p, uint32_t v);

// Parts of a big message of `total` bytes, and the length of part `i`.
inline uint32_t PartCount(uint32_t total) { return (total + kPartSize - 1) / kPartSize; }
inline uint32_t PartLength(uint32_t total, uint32_t i) {
  return (i + 1 < PartCount(total)) ? kPartSize : total - i * kPartSize;
}

}  // namespace quorv::rudp
