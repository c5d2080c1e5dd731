// From logon to a reachable host, on loopback: the connection manager logs on
// to the stand-in logon server (tests/peers/logon_server.py; the fast code is
// stored, so none is fetched), its owner registers the endpoint on reaching
// state 1 as the remote client does, the logon server answers the
// registration with a forward-tunnel request toward a forward-server
// stand-in (tests/peers/forward_relay.py, TLS), and a controller reaching
// the host through that relay logs a plugin session on. Seven rounds; the
// median from Logon() to the controller's result 1 is measured against a
// limit of 2000 ms. Prints the times, then
// "RATIO logon_to_reachable <2000 ms / median>".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_result.h"
#include "core/tls/tls_trust.h"
#include "remote/endpoint/remt_ctrl_client.h"
#include "remote/endpoint/tunnel_field.h"
#include "session/config/builtin_hosts.h"
#include "session/config/config_manager_raw.h"
#include "support/child_process.h"
#include "support/connect_owner.h"
#include "support/hex.h"
#include "support/logon_server_peer.h"
#include "support/tcp_client.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "support/test_plugin_manager.h"
#include "support/web_api_peer.h"
#include "support/wire_bytes.h"

namespace {

using quorv::test::TunnelField;

using quorv::test::ChildProcess;

const int kRounds = FullOrShort(7, 2);
constexpr double kLimitMs = 2000;

// The remote client's part in this: the endpoint follows the state.
class Owner : public quorv::test::TestConnectOwner {
 public:
  CRemtCtrlClient* endpoint = nullptr;
  void OnStateChanged(_RC_STATUS old_state, _RC_STATUS new_state, _RC_ERROR_CODE code) override {
    TestConnectOwner::OnStateChanged(old_state, new_state, code);
    if (!endpoint) return;
    if (new_state == RC_STATUS_LOGED) {
      endpoint->Logout();
      endpoint->Logon();
    } else if (new_state == RC_STATUS_BEGIN || new_state == RC_STATUS_RECONNECT_IDLE) {
      endpoint->Logout();
    }
  }
};

void Measure() {
  quorv::test::TempDir dir;
  quorv::test::TestCerts certs;
  if (!quorv::test::make_test_certs(dir.path(), &certs)) throw CouldNotMeasure("no test certificates");
  quorv::test::WebApiPeer web(dir.path());
  if (!web.running()) throw CouldNotMeasure("the stand-in web API did not start");
  SetBuiltinHost(BuiltinHost::kWebSite, "127.0.0.1");
  CRefObj<ConfigManagerRaw2> store = ConfigManagerRaw2::create(dir.file("quorv.conf"));
  web.Script(R"({"/dorvanel/remote-info.update": {"code": "0", "datas": [["time", "1"]]}})");
  quorv::test::LogonServerPeer logon(dir.file("server.crt"), dir.file("server.key"));
  if (!logon.ok()) throw CouldNotMeasure("the stand-in logon server did not start");
  const std::vector<std::pair<const char*, std::string>> values = {
      {"dvapi", web.server()},   {"user", "alice"},      {"pass", "pw"},
      {"fastcode", "123456789"}, {"fastcodepwd", "fpw"}, {"httpsserver", "localhost:" + std::to_string(logon.port())}};
  for (const auto& kv : values) store->set_value("", kv.first, kv.second.c_str());

  CRefObj<quorv::test::TestPluginManager> plugins(new quorv::test::TestPluginManager);
  Owner owner;
  if (!owner.Start()) throw CouldNotMeasure("the connection manager did not start");
  owner.SetConfigStore(WeakRefObj<IConfigManagerRaw>(store.get()));
  std::vector<double> times;
  {
    CRemtCtrlClient endpoint(&owner);
    endpoint.SetConfig(store.get());
    endpoint.SetPluginManager(CRefObj<IPluginManagerRaw>(plugins.get()));
    quorv::EndpointParams params;
    params.udp_listen = "127.0.0.1:0";
    params.tcp_listen_ip = "127.0.0.1";
    endpoint.SetParams(params);
    owner.endpoint = &endpoint;

    for (int round = 0; round < kRounds; ++round) {
      // The relay takes one host connection: a fresh one per round.
      ChildProcess relay(quorv::test::python_peer("forward_relay.py", {"--tls", certs.server_cert, certs.server_key}));
      const std::string ready = relay.wait_for("READY ");
      if (ready.empty()) throw CouldNotMeasure("the forward-server stand-in did not start");
      const std::string host_port = ready.substr(0, ready.find(' '));
      const auto controller_port = static_cast<unsigned short>(std::stoi(ready.substr(ready.find(' ') + 1)));
      logon.Set("reg_tunnel",
                quorv::test::ToHex(TunnelField("127.0.0.1:" + host_port) + TunnelField("id=" + std::to_string(round)) +
                                   TunnelField("198.51.100.7:5000")));

      const auto start = std::chrono::steady_clock::now();
      owner.Logon();
      if (relay.wait_for("HOST-CONNECTED ").empty()) {
        throw CouldNotMeasure("the tunnel did not come");
      }
      quorv::test::TcpClient controller(controller_port);
      controller.Send("POST /forward ZKREMT_HTTPS/1.0\r\n\r\n" +
                      quorv::test::PluginLogonMessage("remt", "Host:ZKSRC://abc/desktop\nSession:s\n"));
      const int result = quorv::test::PluginLogonResultCode(controller.Receive(48));
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (result != 1) {
        throw CouldNotMeasure("plugin logon answered " + std::to_string(result));
      }
      times.push_back(ms);
      std::printf("round %d: %.1f ms\n", round + 1, ms);
      owner.Logout();
      owner.WaitForState(RC_STATUS_BEGIN, round + 1);
    }
    plugins->Stop();
    owner.Stop();
    owner.endpoint = nullptr;
  }
  SetBuiltinHost(BuiltinHost::kWebSite, "");
  std::sort(times.begin(), times.end());
  const double median = times[times.size() / 2];
  std::printf("median: %.1f ms (limit %.0f ms)\n", median, kLimitMs);
  PrintRatio("logon_to_reachable", kLimitMs / median);
}

}  // namespace

int main() { return RunBenchmark(Measure); }
