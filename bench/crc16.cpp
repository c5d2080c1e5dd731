// crc_16 over 64 MiB against boost's XMODEM CRC over the same bytes, same run.
// boost::crc_xmodem_t is the true XMODEM (0x1021, unreflected); the older
// crc_xmodem_type typedef is a reflected variant with other results.
// Prints the throughput of each and, last, "RATIO crc16 <ours/boost>".
#include <boost/crc.hpp>

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "best_seconds.h"
#include "core/codec/crc16.h"

int main() {
  const size_t kBytes = 64u << 20;
  std::vector<char> data(kBytes);
  std::mt19937 rng(16);
  for (auto& c : data) c = static_cast<char>(rng());

  unsigned short ours = 0;
  double ours_s = best_seconds([&] { ours = crc_16(data.data(), data.size(), 0); });
  unsigned short theirs = 0;
  double theirs_s = best_seconds([&] {
    boost::crc_xmodem_t crc;
    crc.process_bytes(data.data(), data.size());
    theirs = static_cast<unsigned short>(crc.checksum());
  });
  if (ours != theirs) {
    std::printf("crc mismatch: ours %04x, boost %04x\n", ours, theirs);
    return 1;
  }
  double mib = static_cast<double>(kBytes) / (1 << 20);
  std::printf("crc_16:            %.1f MiB/s\n", mib / ours_s);
  std::printf("boost crc_xmodem:  %.1f MiB/s\n", mib / theirs_s);
  std::printf("RATIO crc16 %.3f\n", theirs_s / ours_s);
  return 0;
}
