// vpn_member: one VPN member for the namespace tests, run in a namespace of
// its own with "ip netns exec". It takes the identity of member N of the
// stand-in router (remote 1000 + N, key KeyOf(N), MAC 02-00-N), joins the
// given groups through the session client and reports on stdout:
//   READY
//   JOINED <group> <client id>
//   LINKS <group> <links to members>
//   KEY <group> <registration key, hex>
//   P2PPORT <port of the P2P stack>
// It logs to <log dir>/vpn_member.log and ends on SIGTERM or SIGINT.
//
// vpn_member --router host:port --client N --group id:type [--group ...]
//            [--ip a.b.c.d [--mask m.m.m.m]] --ca file [--rendezvous host:port] [--log dir]
//            [--liveness-ms n] [--keepalive-ms n] [--rejoin 1]
// --rejoin joins a group again as soon as its connection has ended (the
// client's own refresh waits a minute).
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/base/file_log.h"
#include "core/tls/tls_trust.h"
#include "vpn/client/base_vpn_client.h"
#include "vpn/router/client_router_handler.h"
#include "vpn/router/router_peer.h"

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

class MemberClient : public CBaseVpnClient {
 public:
  MemberClient() : CBaseVpnClient("") {}
  ~MemberClient() override { StopGroups(); }
};

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string router, ip, mask = "255.0.0.0", ca, rendezvous, log_dir;
  uint32_t client = 0;
  uint32_t liveness = 0, keepalive = 0;
  bool rejoin = false;
  std::vector<VpnGroupItem> groups;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--router") router = value;
    if (key == "--client") client = static_cast<uint32_t>(std::atoi(value.c_str()));
    if (key == "--ip") ip = value;
    if (key == "--mask") mask = value;
    if (key == "--ca") ca = value;
    if (key == "--rendezvous") rendezvous = value;
    if (key == "--log") log_dir = value;
    if (key == "--liveness-ms") liveness = static_cast<uint32_t>(std::atoi(value.c_str()));
    if (key == "--keepalive-ms") keepalive = static_cast<uint32_t>(std::atoi(value.c_str()));
    if (key == "--rejoin") rejoin = value == "1";
    if (key == "--group") {
      const size_t colon = value.find(':');
      const int id = std::atoi(value.substr(0, colon).c_str());
      const int type = colon == std::string::npos ? 0 : std::atoi(value.substr(colon + 1).c_str());
      groups.emplace_back(id, type, "group" + std::to_string(id), "", "", "", "");
    }
  }
  if (router.empty() || client == 0 || groups.empty()) {
    std::fprintf(stderr, "usage: vpn_member --router host:port --client N --group id:type ...\n");
    return 2;
  }
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  if (!log_dir.empty()) {
    flogger::s_logger.set_directory(log_dir);
    flogger::s_logger.set_mask(0xF);
    flogger::s_logger.open("vpn_member");
  }
  if (!ca.empty()) SetExtraCaFile(ca);

  VpnClientSession session;
  session.id = 1000 + client;
  quorv::test::KeyOf(client, session.key);
  const unsigned char mac[6] = {2,
                                0,
                                static_cast<unsigned char>(client),
                                static_cast<unsigned char>(client >> 8),
                                static_cast<unsigned char>(client >> 16),
                                static_cast<unsigned char>(client >> 24)};
  session.mac = _MACADDR(mac);
  session.server = router;
  if (!ip.empty()) {
    session.ip = inet_addr(ip.c_str());
    session.mask = inet_addr(mask.c_str());
    session.dhcp = inet_addr("172.0.0.1");
  }

  MemberClient member;
  VpnSettings settings;
  settings.p2p_server = rendezvous;
  if (liveness || keepalive) {
    settings.p2p_params_set = true;
    if (keepalive) settings.p2p_params.keepalive_ms = keepalive;
    if (liveness) {
      settings.p2p_params.liveness_limit_ms = liveness;
      settings.p2p_params.liveness_check_ms = liveness / 5 ? liveness / 5 : 1;
      if (!keepalive) settings.p2p_params.keepalive_ms = liveness / 4 ? liveness / 4 : 1;
    }
  } else {
    settings.p2p_params.keepalive_ms = 10000;
  }
  member.SetSettings(settings);
  if (rendezvous.empty()) member.P2PAcceptor().SetP2PServer("", "");
  if (!member.SetSession(session)) return 1;
  for (const VpnGroupItem& g : groups) member.JoinGroup(g);
  Say("READY");

  std::map<int, uint32_t> joined;
  std::map<int, size_t> links;
  std::map<int, std::string> keys;
  int port = 0;
  while (!g_stop) {
    // The port first: a link needs the stack, so a reader waiting for the
    // port never passes over the link count that follows it.
    CRefObj<CVpnP2pStack> stack = member.P2PAcceptor().Stack();
    const int now = stack ? stack->GetLocalPort() : 0;
    if (now != port) {
      port = now;
      Say("P2PPORT " + std::to_string(port));
    }
    for (const VpnGroupItem& g : groups) {
      CRefObj<CClientRouterHandler> handler = member.FindGroup(static_cast<unsigned int>(g.id));
      if (!handler && rejoin) member.JoinGroup(g);
      const uint32_t id = handler ? handler->GetMemberID() : 0;
      if (joined[g.id] != id) {
        joined[g.id] = id;
        Say("JOINED " + std::to_string(g.id) + " " + std::to_string(id));
      }
      if (handler && id != 0) {
        std::string hex;
        char two[3];
        for (unsigned char c : handler->Key().b) {
          std::snprintf(two, sizeof two, "%02x", c);
          hex += two;
        }
        if (keys[g.id] != hex) {
          keys[g.id] = hex;
          Say("KEY " + std::to_string(g.id) + " " + hex);
        }
      }
      const size_t n = handler ? handler->GetP2PMgr()->Size() : 0;
      if (links[g.id] != n) {
        links[g.id] = n;
        Say("LINKS " + std::to_string(g.id) + " " + std::to_string(n));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  member.StopGroups();
  flogger::s_logger.close();
  return 0;
}
