/*
 * Computes MD5 digests. md5_init_ sets the chaining words and zeroes the bit count. md5_append
 * gathers bytes into the 64-byte buffer and runs process_block on each full block. md5_finish_
 * pads the message, appends its length and writes the chaining words out as the digest. A state
 * must go through init, any number of appends and one finish, in that order. digest_text drives
 * that sequence over a NUL-terminated text, and to_hex turns the 16 digest bytes into the 32
 * digits both encode helpers answer.
 */
#include "core/codec/md5.h"

#include <cstring>

namespace {

// Needs n in 1..31, since a shift by 32 is undefined; every value in kShift lies in that range.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// MD5 reads its message words little-endian whatever the host order, so the word is built byte by
// byte.
inline uint32_t load_le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store_le32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// Per-step additive constants: floor(abs(sin(i + 1)) * 2^32).
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Rotation amounts, four per round.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// One compression of a 64-byte block: 64 steps in four rounds of 16, each round with its own
// boolean function and its own order of message words; the working words are then added back into
// the chaining words.
void process_block(uint32_t abcd[4], const unsigned char block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = load_le32(block + 4 * i);
  uint32_t a = abcd[0], b = abcd[1], c = abcd[2], d = abcd[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int k;
    switch (i / 16) {
      case 0:
        f = (b & c) | (~b & d);
        k = i;
        break;
      case 1:
        f = (b & d) | (c & ~d);
        // In round two the word index steps by 5: step 16 uses word 1, step 17 word 6 and step 18
        // word 11.
        k = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        // In round three it steps by 3 from 5: step 32 uses word 5, step 33 word 8 and step 34
        // word 11.
        k = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        // In round four it steps by 7 from 0: step 48 uses word 0, step 49 word 7 and step 50 word
        // 14.
        k = (7 * i) % 16;
        break;
    }
    // The rotated sum becomes the new b, and the other three words move one place along.
    uint32_t next = b + rotl(a + f + kT[i] + x[k], kShift[i / 16][i % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  abcd[0] += a;
  abcd[1] += b;
  abcd[2] += c;
  abcd[3] += d;
}

void to_hex(const unsigned char digest[16], char out[33]) {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    // High nibble first, so byte 0xab gives "ab".
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  out[32] = '\0';
}

void digest_text(const char* text, char out[33]) {
  md5_state_s state;
  md5_init_(&state);
  // A null text is digested as the empty message.
  if (text != nullptr) {
    // md5_append takes an int length: feed very long texts in slices.
    size_t left = std::strlen(text);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (left > 0) {
      // Each slice is at most 2^30 bytes, so it fits in an int; a text of 3·2^30 bytes goes in as
      // three appends.
      int slice = left > (1u << 30) ? (1 << 30) : static_cast<int>(left);
      md5_append(&state, p, slice);
      p += slice;
      left -= static_cast<size_t>(slice);
    }
  }
  unsigned char digest[16];
  md5_finish_(&state, digest);
  to_hex(digest, out);
}

}  // namespace

void md5_init_(md5_state_s* state) {
  state->count[0] = state->count[1] = 0;
  state->abcd[0] = 0x67452301;
  state->abcd[1] = 0xefcdab89;
  state->abcd[2] = 0x98badcfe;
  state->abcd[3] = 0x10325476;
}

void md5_append(md5_state_s* state, const unsigned char* data, int length) {
  if (length <= 0) return;
  // The offset into the partial block is the bit count divided by 8, modulo 64. This holds because
  // the count only ever grows by whole bytes.
  size_t offset = (state->count[0] >> 3) & 63;
  // The bit count spans two words: the high word takes the bits shifted out of length << 3, plus a
  // carry when the low word wraps.
  uint32_t bits = static_cast<uint32_t>(length) << 3;
  state->count[1] += static_cast<uint32_t>(length) >> 29;
  state->count[0] += bits;
  if (state->count[0] < bits) ++state->count[1];

  size_t left = static_cast<size_t>(length);
  // A partly filled buffer is topped up first; if the input does not fill it, no block is
  // compressed on this call.
  if (offset > 0) {
    size_t take = offset + left > 64 ? 64 - offset : left;
    std::memcpy(state->buf + offset, data, take);
    if (offset + take < 64) return;
    data += take;
    left -= take;
    process_block(state->abcd, state->buf);
  }
  // Whole blocks are compressed straight from the caller's data; the remainder, under 64 bytes,
  // waits in buf for the next call.
  for (; left >= 64; data += 64, left -= 64) process_block(state->abcd, data);
  if (left > 0) std::memcpy(state->buf, data, left);
}

void md5_finish_(md5_state_s* state, unsigned char digest[16]) {
  static const unsigned char kPad[64] = {0x80};
  unsigned char length[8];
  // The length is captured before padding, because the padding appends advance the count too.
  store_le32(length, state->count[0]);
  store_le32(length + 4, state->count[1]);
  // Pad to 56 bytes modulo 64, then append the bit length.
  size_t used = (state->count[0] >> 3) & 63;
  // With 10 bytes used the pad is 46, which reaches 56. With 60 used it is 60, which reaches 120,
  // that is 56 in the next block. The 8 length bytes then complete the block.
  int pad = static_cast<int>(used < 56 ? 56 - used : 120 - used);
  md5_append(state, kPad, pad);
  md5_append(state, length, 8);
  // The digest is the four chaining words in little-endian byte order.
  for (int i = 0; i < 4; ++i) store_le32(digest + 4 * i, state->abcd[i]);
}

std::string md5_encode2(const char* text) {
  char hex[33];
  digest_text(text, hex);
  // Exactly the 32 digits, without the NUL.
  return std::string(hex, 32);
}

char* md5_encode(const char* text) {
  char* out = new char[33];
  digest_text(text, out);
  return out;
}
