/*
 * Converts between wide text and UTF-8 in two passes over the source. The first pass counts the
 * output (bytes when encoding, characters when decoding) so that a single array-new allocation
 * fits it. The second pass fills that allocation and adds the terminator. Both passes use the same
 * per-character helpers, so their counts agree. The string forms wrap the pointer forms and free
 * the arrays, while CA2W_ and CW2A_ use the C library's locale conversions instead.
 */
#include "core/codec/utf8_code.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>

namespace {

// Bytes of the RFC 2279 form of one character.
int encoded_size(uint32_t c) {
  // The thresholds are the largest values that 1 to 6 bytes can carry: 7, 11, 16, 21, 26 and 31
  // bits.
  if (c <= 0x7F) return 1;
  if (c <= 0x7FF) return 2;
  if (c <= 0xFFFF) return 3;
  if (c <= 0x1FFFFF) return 4;
  if (c <= 0x3FFFFFF) return 5;
  return 6;
}

char* encode_one(uint32_t c, char* p) {
  static const unsigned char kLead[7] = {0, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
  int n = encoded_size(c);
  // Continuation bytes are filled from the last one backwards, six low bits each. For example,
  // U+00E9 gives 0xA9 here, and the remaining 3 becomes the lead byte 0xC3.
  for (int i = n - 1; i > 0; --i) {
    p[i] = static_cast<char>(0x80 | (c & 0x3F));
    c >>= 6;
  }
  // Bits above the lead byte's room (only wide values past 0x7FFFFFFF have any) are dropped.
  unsigned char lead_bits = static_cast<unsigned char>(n == 1 ? c & 0x7F : c & (0x7F >> n));
  p[0] = static_cast<char>(kLead[n] | lead_bits);
  return p + n;
}

// Length of a sequence from its lead byte alone.
int sequence_size(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  if ((lead & 0xFC) == 0xF8) return 5;
  return 6;
}

// Decodes the sequence at `p`; answers false when the NUL ends the text inside it.
// `next` is set past the sequence (or onto the NUL).
bool decode_one(const unsigned char* p, uint32_t& c, const unsigned char*& next) {
  static const unsigned char kLeadMask[7] = {0, 0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01};
  int n = sequence_size(*p);
  // kLeadMask keeps the payload bits that a lead byte of this length holds.
  c = *p & kLeadMask[n];
  for (int i = 1; i < n; ++i) {
    // Stopping at the NUL keeps every read inside the text; the partial sequence is dropped and
    // the outer loop ends on that NUL.
    if (p[i] == 0) {
      next = p + i;
      return false;
    }
    c = (c << 6) | (p[i] & 0x3F);
  }
  next = p + n;
  return true;
}

}  // namespace

bool W2UTF8(const wchar_t* src, char** out, unsigned long* length) {
  if (src == nullptr) return false;
  unsigned long size = 0;
  // The first pass gives the exact byte count, so the second pass writes size bytes plus the NUL.
  for (const wchar_t* w = src; *w != 0; ++w) size += encoded_size(static_cast<uint32_t>(*w));
  char* text = new char[size + 1];
  char* p = text;
  for (const wchar_t* w = src; *w != 0; ++w) p = encode_one(static_cast<uint32_t>(*w), p);
  *p = '\0';
  *out = text;
  *length = size;
  return true;
}

bool UTF82W(const char* src, wchar_t** out, unsigned long* length) {
  if (src == nullptr) return false;
  const unsigned char* begin = reinterpret_cast<const unsigned char*>(src);
  unsigned long count = 0;
  uint32_t c;
  for (const unsigned char* p = begin; *p != 0;) {
    // decode_one moves p forward on both outcomes, so the loop always makes progress.
    if (decode_one(p, c, p)) ++count;
  }
  wchar_t* text = new wchar_t[count + 1];
  unsigned long n = 0;
  for (const unsigned char* p = begin; *p != 0;) {
    // The second pass repeats the same walk, so n ends equal to count.
    if (decode_one(p, c, p)) text[n++] = static_cast<wchar_t>(c);
  }
  text[n] = 0;
  *out = text;
  *length = n;
  return true;
}

std::string W2UTF8(const wchar_t* src) {
  char* text = nullptr;
  unsigned long length = 0;
  if (!W2UTF8(src, &text, &length)) return std::string();
  // The owner frees the array once the string has its copy.
  std::unique_ptr<char[]> owner(text);
  return std::string(text, length);
}

std::wstring UTF82W(const char* src) {
  wchar_t* text = nullptr;
  unsigned long length = 0;
  if (!UTF82W(src, &text, &length)) return std::wstring();
  std::unique_ptr<wchar_t[]> owner(text);
  return std::wstring(text, length);
}

std::wstring CA2W_(const char* src) {
  if (src == nullptr) return std::wstring();
  size_t room = std::strlen(src);
  std::unique_ptr<wchar_t[]> buf(new wchar_t[room + 1]);
  // One wide character per byte is enough room. The count n, not a terminator, bounds the string,
  // because mbstowcs writes no terminator when it fills all the room.
  size_t n = std::mbstowcs(buf.get(), src, room);
  if (n == static_cast<size_t>(-1)) return std::wstring();
  return std::wstring(buf.get(), n);
}

std::string CW2A_(const wchar_t* src) {
  if (src == nullptr) return std::string();
  size_t room = std::wcslen(src);
  std::unique_ptr<char[]> buf(new char[room + 1]);
  // The length comes from the returned count rather than from a terminator.
  size_t n = std::wcstombs(buf.get(), src, room);
  if (n == static_cast<size_t>(-1)) return std::string();
  return std::string(buf.get(), n);
}
