// Integers in message bodies at any byte address: the bodies are packed, so a
// cast pointer may be misaligned. Host order, which is the wire's little-endian
// order on the hosts the system runs on.
#pragma once

#include <cstdint>
#include <cstring>

namespace quorv {

inline uint16_t ReadU16(const unsigned char* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint32_t ReadU32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void WriteU32(unsigned char* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
inline void WriteU64(unsigned char* p, uint64_t v) { std::memcpy(p, &v, sizeof v); }

}  // namespace quorv
