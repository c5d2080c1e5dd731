// Fuzz target for the check every received reliable-UDP datagram passes. Each
// input is tried as it is and once more with its last two bytes replaced by
// the right CRC, so the search reaches the per-type layouts behind the CRC.
// Every pointer a valid datagram's view hands out must lie inside the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/codec/crc16.h"
#include "remote/rudp/udp_datagram.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void inside(const uint8_t* begin, size_t len, const void* p, size_t n) {
  const uint8_t* q = static_cast<const uint8_t*>(p);
  check(q >= begin && q + n <= begin + len);
}

void parse(const uint8_t* data, size_t len) {
  quorv::rudp::DatagramView v;
  if (quorv::rudp::ParseDatagram(data, len, &v) != quorv::rudp::DatagramKind::kValid) return;
  check(len == v.head.head_len + v.body_len + 2 && len <= quorv::rudp::kMaxDatagram);
  inside(data, len, v.body, v.body_len);
  if (v.pem) inside(data, len, v.pem, v.pem_len);
  if (v.enc_key) inside(data, len, v.enc_key, v.enc_len);
  if (v.bitmap) inside(data, len, v.bitmap, 4 * size_t(v.words));
  if (v.head.type == UDP_BIGPACK_PART) check(v.body_len <= quorv::rudp::kPartSize && v.total > 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  parse(data, size);
  if (size >= 26) {
    std::vector<uint8_t> fixed(data, data + size);
    const unsigned short crc = crc_16(reinterpret_cast<const char*>(fixed.data()), size - 2, 0);
    std::memcpy(fixed.data() + size - 2, &crc, 2);
    parse(fixed.data(), fixed.size());
  }
  return 0;
}
