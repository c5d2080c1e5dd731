// crc_16 over 64 MiB against a slicing-by-8 table implementation of the same
// CRC-16/XMODEM over the same bytes, same run (the fastest portable form a
// user would pick; a byte-at-a-time table such as boost's is several times
// slower). boost::crc_xmodem_t (0x1021, unreflected) checks that all three
// agree; the older crc_xmodem_type typedef is a reflected variant with other
// results.
// Prints the throughput of each and, last, "RATIO crc16 <ours/slicing-by-8>";
// says why and exits non-zero without a RATIO when the results differ.
#include <boost/crc.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "bench_result.h"
#include "best_seconds.h"
#include "core/codec/crc16.h"

namespace {

struct Slicing8 {
  uint16_t t[8][256];
};

Slicing8 MakeSlicing8() {
  Slicing8 s{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    s.t[0][i] = crc;
  }
  for (int k = 1; k < 8; ++k) {
    for (unsigned i = 0; i < 256; ++i)
      s.t[k][i] = static_cast<uint16_t>((s.t[k - 1][i] << 8) ^ s.t[0][s.t[k - 1][i] >> 8]);
  }
  return s;
}

const Slicing8 kSlicing8 = MakeSlicing8();

uint16_t CrcSlicing8(const unsigned char* p, size_t n, uint16_t crc) {
  const auto& t = kSlicing8.t;
  uint32_t c = crc;
  for (; n >= 8; n -= 8, p += 8) {
    c = t[7][p[0] ^ (c >> 8)] ^ t[6][p[1] ^ (c & 0xFF)] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^
        t[1][p[6]] ^ t[0][p[7]];
  }
  for (; n > 0; --n, ++p) c = ((c << 8) & 0xFFFF) ^ t[0][(c >> 8) ^ *p];
  return static_cast<uint16_t>(c);
}

void Measure() {
  const size_t kBytes = FullOrShort<size_t>(64u << 20, 4u << 20);
  std::vector<char> data(kBytes);
  std::mt19937 rng(16);
  for (auto& c : data) c = static_cast<char>(rng());

  unsigned short ours = 0;
  double ours_s = best_seconds([&] { ours = crc_16(data.data(), data.size(), 0); });
  unsigned short sliced = 0;
  double sliced_s =
      best_seconds([&] { sliced = CrcSlicing8(reinterpret_cast<const unsigned char*>(data.data()), data.size(), 0); });
  boost::crc_xmodem_t check;
  check.process_bytes(data.data(), data.size());
  const auto boost_value = static_cast<unsigned short>(check.checksum());
  if (ours != sliced || ours != boost_value) {
    char why[80];
    std::snprintf(why, sizeof why, "crc mismatch: ours %04x, slicing-by-8 %04x, boost %04x", ours, sliced, boost_value);
    throw CouldNotMeasure(why);
  }
  double mib = static_cast<double>(kBytes) / (1 << 20);
  std::printf("crc_16:        %.1f MiB/s\n", mib / ours_s);
  std::printf("slicing-by-8:  %.1f MiB/s\n", mib / sliced_s);
  PrintRatio("crc16", sliced_s / ours_s);
}

}  // namespace

int main() { return RunBenchmark(Measure); }
