/*
 * Encodes and decodes pub/sub datagrams with no shared state. build_pubsub_message writes the head
 * field by field in big-endian order through put16 and put32, copies the body after it, and stores
 * last a CRC-16 that checksum computes over the head (checksum field zeroed) and the body.
 * parse_pubsub_message checks the lengths and that same CRC before it unpacks the head with get16
 * and get32. The channel encoders write length-prefixed, NUL-terminated channel text, and
 * decode_channel_data reads the data form back with bounds checks that cannot wrap.
 */
#include "protocol/pubsub/pubsub_message.h"

#include <cstring>

#include "core/codec/crc16.h"
#include "protocol/wire_constants.h"

namespace {

// Most significant byte first: 0x1234 gives p[0] = 0x12 and p[1] = 0x34.
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Each byte is widened to uint32_t before shifting, because a promoted int shifted left by 24
// would overflow when p[0] is 0x80 or above.
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

void append32(std::string* s, uint32_t v) {
  uint8_t b[4];
  put32(b, v);
  s->append(reinterpret_cast<const char*>(b), 4);
}

// CRC over the head with its checksum field zero, then the body.
uint16_t checksum(const uint8_t* head, const uint8_t* body, size_t body_length) {
  uint8_t copy[quorv::kPubSubHeadSize];
  std::memcpy(copy, head, sizeof copy);
  // Zeroing bytes 22 and 23 in a copy lets the sender, whose field is still zero, and the
  // receiver, whose field holds the sum, hash the same bytes.
  copy[22] = copy[23] = 0;
  // The head's result is passed as the third argument of the body's call, so one value covers the
  // head and then the body.
  unsigned short crc = crc_16(reinterpret_cast<const char*>(copy), sizeof copy, 0);
  return crc_16(reinterpret_cast<const char*>(body), body_length, crc);
}

}  // namespace

const char* msg_type_to_string(int type) {
  switch (type) {
    case quorv::kPubSubPublish:
      return "MSG_COMMAND_PUBLISH";
    case quorv::kPubSubSubscribe:
      return "MSG_COMMAND_SUBSCRIBE";
    case quorv::kPubSubUnsubscribe:
      return "MSG_COMMAND_UNSUBSCRIBE";
    case quorv::kPubSubData:
      return "MSG_COMMAND_DATA";
    case quorv::kPubSubKeepAlive:
      return "MSG_COMMAND_KEEPALIVE";
    case quorv::kPubSubResponse:
      return "MSG_COMMAND_RESPONSE";
    case quorv::kPubSubHello:
      return "MSG_COMMAND_HELLO";
    default:
      return "!!UNKNOWN MSG TYPE!!";
  }
}

size_t build_pubsub_message(uint8_t* out, uint32_t session, int32_t sequence, uint16_t type, uint16_t argument,
                            const std::string& body) {
  // The zero fill supplies the body's terminating NUL and a zero checksum field before the CRC is
  // computed.
  std::memset(out, 0, quorv::kPubSubMessageSize);
  // The length counts the NUL, so a 5-byte body gives 6. An empty body sends no bytes at all, not
  // a lone NUL.
  const uint16_t body_length = body.empty() ? 0 : static_cast<uint16_t>(body.size() + 1);
  put32(out + 0, quorv::kPubSubMagic);
  put32(out + 4, session);
  put32(out + 8, static_cast<uint32_t>(sequence));
  put16(out + 12, type);
  put16(out + 14, quorv::kPubSubVersion);
  put16(out + 16, quorv::kPubSubWord16);
  put16(out + 18, argument);
  put16(out + 20, body_length);
  std::memcpy(out + quorv::kPubSubHeadSize, body.data(), body.size());  // the NUL is already there
  // Written after every other field and the body, because checksum reads them all.
  put16(out + 22, checksum(out, out + quorv::kPubSubHeadSize, body_length));
  // A 5-byte body answers 24 + 6 = 30.
  return quorv::kPubSubHeadSize + body_length;
}

bool parse_pubsub_message(const uint8_t* data, size_t size, _VELKMSG_HEAD* head) {
  if (size < quorv::kPubSubHeadSize) return false;
  const uint16_t body_length = get16(data + 20);
  // Rejects a truncated datagram. The sum is done in size_t, so a body_length of up to 65535
  // cannot wrap it.
  if (quorv::kPubSubHeadSize + static_cast<size_t>(body_length) > size) return false;
  if (body_length > quorv::kPubSubMaxReceivedBody) return false;
  // The received field is compared with a CRC that was computed with that field taken as zero.
  if (get16(data + 22) != checksum(data, data + quorv::kPubSubHeadSize, body_length)) return false;
  // `head` is written only after every check passes; on false it is left as it was.
  head->magic = get32(data + 0);
  head->session = get32(data + 4);
  head->sequence = static_cast<int32_t>(get32(data + 8));
  head->type = get16(data + 12);
  head->version = get16(data + 14);
  head->word16 = get16(data + 16);
  head->argument = get16(data + 18);
  head->body_length = body_length;
  head->checksum = get16(data + 22);
  return true;
}

// For "ab" this gives 00 00 00 01, 00 00 00 03, 'a' 'b' 0.
std::string encode_channel_list(const std::string& channel) {
  std::string out;
  append32(&out, 1);
  append32(&out, static_cast<uint32_t>(channel.size() + 1));
  out += channel;
  out.push_back('\0');
  return out;
}

// For channel "ab" and data "xyz" this gives 00 00 00 03 'a' 'b' 0 00 00 00 03 'x' 'y' 'z', which
// is 14 bytes. The data carries no NUL.
std::string encode_channel_data(const std::string& channel, const std::string& data) {
  std::string out;
  append32(&out, static_cast<uint32_t>(channel.size() + 1));
  out += channel;
  out.push_back('\0');
  append32(&out, static_cast<uint32_t>(data.size()));
  out += data;
  return out;
}

bool decode_channel_data(const uint8_t* body, size_t length, std::string* channel, const uint8_t** data,
                         size_t* data_length) {
  // Counts come from the peer: add them up in 64 bits so none can wrap.
  const uint64_t size = length;
  // Too short to hold even the channel count.
  if (size < 4) return false;
  const uint64_t n = get32(body);
  // A count near 2^32 plus 8 still fits in 64 bits, so it fails this test instead of wrapping to a
  // small value.
  if (4 + n + 4 > size) return false;
  const uint64_t count = get32(body + 4 + n);
  if (4 + n + 4 + count > size) return false;
  // The count includes the NUL, so for the body above the channel is "ab\0" and the data starts at
  // offset 11 with length 3.
  channel->assign(reinterpret_cast<const char*>(body + 4), static_cast<size_t>(n));
  *data = body + 4 + n + 4;
  *data_length = static_cast<size_t>(count);
  return true;
}
