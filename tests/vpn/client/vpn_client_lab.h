// The stand-ins around a VPN session client, for its tests and the RPC
// service's: the web API (identity and group list scripted per test), the
// group router (member 7, remote 1007, serving groups 1 to 9) and the pub/sub
// server. Answers are built with the helpers below. Header-only; one test
// thread uses a lab.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "../router/router_peer.h"
#include "core/codec/md5.h"
#include "support/controlled_peer.h"
#include "support/hex.h"
#include "support/temp_dir.h"
#include "support/web_api_peer.h"
#include "vpn/base/vpn_settings.h"

namespace quorv::test {

constexpr char kLabKeyText[] = "session-key";
constexpr char kLabRemote[] = "1007";  // member 7 of the stand-in router
constexpr char kLabTopic[] = "dv_vpn_notify_1007";

// The session key the identity reply gives member 7: MD5 of its id's four
// bytes, least significant first, and the key text.
inline std::string LabSessionKeyHex() {
  const uint32_t id = 1007;
  unsigned char bytes[4] = {id & 255, id >> 8 & 255, 0, 0};
  md5_state_s md5;
  md5_init_(&md5);
  md5_append(&md5, bytes, 4);
  md5_append(&md5, reinterpret_cast<const unsigned char*>(kLabKeyText), sizeof kLabKeyText - 1);
  unsigned char digest[16];
  md5_finish_(&md5, digest);
  return to_hex(std::string(reinterpret_cast<char*>(digest), 16));
}

// The identity reply of member 7 (address 172.0.0.6) with the router's address.
inline std::string LabIdentity(int router_port) {
  // "c2Vzc2lvbi1rZXk=" is base64 of the key text; the MAC text of member 7.
  return R"({"code": "0", "datas": [["ip", "172.0.0.6"], ["mask", "255.0.0.0"], ["dhcp", "172.0.0.1"],
      ["mac", "MDI6MDA6MDA6MDA6MDA6MDc="], ["type", "1"], ["key", "c2Vzc2lvbi1rZXk="],
      ["server", "127.0.0.1:)" +
         std::to_string(router_port) + R"("], ["p2p_address", ""], ["p2p_key", ""]]})";
}

// One group of a group-list reply, named "g<id>".
inline std::string LabGroup(int id, int type = 0) {
  return R"([["networkid", ")" + std::to_string(id) + R"("], ["type", ")" + std::to_string(type) +
         R"("], ["name", "g)" + std::to_string(id) +
         R"("], ["memo", ""], ["server", ""], ["p2p_address", ""], ["p2p_key", ""], ["members", []]])";
}

// A group-list reply of type-0 groups.
inline std::string LabGroupList(std::initializer_list<int> ids) {
  std::string items;
  for (int id : ids) items += (items.empty() ? "" : ", ") + LabGroup(id);
  return R"({"code": "0", "groups": [)" + items + "]}";
}

// A group-list reply of groups given as LabGroup texts.
inline std::string LabGroupList(const std::vector<std::string>& groups) {
  std::string items;
  for (const std::string& g : groups) items += (items.empty() ? "" : ", ") + g;
  return R"({"code": "0", "groups": [)" + items + "]}";
}

// Timers scaled down, the pub/sub server of the lab.
inline VpnSettings LabSettings(int pubsub_port) {
  VpnSettings settings;
  settings.logon_retry_ms = 300;
  settings.keepalive_ms = 200;
  settings.refresh_retry_ms = 300;
  settings.webapi_timeout_ms = 5000;
  settings.pubsub_server = "127.0.0.1:" + std::to_string(pubsub_port);
  return settings;
}

struct VpnClientLab {
  TempDir dir;
  std::unique_ptr<WebApiPeer> web;
  std::unique_ptr<RouterPeer> router;
  std::unique_ptr<ControlledPeer> pubsub;

  bool Start() {
    web = std::make_unique<WebApiPeer>(dir.path());
    if (!web->running()) return false;
    // The router shows a certificate of the web API's CA, which is trusted.
    TestCerts certs;
    certs.server_cert = dir.path() + "/server.crt";
    certs.server_key = dir.path() + "/server.key";
    router = std::make_unique<RouterPeer>(dir.path(), certs, "127.0.0.1:0", std::vector<uint32_t>{7},
                                          std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}, std::vector<std::string>{},
                                          std::vector<std::string>{LabSessionKeyHex()});
    pubsub = std::make_unique<ControlledPeer>("pubsub_server.py");
    return router->port() > 0 && pubsub->ok();
  }
  VpnSettings Settings() const { return LabSettings(pubsub->port()); }
  void Script(const std::string& identity, const std::string& groups) {
    web->Script(R"({"/vpn/remote": )" + identity + R"(, "/vpn/grouplist": )" + groups + "}");
  }
  void ScriptGroups(const std::string& groups) { web->Script(R"({"/vpn/grouplist": )" + groups + "}"); }
  // The router's next line of `prefix` that holds `text`, skipping others.
  bool RouterSays(const std::string& prefix, const std::string& text) {
    for (;;) {
      std::string line = router->out().wait_for(prefix);
      if (line.empty()) return false;
      if (line.find(text) != std::string::npos) return true;
    }
  }
  // Waits until the client subscribed its topic at the pub/sub server.
  bool Subscribed() {
    return !pubsub->Expect("RECV", {{"type", "3"}}).empty();
  }
  // Pushes `text` on `channel` to the client; true when the server sent it.
  bool Push(const std::string& text, const std::string& channel = kLabTopic) {
    return pubsub->Control("deliver " + channel + " " + (text.empty() ? "-" : to_hex(text))).rfind("OK", 0) == 0;
  }
};

// The next request of `path`, skipping others.
inline bool NextOf(WebApiPeer& web, const std::string& path, WebApiRequest* seen, int timeout_ms = 15000) {
  while (web.Next(seen, timeout_ms)) {
    if (seen->path == path) return true;
  }
  return false;
}

}  // namespace quorv::test
