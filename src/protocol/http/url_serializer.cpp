/*
 * Keeps key=value pairs in a map keyed by name, filled from or written back to "&"-joined text, so
 * output is always in key order.
 */
#include "protocol/http/url_serializer.h"

#include "core/codec/separater.h"
#include "core/codec/url_code.h"

UrlSerializer::UrlSerializer(const std::string& text) { FromString(text, true); }

void UrlSerializer::FromString(const std::string& text, bool decode) {
  CValueSeparater_T<char> items(text, '&', '=');
  for (const auto& pair : items.Pairs()) {
    if (pair.first.empty()) continue;
    m_values[pair.first] = decode ? url_decode(pair.second) : pair.second;
  }
}

std::string UrlSerializer::ToString(bool encode) {
  std::string out;
  for (const auto& pair : m_values) {
    if (pair.first.empty()) continue;
    // '&' goes only between written pairs, so no separator leads or trails.
    if (!out.empty()) out += '&';
    out += pair.first;
    out += '=';
    out += encode ? url_encode(pair.second) : pair.second;
  }
  return out;
}
