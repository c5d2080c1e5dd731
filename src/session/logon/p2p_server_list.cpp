/*
 * Splits a ';'-separated P2P server list into UDP, HTTP and HTTPS slots by the scheme word before
 * "://", and reads plugin URLs into a host and a plugin part. SplitCut is the cutting step both
 * use: it takes the text up to a separator and removes it together with the separator, so repeated
 * calls walk the text from the left. ParserIPPort lets Parser tell an IPv4 host from a name.
 */
#include "session/logon/p2p_server_list.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/codec/separater.h"

namespace {

// The scheme word of an item without "://".
constexpr const char kDefaultScheme[] = "ZKSRC";

bool IsOneOf(const std::string &word,
             std::initializer_list<const char *> words) {
  for (const char *w : words) {
    if (word == w)
      return true;
  }
  return false;
}

} // namespace

bool CParserPluginURL::SplitCut(std::string &text, std::string &head,
                                const std::string &separator) {
  size_t at = text.find(separator);
  if (at == std::string::npos)
    return false;
  head = text.substr(0, at);
  text.erase(0, at + separator.size());
  return true;
}

bool CParserPluginURL::Isdigit(const std::string &text) {
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
  }
  return true;
}

bool CParserPluginURL::ParserIPPort(const std::string &host, uint32_t &address,
                                    uint16_t &port) {
  std::string rest = host;
  std::string fields[4];
  for (int i = 0; i < 3; ++i) {
    if (!SplitCut(rest, fields[i], "."))
      return false;
  }
  std::string port_text;
  const size_t colon = rest.find(':');
  if (colon != std::string::npos) {
    port_text = rest.substr(colon + 1);
    rest.erase(colon);
  }
  fields[3] = rest;
  uint32_t value = 0;
  for (const std::string &field : fields) {
    if (field.size() > 3 || !Isdigit(field))
      return false;
    const int part = field.empty() ? 0 : std::atoi(field.c_str());
    if (part > 255)
      return false;
    value = (value << 8) | static_cast<uint32_t>(part);
  }
  if (!Isdigit(port_text))
    return false;
  uint32_t port_value = 0;
  for (char c : port_text)
    port_value = (port_value * 10 + static_cast<uint32_t>(c - '0')) & 0xFFFF;
  address = value;
  port = static_cast<uint16_t>(port_value);
  return true;
}

bool CParserPluginURL::Parser(const std::string &url, std::string &host,
                              std::string &plugin) {
  std::string text = url;
  std::replace(text.begin(), text.end(), '\\', '/');
  std::string scheme;
  if (!SplitCut(text, scheme, "://"))
    return false;
  std::string found_host;
  if (strcasecmp(scheme.c_str(), "ZKOBS") == 0) {
    if (!SplitCut(text, found_host, "."))
      return false;
  } else {
    if (!SplitCut(text, found_host, "/"))
      return false;
    uint32_t address = 0;
    uint16_t port = 0;
    if (ParserIPPort(found_host, address, port)) {
      std::string segment;
      if (!SplitCut(text, segment, "/"))
        return false;
    }
  }
  host = found_host;
  plugin = text;
  return true;
}

void ApplyP2PServerList(const std::string &list, P2PServerSlots &slots) {
  // No key/value separator: every item is a key of its own.
  CValueSeparater_T<char> items(list, ';', '\0');
  for (std::string item : items.Items()) {
    std::string scheme;
    // An item without "://" gets the default scheme word, which none of the lists below names, so
    // it lands in the udp slot: "b:8000" sets udp to "b:8000".
    if (!CParserPluginURL::SplitCut(item, scheme, "://"))
      scheme = kDefaultScheme;
    if (item.empty())
      continue;
    if (IsOneOf(scheme, {"ZKREMT_HTTPS", "ZKREMT2_HTTPS", "ZKSRC_HTTPS",
                         "ZKSRC2_HTTPS"})) {
      slots.https = item;
    } else if (IsOneOf(scheme, {"ZKREMT_HTTP", "ZKREMT2_HTTP", "ZKSRC_HTTP",
                                "ZKSRC2_HTTP"})) {
      slots.http = item;
    } else {
      slots.udp = item;
    }
  }
}
