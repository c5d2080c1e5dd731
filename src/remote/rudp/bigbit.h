// CBigbit: the bitset of the parts of one big message (which parts the
// receiver holds, which the sender saw confirmed).
// Not thread-safe: used under its connection's lock.
#pragma once

#include <cstdint>
#include <vector>

class CBigbit {
 public:
  // `n` bits, all clear; the array grows when needed.
  void reset(uint32_t n);
  // Bits at or beyond size() are ignored (set) or read as clear.
  void set(uint32_t i, bool value);
  bool operator[](uint32_t i) const;
  uint32_t count() const { return m_count; }
  uint32_t size() const { return m_bits; }
  uint32_t words() const { return (m_bits + 31) / 32; }
  // Copies the first `n` words out.
  void Copy(uint32_t* out, uint32_t n) const;
  // Loads ceil(nbits/32) words (as many of them as `available` holds; the
  // rest clear) and clears the unused high bits of the last word.
  void Init(const uint32_t* words, uint32_t nbits, uint32_t available);
  void Init(const uint32_t* words, uint32_t nbits) { Init(words, nbits, (nbits + 31) / 32); }
  // Drops the array (an idle connection keeps no bitmap).
  void release();

 private:
  std::vector<uint32_t> m_words;
  uint32_t m_bits = 0;
  uint32_t m_count = 0;
};
