/*
 * Checks received reliable-UDP datagrams in stages and seals outgoing ones. ParseDatagram classes
 * bytes without the magic or a high enough version as foreign. It then checks the framing and
 * classes failures as corrupt: header length by type, body cap, exact total length and the CRC-16
 * over header and body. Only then does ParseBody check each type's body layout and fill the view's
 * per-type fields. SealDatagram writes the CRC that ParseDatagram checks.
 */
#include "remote/rudp/udp_datagram.h"

#include <cstring>

#include "core/codec/crc16.h"

namespace quorv::rudp {

// memcpy avoids unaligned loads; bytes are taken in host order, which the header's static_assert
// pins to little-endian.
uint16_t ReadU16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint32_t ReadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void WriteU16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }
void WriteU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

namespace {

// Body offsets below count from the start of the datagram, as the wire
// tables do; `b` is the body (datagram + 24).
constexpr size_t kAt(size_t offset) { return offset - kHeadSize; }

// Runs only after framing passed, so b holds exactly n bytes; each case tests n before reading any
// offset. Answering false makes the datagram kMalformed.
bool ParseBody(DatagramView* v) {
  const uint8_t* b = v->body;
  const size_t n = v->body_len;
  const bool mode2 = v->head.encrypt == UDP_ENCRYPT_RSA_AES;
  switch (v->head.type) {
    case UDP_DATA:
    case UDP_DATA_RELIABLE:
      return n > 0;
    case UDP_BIGPACK_PART:
      // Total and exact part length are checked against the reception.
      return v->total > 0 && n > 0 && n <= kPartSize;
    case UDP_BIGPACK_OVER:
      if (n != 8) return false;
      v->total = ReadU32(b + kAt(24));
      v->plain = ReadU32(b + kAt(28));
      return true;
    case UDP_CONNECT_REQ:
      // In mode 2 the body must be exactly pem_len + 8 bytes, with the PEM text from body offset
      // 6. For example, a 271-byte PEM needs a 279-byte body.
      if (!mode2) return n == 0;
      if (n < 8) return false;
      v->pem_len = ReadU16(b + kAt(24));
      if (v->pem_len == 0 || n != size_t(v->pem_len) + 8) return false;
      v->pem = reinterpret_cast<const char*>(b + kAt(30));
      return true;
    case UDP_CONNECT_RES:
      if (!mode2) return n == 4;
      if (n < 8) return false;
      v->pem_len = ReadU16(b + kAt(24));
      v->enc_len = ReadU16(b + kAt(26));
      v->key_len = ReadU16(b + kAt(28));
      if (v->pem_len == 0 || v->enc_len != kRsaCipherSize || v->key_len != kAesKeySize) return false;
      if (n != size_t(v->pem_len) + v->enc_len + 8) return false;
      v->pem = reinterpret_cast<const char*>(b + kAt(30));
      v->enc_key = b + kAt(30) + v->pem_len;
      return true;
    case UDP_CONNECT_OK:
      if (!mode2) return n == 0;
      if (n < 6) return false;
      v->enc_len = ReadU16(b + kAt(24));
      v->key_len = ReadU16(b + kAt(26));
      if (v->enc_len != kRsaCipherSize || v->key_len != kAesKeySize || n != size_t(v->enc_len) + 6) return false;
      v->enc_key = b + kAt(28);
      return true;
    case UDP_BIGPACK_RES:
      if (n < 8) return false;
      v->complete = ReadU32(b + kAt(24)) != 0;
      v->over_aux = ReadU16(b + kAt(28));
      if (v->complete) return n == 12;
      v->words = ReadU16(b + kAt(30));
      // One bit per possible part: kMaxParts is 10,496, so at most 328 words, a body of 8 + 1312 =
      // 1320 bytes.
      if (v->words > (kMaxParts + 31) / 32 || n != 8 + 4 * size_t(v->words)) return false;
      v->bitmap = b + kAt(32);
      return true;
    case UDP_DISCONNECT:
    case UDP_KEEPALIVE:
    case UDP_PSEUDOTCP:
    case UDP_KEEPALIVE_RES:
    case UDP_DISCONNECT_RES:
    case UDP_ACK_RES:
      return true;
    default:
      return false;  // 2, 9, 10, 0xF9, 0xFD and unknown types
  }
}

}  // namespace

DatagramKind ParseDatagram(const void* data, size_t len, DatagramView* out) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (len < kHeadSize) return DatagramKind::kForeign;
  UDP_CTRL_HEAD h;
  std::memcpy(&h, p, sizeof h);
  // Foreign is decided before any length check, so bytes that are not ours are never counted as
  // our own damaged datagrams.
  if (h.magic != kMagic || h.version < kLowestVersion) return DatagramKind::kForeign;
  if (len > kMaxDatagram) return DatagramKind::kCorrupt;
  const bool big = h.type == UDP_BIGPACK_PART;
  const size_t head_len = big ? kBigHeadSize : kHeadSize;
  const size_t max_body = big ? kPartSize : kMaxBody;
  // A part's header is four bytes longer and its body is capped at one part. Header, body and CRC
  // must add up to the received length exactly, so extra or missing bytes are corrupt.
  if (h.head_len != head_len || h.body_len > max_body || len != head_len + h.body_len + kCrcSize) {
    return DatagramKind::kCorrupt;
  }
  const size_t covered = head_len + h.body_len;
  if (crc_16(reinterpret_cast<const char*>(p), covered, 0) != ReadU16(p + covered)) return DatagramKind::kCorrupt;
  DatagramView v;
  v.head = h;
  v.body = p + head_len;
  v.body_len = h.body_len;
  // The total lies in the four header bytes after the common 24, so the CRC above already covered
  // it.
  if (big) v.total = ReadU32(p + kHeadSize);
  if (!ParseBody(&v)) return DatagramKind::kMalformed;
  if (out) *out = v;
  return DatagramKind::kValid;
}

// head_len and body_len must already be set; the answer is the byte count to put on the wire.
size_t SealDatagram(UDP_CTRL_MSG* msg) {
  const size_t covered = size_t(msg->head.head_len) + msg->head.body_len;
  uint8_t* p = reinterpret_cast<uint8_t*>(msg);
  WriteU16(p + covered, crc_16(reinterpret_cast<const char*>(p), covered, 0));
  return covered + kCrcSize;
}

}  // namespace quorv::rudp
