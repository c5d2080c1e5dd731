/*
 * Turns wide text into narrow XML text: each character above 255 becomes a hexadecimal character
 * reference, and every other character is copied as one byte.
 */
#include "core/codec/xml_string.h"

#include <cstdint>
#include <cstdio>

std::string W2xmlstring(const wchar_t* text) {
  std::string out;
  if (text == nullptr) return out;
  for (const wchar_t* w = text; *w != 0; ++w) {
    uint32_t c = static_cast<uint32_t>(*w);
    if (c > 255) {
      char ref[16];
      std::snprintf(ref, sizeof ref, "&#x%04x;", static_cast<unsigned>(c));
      out += ref;
    } else {
      out += static_cast<char>(static_cast<unsigned char>(c));
    }
  }
  return out;
}
