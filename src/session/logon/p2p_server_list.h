// The P2P server list handed out at logon: items separated by ";", each an
// address with an optional scheme word before "://" that picks its slot
// (UDP, HTTP or HTTPS server). Also the small text cutter it uses, and the
// reader of plugin URLs that the plugin logon uses.
// Free functions without shared state: any thread may call them.
#pragma once

#include <cstdint>
#include <string>

class CParserPluginURL {
public:
  // When `separator` occurs in `text`: `head` becomes the text before its
  // first occurrence, `text` loses that part and the separator, true.
  // Otherwise false and nothing changes.
  static bool SplitCut(std::string &text, std::string &head,
                       const std::string &separator);
  // A plugin URL: backslashes read as '/', then "<scheme>://<host>/<plugin
  // part>". For scheme ZKOBS (any case) the host ends at the first '.'. For
  // other schemes the host ends at the first '/', and when it is an IPv4
  // address (with an optional port) the next segment is cut off with it.
  // False (outputs unchanged) when the text has no such shape.
  static bool Parser(const std::string &url, std::string &host,
                     std::string &plugin);
  // Four '.'-separated fields of at most 3 decimal digits each, at most 255
  // (an empty field reads 0), the fourth optionally followed by ':' and
  // decimal digits (the port, 0 when empty).
  static bool ParserIPPort(const std::string &host, uint32_t &address,
                           uint16_t &port);
  // True when every character is a decimal digit (so also for "").
  static bool Isdigit(const std::string &text);
};

struct P2PServerSlots {
  std::string udp; // "udp": any other scheme word, or none
  std::string
      http; // "http": ZKREMT_HTTP, ZKREMT2_HTTP, ZKSRC_HTTP, ZKSRC2_HTTP
  std::string https; // "https": the same words ending in _HTTPS
};

// Puts each item of `list` into its slot. Items are taken in the order of
// the list splitter (by text); a later item of a slot replaces an earlier
// one, a slot no item names keeps its text, and an item that is empty once
// its scheme word is cut off is skipped.
void ApplyP2PServerList(const std::string &list, P2PServerSlots &slots);
