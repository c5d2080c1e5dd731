/*
 * Converts names between the peer's UTF-16LE units and the file system's bytes. PathFromWire reads
 * units two bytes at a time and joins surrogate pairs into UTF-8. It also turns each lone
 * U+DC80..U+DCFF back into the raw byte. WireFromPath runs the other way, using Utf8Sequence to
 * decide for each position whether bytes form one character or must be escaped one byte per unit.
 * FormatPath only rewrites separators and shares nothing with the two codecs.
 */
#include "service/file/path_codec.h"

#include <cerrno>
#include <cstdint>

namespace quorv {
namespace {

constexpr char16_t kHighFirst = 0xD800;
constexpr char16_t kLowFirst = 0xDC00;
constexpr char16_t kLowLast = 0xDFFF;
constexpr char16_t kEscapeFirst = 0xDC80;  // U+DC00 + 0x80: the first escaped byte
constexpr char16_t kEscapeLast = 0xDCFF;

// The caller passes a code point of at most U+10FFFF; for example U+00E9 gives 0xC3 (0xC0 | 0xE9
// >> 6) then 0xA9 (0x80 | 0x29).
void AppendUtf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at `p` (shortest form, no
// surrogates, at most U+10FFFF) and its code point; 0 when there is none.
size_t Utf8Sequence(const unsigned char* p, size_t left, uint32_t& cp) {
  const unsigned char b = p[0];
  size_t n;
  // The lead byte narrows the allowed second byte, so E0 needs A0..BF and F4 needs 80..8F; every
  // later byte only has to be a continuation.
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    cp = b & 0x0F;
    if (b == 0xE0) low = 0xA0;   // no overlong forms
    if (b == 0xED) high = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    cp = b & 0x07;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // `left < n` is tested first, so a sequence cut off by the end of the string is rejected before
  // p[1] is read.
  if (left < n || p[1] < low || p[1] > high) return 0;
  for (size_t i = 1; i < n; ++i) {
    if (!IsContinuation(p[i])) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  return n;
}

}  // namespace

// `i` counts units taken; a zero unit is counted and stops the loop. A bad surrogate does not stop
// the scan, so `units_read` still reaches the terminator even when decoding fails.
bool PathFromWire(const unsigned char* bytes, size_t length, std::string& path, size_t* units_read) {
  path.clear();
  const size_t units = length / 2;
  size_t i = 0;
  bool ok = true;
  for (; i < units; ++i) {
    const char16_t u = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    if (u == 0) {
      ++i;
      break;
    }
    if (u >= kHighFirst && u < kLowFirst) {
      // A high surrogate in the last unit sees 0 here, which fails the low-surrogate test.
      const char16_t next = i + 1 < units ? static_cast<char16_t>(bytes[2 * i + 2] | (bytes[2 * i + 3] << 8)) : 0;
      if (next < kLowFirst || next > kLowLast) {
        ok = false;
        continue;
      }
      // For example D83D DE00 gives 0x10000 + (0x3D << 10 | 0x200) = U+1F600.
      AppendUtf8(0x10000 + ((static_cast<uint32_t>(u - kHighFirst) << 10) | (next - kLowFirst)), path);
      ++i;
    } else if (u >= kLowFirst && u <= kLowLast) {
      if (u < kEscapeFirst || u > kEscapeLast) {
        ok = false;
        continue;
      }
      // Subtracting U+DC00 gives back the escaped byte, always 0x80..0xFF.
      path += static_cast<char>(u - kLowFirst);
    } else {
      AppendUtf8(u, path);
    }
  }
  if (units_read) *units_read = i;
  if (!ok) {
    path.clear();
    errno = EILSEQ;
  }
  return ok;
}

std::u16string WireFromPath(const std::string& path) {
  std::u16string out;
  // Each byte yields at most one unit (a four-byte sequence yields two), so this reserve is never
  // exceeded.
  out.reserve(path.size());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(path.data());
  size_t i = 0;
  while (i < path.size()) {
    uint32_t cp = 0;
    const size_t n = Utf8Sequence(p + i, path.size() - i, cp);
    if (n == 0) {
      // Utf8Sequence accepts every byte below 0x80, so only 0x80..0xFF are escaped here, landing
      // in U+DC80..U+DCFF for PathFromWire to restore.
      out += static_cast<char16_t>(kLowFirst + p[i]);  // not UTF-8: the byte escaped
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(kHighFirst + (cp >> 10));
      out += static_cast<char16_t>(kLowFirst + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += n;
  }
  return out;
}

std::string FormatPath(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    // Comparing with the output's last character collapses any run, so "a\\\\b" becomes "a/b" and
    // a leading "//" becomes "/".
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return out;
}

}  // namespace quorv
