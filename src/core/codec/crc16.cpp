#include "core/codec/crc16.h"

#include <cstdint>

namespace {

// Slicing by 16: kTables.t[k][b] is the CRC contribution of byte b followed
// by k zero bytes, so sixteen input bytes fold into the CRC with sixteen
// independent lookups instead of a chain of sixteen. The CRC's two bytes
// enter through the first two input bytes (most significant bit first).
constexpr int kSlices = 16;

struct Tables {
  uint16_t t[kSlices][256];
};

constexpr Tables MakeTables() {
  Tables tables{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    tables.t[0][i] = crc;
  }
  for (int k = 1; k < kSlices; ++k) {
    for (unsigned i = 0; i < 256; ++i) {
      const uint16_t prev = tables.t[k - 1][i];
      tables.t[k][i] = static_cast<uint16_t>((prev << 8) ^ tables.t[0][prev >> 8]);
    }
  }
  return tables;
}

constexpr Tables kTables = MakeTables();

}  // namespace

unsigned short crc_16(const char* data, unsigned long length, unsigned short crc) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  const auto& t = kTables.t;
  uint32_t value = crc;
  for (; length >= kSlices; length -= kSlices, p += kSlices) {
    value = t[15][p[0] ^ (value >> 8)] ^ t[14][p[1] ^ (value & 0xFF)] ^ t[13][p[2]] ^ t[12][p[3]] ^ t[11][p[4]] ^
            t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^ t[5][p[10]] ^ t[4][p[11]] ^
            t[3][p[12]] ^ t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]];
  }
  for (; length > 0; --length, ++p) {
    value = ((value << 8) & 0xFFFF) ^ t[0][(value >> 8) ^ *p];
  }
  return static_cast<unsigned short>(value);
}
