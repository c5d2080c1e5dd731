/*
 * Reads the kernel's view of network interfaces by running "ip -j" and parsing its JSON with
 * JsonCpp. Each query walks the parsed array and picks out the fields it needs.
 */
#include "support/tap_interfaces.h"

#include <json/json.h>
#include <unistd.h>

#include <sstream>

#include "support/child_process.h"
#include "support/net_namespace.h"

namespace quorv::test {

namespace {

Json::Value ip_json(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip", "-j"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out = run_program(argv);
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(out);
  // Output that is not valid JSON becomes an empty array, so callers see no interfaces or entries
  // rather than an error.
  if (!Json::parseFromStream(builder, in, &root, &errors)) return Json::Value(Json::arrayValue);
  return root;
}

}  // namespace

bool can_use_tap_cards() { return can_create_net_namespace() && ::access("/dev/net/tun", R_OK | W_OK) == 0; }

InterfaceInfo interface_info(const std::string& name) {
  InterfaceInfo info;
  Json::Value list = ip_json({"addr", "show", "dev", name});
  // Only the first link object is read; a missing device leaves exists false and every other field
  // at its default.
  if (!list.isArray() || list.empty()) return info;
  const Json::Value& link = list[0];
  info.exists = true;
  info.mac = link["address"].asString();
  info.mtu = link["mtu"].asInt();
  for (const Json::Value& flag : link["flags"]) {
    if (flag.asString() == "UP") info.up = true;
  }
  for (const Json::Value& addr : link["addr_info"]) {
    if (addr["family"].asString() == "inet")
      info.inet.emplace_back(addr["local"].asString(), addr["prefixlen"].asInt());
    if (addr["family"].asString() == "inet6") info.inet6.push_back(addr["local"].asString());
  }
  return info;
}

std::vector<std::string> tap_interfaces() {
  std::vector<std::string> names;
  for (const Json::Value& link : ip_json({"-d", "link", "show"})) {
    // The linkinfo object only appears in the detailed listing, hence "-d".
    if (link["linkinfo"]["info_kind"].asString() == "tun") names.push_back(link["ifname"].asString());
  }
  return names;
}

std::string neighbour_mac(const std::string& device, const std::string& address) {
  for (const Json::Value& entry : ip_json({"neigh", "show", "dev", device})) {
    if (entry["dst"].asString() == address) return entry["lladdr"].asString();
  }
  // Also empty when an entry matches but has no lladdr, because JsonCpp turns a missing member
  // into an empty string.
  return "";
}

}  // namespace quorv::test
