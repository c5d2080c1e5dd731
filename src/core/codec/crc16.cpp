#include "core/codec/crc16.h"

#include <array>
#include <cstdint>

namespace {

constexpr std::array<uint16_t, 256> make_table() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint16_t, 256> kTable = make_table();

}  // namespace

unsigned short crc_16(const char* data, unsigned long length, unsigned short crc) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  uint16_t value = crc;
  for (unsigned long i = 0; i < length; ++i) {
    value = static_cast<uint16_t>((value << 8) ^ kTable[((value >> 8) ^ p[i]) & 0xFF]);
  }
  return value;
}
