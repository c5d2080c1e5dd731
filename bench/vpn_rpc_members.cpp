// "GetGrpMbrs" round trips for a group of 250 members: through the VPN RPC
// service, whose session client holds the group's router connection with
// the member list the stand-in router sent, against a trivial service on the
// same RPC server that answers a prebuilt body of the same 250 members. One
// request connection each, calls back to back; best of five batches. Needs
// root, network namespaces and tap cards; says what is missing and exits
// non-zero otherwise.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_result.h"
#include "protocol/rpc/rpc_server_default.h"
#include "protocol/rpc/rpcclient_default.h"
#include "support/net_namespace.h"
#include "support/tap_interfaces.h"
#include "support/wait_until.h"
#include "vpn/client/vpn_client_lab.h"
#include "vpn/group/members_mgr.h"
#include "vpn/router/client_router_handler.h"
#include "vpn/rpc/vpn_client_rpc_service.h"

namespace {

using namespace quorv::test;

constexpr int kMembers = 250;
const int kCalls = FullOrShort(100, 10);
constexpr unsigned kGroup = 1;

// Answers "GetGrpMbrs" with the body it was given.
class PrebuiltMembers : public rpc::services::iservice {
 public:
  explicit PrebuiltMembers(Json::Value info) : m_info(std::move(info)) {}
  unsigned addListener(rpc::idispatch*) override { return 0; }
  void removeListener(rpc::idispatch*, unsigned) override {}
  const char* name() override { return "PrebuiltMembers"; }
  const rpc::services::function_entry* methods() override {
    static const rpc::services::function_entry kTable[] = {{4, "GetGrpMbrs", &Answer}, {0, "", nullptr}};
    return kTable;
  }
  void process(rpc::protocol::request& call, rpc::protocol::response& answer,
               CRefObj<rpc::services::session> session) override {
    answer.put_result_code(0);
    Answer(*this, call, answer, session);
  }
  void install() override {}
  void uninstall() override {}

 private:
  static void Answer(rpc::services::iservice& service, rpc::protocol::request&, rpc::protocol::response& answer,
                     CRefObj<rpc::services::session>) {
    answer["return"] = true;
    answer["info"] = static_cast<PrebuiltMembers&>(service).m_info;
  }
  Json::Value m_info;
};

// The member list of the group as the router sends it: one line.
std::string MemberList() {
  std::string xml = "<members reset=\"1\">";
  for (int i = 0; i < kMembers; ++i) {
    const int id = 100 + i;
    char item[320];
    std::snprintf(item, sizeof item,
                  "<member id=\"%d\"><status>%d</status><macaddr>02-00-%02x-%02x-00-00</macaddr>"
                  "<ip>172.0.%d.%d</ip><name>member%d</name><type>1</type></member>",
                  id, i % 3 ? 1 : 0, id & 255, id >> 8, 1 + id / 250, 1 + id % 250, id);
    xml += item;
  }
  return xml + "</members>";
}

// Back-to-back "GetGrpMbrs" calls of one service on one request connection.
class Caller {
 public:
  Caller(unsigned short port, std::string service) : m_service(std::move(service)) {
    m_client.connect("127.0.0.1", port, 5000, "default");
    m_parameters["group_id"] = kGroup;
  }
  ~Caller() { m_client.stop(); }
  // Seconds for kCalls calls; 0 when one failed or answered other than 250 members.
  double Batch() {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      rpc::protocol::response response;
      m_client.call(m_service, "GetGrpMbrs", m_parameters, response, 30000);
      if (response["info"].size() != static_cast<unsigned>(kMembers)) return 0;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  rpc::rpcclient_default m_client;
  std::string m_service;
  Json::Value m_parameters{Json::objectValue};
};

// Ours over the trivial service's rate. Everything it sets up is gone when
// it returns (their last lines printed), so that the RATIO line comes last.
double MembersRatio() {
  VpnClientLab lab;
  if (!lab.Start()) {
    throw CouldNotMeasure("the stand-ins did not start");
  }
  lab.Script(LabIdentity(lab.router->port()), LabGroupList({static_cast<int>(kGroup)}));
  VPNClientRpcService ours;
  ours.SetSettings(lab.Settings());
  rpc::server_default server;
  server.add_service(&ours);
  ours.install();
  if (!ours.Logon(kLabRemote, "c", "a", lab.web->server()) ||
      !wait_until([&] { return static_cast<bool>(ours.FindGroup(kGroup)); }, 30000) ||
      !lab.RouterSays("LOGIN ", "result=0")) {
    throw CouldNotMeasure("the client did not join the group");
  }
  lab.router->Command("members 1 " + MemberList());
  std::vector<VPNGroupMember> members;
  if (!wait_until(
          [&] {
            CRefObj<CClientRouterHandler> handler = ours.FindGroup(kGroup);
            members.clear();
            if (handler) handler->Members()->GetMbrs(members);
            return members.size() == static_cast<size_t>(kMembers);
          },
          30000)) {
    throw CouldNotMeasure("the member list did not arrive");
  }
  Json::Value info(Json::arrayValue);
  for (const VPNGroupMember& m : members) {
    Json::Value item(Json::objectValue);
    item["type"] = m.type;
    item["name"] = m.name;
    item["ip_address"] = m.ip;
    item["is_online"] = m.isonline;
    info.append(item);
  }
  PrebuiltMembers trivial(info);
  server.add_service(&trivial);
  if (!server.start(kVpnRpcAddress, kVpnRpcCallPort, kVpnRpcEventPort)) {
    throw CouldNotMeasure("the RPC server did not start");
  }
  // Batches alternate, so that both sides meet the same machine; the best of each counts.
  Caller trivial_caller(kVpnRpcCallPort, "PrebuiltMembers");
  Caller ours_caller(kVpnRpcCallPort, "VPNClientRpcService");
  double trivial_best = 0, ours_best = 0;
  bool failed = false;
  for (int round = 0; round < 5 && !failed; ++round) {
    const double t = trivial_caller.Batch();
    const double o = ours_caller.Batch();
    failed = t <= 0 || o <= 0;
    if (!failed && (trivial_best == 0 || t < trivial_best)) trivial_best = t;
    if (!failed && (ours_best == 0 || o < ours_best)) ours_best = o;
  }
  const double trivial_rate = failed ? 0 : kCalls / trivial_best;
  const double ours_rate = failed ? 0 : kCalls / ours_best;
  std::printf("trivial service, prebuilt body of %d members: %.1f calls/s\n", kMembers, trivial_rate);
  std::printf("VPNClientRpcService GetGrpMbrs of %d members: %.1f calls/s\n", kMembers, ours_rate);
  std::fflush(stdout);
  ours.Stop();
  if (failed) throw CouldNotMeasure("a call failed or answered other than " + std::to_string(kMembers) + " members");
  return ours_rate / trivial_rate;
}

void Run() {
  const double ratio = MembersRatio();
  std::fflush(stdout);
  PrintRatio("vpn_rpc_members", ratio);
}

}  // namespace

int main() {
  if (!can_use_tap_cards()) {
    return RunBenchmark([] { throw CouldNotMeasure("needs root, network namespaces and tap cards"); });
  }
  // In a namespace of its own: the service's fixed ports and the tap card
  // stay there. The process there measures and ends with the status.
  const int status = run_in_net_namespace([] { ::_exit(RunBenchmark(Run)); });
  if (status != 0 && status != kCouldNotMeasure) {
    std::fprintf(stderr, "%s: could not measure: its namespace's process ended with %d\n",
                 program_invocation_short_name, status);
  }
  return status == 0 ? 0 : kCouldNotMeasure;
}
