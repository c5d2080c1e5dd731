// _MACADDR: a six-byte Ethernet address, built from bytes or from the text
// form the member lists use ("02-00-07-00-00-00"; ":" works as well).
// A plain value: copy it freely; no shared state.
#pragma once

#include <cstring>
#include <string>

struct _MACADDR {
  unsigned char b[6] = {0, 0, 0, 0, 0, 0};

  _MACADDR() = default;
  explicit _MACADDR(const unsigned char* bytes) { std::memcpy(b, bytes, 6); }
  // Reads up to six groups of one or two hexadecimal digits, each ended by one
  // separator character of any kind or by the end of the text; a group ends
  // early at a character that is not a hexadecimal digit. Bytes the text does
  // not reach are zero; nothing past the terminating zero is read. A null
  // text gives six zero bytes.
  explicit _MACADDR(const char* text);

  bool operator==(const _MACADDR& other) const { return std::memcmp(b, other.b, 6) == 0; }
  bool operator!=(const _MACADDR& other) const { return !(*this == other); }
  bool operator<(const _MACADDR& other) const { return std::memcmp(b, other.b, 6) < 0; }

  // "02:00:0a:00:00:1f": two lower-case digits a byte, joined by ":".
  std::string ToString() const;
};
static_assert(sizeof(_MACADDR) == 6, "a MAC is six bytes on the wire and in records");
