/*
 * Keeps a bit array of size() bits in 32-bit words together with a running count of set bits, so
 * count() needs no scan. set changes the count only when a bit actually flips, and Init recounts
 * after loading raw words.
 */
#include "remote/rudp/bigbit.h"

#include <algorithm>

void CBigbit::reset(uint32_t n) {
  m_bits = n;
  m_count = 0;
  // Rounds up to whole words: 33 bits take (33 + 31) / 32 = 2 words, all zero.
  m_words.assign((n + 31) / 32, 0);
}

void CBigbit::set(uint32_t i, bool value) {
  if (i >= m_bits) return;
  uint32_t& w = m_words[i / 32];
  const uint32_t mask = 1u << (i % 32);
  // Setting a bit to the value it already has returns early, so m_count never counts a bit twice.
  if (bool(w & mask) == value) return;
  w ^= mask;
  m_count += value ? 1 : -1;
}

bool CBigbit::operator[](uint32_t i) const { return i < m_bits && (m_words[i / 32] >> (i % 32)) & 1u; }

void CBigbit::Copy(uint32_t* out, uint32_t n) const {
  for (uint32_t i = 0; i < n; ++i) out[i] = i < m_words.size() ? m_words[i] : 0;
}

void CBigbit::Init(const uint32_t* words, uint32_t nbits, uint32_t available) {
  reset(nbits);
  // Words past `available` stay zero from reset.
  const uint32_t n = std::min<uint32_t>(available, uint32_t(m_words.size()));
  std::copy(words, words + n, m_words.begin());
  // With 40 bits, 40 % 32 = 8 and the mask 0xFF keeps bits 0 to 7 of the last word, so stray input
  // bits past size() are not counted; the check also avoids shifting by 32.
  if (nbits % 32 != 0 && !m_words.empty()) m_words.back() &= (1u << (nbits % 32)) - 1;
  m_count = 0;
  for (uint32_t w : m_words) m_count += uint32_t(__builtin_popcount(w));
}

void CBigbit::release() {
  std::vector<uint32_t>().swap(m_words);
  m_bits = 0;
  m_count = 0;
}
