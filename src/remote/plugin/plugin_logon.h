// The plugin logon: the first message a controlling peer sends on a plugin
// stream, naming its session and plugin, and the 24-byte result the host
// answers with. Pure functions over bytes from the peer: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorv {

// Logon result codes.
constexpr int kPluginLogonOk = 1;
constexpr int kPluginLogonMalformed =
    2; // code block malformed, or the registration refused
constexpr int kPluginLogonOldFormShort =
    5; // old-form logon text under 32 characters
constexpr int kPluginLogonNoManager = 7;

constexpr size_t kPluginLogonResultSize = 24;

struct PluginLogon {
  // False: the message is shorter than its head's total length or than
  // n + 24; it is ignored and the next message is taken as a logon again.
  bool well_formed = false;
  int result = 0; // kPluginLogonOk or the failure code, when well formed
  bool new_form = false;
  std::string session;
  std::string plugin; // for a result of 1 also taken from the kind tag
};

// Checks a whole logon message (its 20-byte head included). Every field is
// read inside `size` bytes: a message under 40 bytes, a code block running
// past the end or a text longer than its block is result 2.
PluginLogon CheckPluginLogon(const uint8_t *message, size_t size);

// The 24 bytes answered for a result code (sent as the data of one
// plugin-data message).
std::string PluginLogonResult(int result);

} // namespace quorv
