// Fuzz target of the plugin logon: the input is a logon message from a peer
// (head included) for the logon check, and its bytes as text for the plugin
// URL reader. Nothing may be read outside the input, and what the check
// hands out comes from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "remote/plugin/plugin_logon.h"
#include "session/logon/p2p_server_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const quorv::PluginLogon logon = quorv::CheckPluginLogon(data, size);
  if (logon.well_formed && logon.result == quorv::kPluginLogonOk) {
    // Decoding only shrinks texts; both came out of the message.
    if (logon.session.size() > size || logon.plugin.size() > size)
      abort();
  }
  if (!logon.well_formed && logon.result != 0)
    abort();

  const std::string text(reinterpret_cast<const char *>(data), size);
  std::string host, plugin;
  if (CParserPluginURL::Parser(text, host, plugin) &&
      host.size() + plugin.size() > size)
    abort();
  uint32_t address = 0;
  uint16_t port = 0;
  CParserPluginURL::ParserIPPort(text, address, port);
  return 0;
}
