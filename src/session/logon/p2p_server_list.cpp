#include "session/logon/p2p_server_list.h"

#include <cstring>

#include "core/codec/separater.h"

namespace {

// The scheme word of an item without "://".
constexpr const char kDefaultScheme[] = "ZKSRC";

bool IsOneOf(const std::string& word, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (word == w) return true;
  }
  return false;
}

}  // namespace

bool CParserPluginURL::SplitCut(std::string& text, std::string& head, const std::string& separator) {
  size_t at = text.find(separator);
  if (at == std::string::npos) return false;
  head = text.substr(0, at);
  text.erase(0, at + separator.size());
  return true;
}

void ApplyP2PServerList(const std::string& list, P2PServerSlots& slots) {
  // No key/value separator: every item is a key of its own.
  CValueSeparater_T<char> items(list, ';', '\0');
  for (std::string item : items.Items()) {
    std::string scheme;
    if (!CParserPluginURL::SplitCut(item, scheme, "://")) scheme = kDefaultScheme;
    if (item.empty()) continue;
    if (IsOneOf(scheme, {"ZKREMT_HTTPS", "ZKREMT2_HTTPS", "ZKSRC_HTTPS", "ZKSRC2_HTTPS"})) {
      slots.https = item;
    } else if (IsOneOf(scheme, {"ZKREMT_HTTP", "ZKREMT2_HTTP", "ZKSRC_HTTP", "ZKSRC2_HTTP"})) {
      slots.http = item;
    } else {
      slots.udp = item;
    }
  }
}
