/*
 * Reads the [vpn] overrides from the configuration and picks the rendezvous and pub/sub servers,
 * falling back to the built-in hosts when a setting is empty.
 */
#include "vpn/base/vpn_settings.h"

#include <vector>

#include "session/config/builtin_hosts.h"
#include "session/config/config_manager_raw.h"

namespace {

std::string ReadValue(IConfigManagerRaw* config, const char* key) {
  int length = 0;
  // The first call, with no buffer, only learns the value's length; the second reads the value
  // into a buffer of that size.
  config->get_value(kVpnSection, key, nullptr, &length);
  // An absent or empty key gives an empty text, so ReadVpnSettings keeps the default.
  if (length <= 0) return {};
  std::vector<char> value(static_cast<size_t>(length));
  if (!config->get_value(kVpnSection, key, value.data(), &length)) return {};
  return std::string(value.data(), static_cast<size_t>(length));
}

}  // namespace

std::string RendezvousServer(const VpnSettings& settings) {
  return settings.p2p_server.empty() ? GetBuiltinHost(BuiltinHost::kRendezvous) : settings.p2p_server;
}

std::string PubSubServer(const VpnSettings& settings) {
  return settings.pubsub_server.empty() ? GetBuiltinHost(BuiltinHost::kPubSub) : settings.pubsub_server;
}

VpnSettings ReadVpnSettings(IConfigManagerRaw* config) {
  VpnSettings settings;
  if (!config) return settings;
  std::string server = ReadValue(config, kVpnP2PServerKey);
  if (!server.empty()) settings.p2p_server = server;
  std::string credential = ReadValue(config, kVpnP2PCredentialKey);
  if (!credential.empty()) settings.p2p_credential = credential;
  return settings;
}
