/*
 * Converts between _MACADDR and text: the text constructor parses hex groups through hex_value,
 * and ToString prints lower-case digits joined by colons.
 */
#include "vpn/base/mac_addr.h"

#include <cstdio>

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

_MACADDR::_MACADDR(const char* text) {
  if (!text) return;
  const char* p = text;
  for (int n = 0; n < 6 && *p; ++n) {
    int value = 0;
    // For example, in "2-a0", the first group stops at "-", giving 0x02; the next group reads a0.
    for (int digits = 0; digits < 2 && hex_value(*p) >= 0; ++digits, ++p) value = value * 16 + hex_value(*p);
    b[n] = static_cast<unsigned char>(value);
    if (*p) ++p;  // the separator, whatever it is
  }
}

std::string _MACADDR::ToString() const {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  return text;
}
