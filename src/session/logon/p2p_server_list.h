// The P2P server list handed out at logon: items separated by ";", each an
// address with an optional scheme word before "://" that picks its slot
// (UDP, HTTP or HTTPS server). Also the small text cutter it uses.
// Free functions without shared state: any thread may call them.
#pragma once

#include <string>

class CParserPluginURL {
 public:
  // When `separator` occurs in `text`: `head` becomes the text before its
  // first occurrence, `text` loses that part and the separator, true.
  // Otherwise false and nothing changes.
  static bool SplitCut(std::string& text, std::string& head, const std::string& separator);
};

struct P2PServerSlots {
  std::string udp;    // "udp": any other scheme word, or none
  std::string http;   // "http": ZKREMT_HTTP, ZKREMT2_HTTP, ZKSRC_HTTP, ZKSRC2_HTTP
  std::string https;  // "https": the same words ending in _HTTPS
};

// Puts each item of `list` into its slot. Items are taken in the order of
// the list splitter (by text); a later item of a slot replaces an earlier
// one, a slot no item names keeps its text, and an item that is empty once
// its scheme word is cut off is skipped.
void ApplyP2PServerList(const std::string& list, P2PServerSlots& slots);
