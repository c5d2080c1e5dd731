/*
 * Parses a plugin logon straight from its little-endian bytes and builds the fixed-size answer.
 * CheckPluginLogon first checks the head's lengths to decide whether the message counts as a logon
 * at all. It then walks the code block (version 1, text length, text), keeping every read within
 * the message size. CheckText tells the new form by a plugin URL in its Host line; otherwise it
 * takes the old form's last 32 characters as the session.
 */
#include "remote/plugin/plugin_logon.h"

#include <cstring>

#include "core/codec/separater.h"
#include "core/codec/url_code.h"
#include "session/logon/p2p_server_list.h"

namespace quorv {

namespace {

constexpr size_t kHeadTotalAt = 8;
constexpr size_t kNAt = 20;
constexpr size_t kCodeLengthAt = 32;
constexpr size_t kCodeAt = 40;
constexpr size_t kOldFormSessionLength = 32;

// Assembled byte by byte, so the value is little-endian on any host and needs no aligned read.
uint32_t Le32(const uint8_t *at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 |
         static_cast<uint32_t>(at[3]) << 24;
}

uint16_t Le16(const uint8_t *at) {
  return static_cast<uint16_t>(at[0] | at[1] << 8);
}

void PutLe32(std::string &out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The logon text: the new form's Host and Session lines, or the old form's
// last 32 characters.
int CheckText(const std::string &text, PluginLogon &out) {
  CSeparater lines(text, '\n', ':', false);
  std::string host = url_decode(lines.Value("Host"));
  // Everything from the first ';' on is dropped before parsing: "x;y" becomes "x".
  const size_t semicolon = host.find(';');
  if (semicolon != std::string::npos)
    host.erase(semicolon);
  std::string url_host;
  std::string plugin;
  if (CParserPluginURL::Parser(host, url_host, plugin)) {
    out.new_form = true;
    out.plugin = plugin;
    out.session = url_decode(lines.Value("Session"));
    return kPluginLogonOk;
  }
  // Old form: a 40-character text yields characters 8 through 39 as the session.
  if (text.size() < kOldFormSessionLength)
    return kPluginLogonOldFormShort;
  out.session = text.substr(text.size() - kOldFormSessionLength);
  return kPluginLogonOk;
}

} // namespace

PluginLogon CheckPluginLogon(const uint8_t *message, size_t size) {
  PluginLogon out;
  if (!message || size < kNAt + 4)
    return out;
  // Read into 64 bits, so n + 24 cannot wrap when n is near 2^32.
  const uint64_t n = Le32(message + kNAt);
  if (size < Le32(message + kHeadTotalAt) || size < n + 24)
    return out;
  // From here on the message is treated as a logon, and any later failure answers result 2 instead
  // of being ignored.
  out.well_formed = true;
  out.result = kPluginLogonMalformed;
  if (size < kCodeAt)
    return out;
  const uint64_t code_length = Le32(message + kCodeLengthAt);
  // The 4 bytes are the version and text-length words; 64-bit arithmetic keeps the sum from
  // overflowing.
  if (kCodeAt + code_length > size || code_length < 4)
    return out;
  const uint8_t *code = message + kCodeAt;
  if (Le16(code) != 1)
    return out;
  const uint16_t text_length = Le16(code + 2);
  // A 10-byte block holds at most 6 text bytes.
  if (static_cast<uint64_t>(text_length) + 4 > code_length)
    return out;
  const char *text = reinterpret_cast<const char *>(code + 4);
  // strnlen ends the text at the first NUL within its declared length.
  out.result = CheckText(std::string(text, strnlen(text, text_length)), out);
  // When the text names no plugin, the message's first four bytes pick one; an unmatched tag
  // leaves it empty.
  if (out.result == kPluginLogonOk && out.plugin.empty()) {
    if (std::memcmp(message, "file", 4) == 0)
      out.plugin = "file";
    if (std::memcmp(message, "remt", 4) == 0)
      out.plugin = "desktop";
  }
  return out;
}

std::string PluginLogonResult(int result) {
  std::string out(kPluginLogonResultSize, '\0');
  PutLe32(out, 0, 16);
  out[4] = static_cast<char>(0xF2);
  PutLe32(out, 8, 8);
  out[12] = 2;
  PutLe32(out, 16, static_cast<uint32_t>(result));
  // The last word is 2 only on success.
  PutLe32(out, 20, result == kPluginLogonOk ? 2 : 0);
  return out;
}

} // namespace quorv
