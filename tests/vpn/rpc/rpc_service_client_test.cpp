// The VPN RPC service and its caller over real loopback sockets: the actions
// and events as the Python wire client sees them, and VPNClientImpl_RPC's
// caches, listener calls and loss of the event channel against the service.
#include "vpn/rpc/vpn_client_rpc.h"
#include "vpn/rpc/vpn_client_rpc_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/rpc/rpc_server_default.h"
#include "protocol/rpc/rpcclient_default.h"
#include "support/child_process.h"
#include "support/ports.h"
#include "support/programs.h"
#include "support/wait_until.h"
#include "vpn/rpc/rpc_wire.h"

using namespace quorv::test;

namespace {

// The logon half of the client, scripted.
class FakeLogon : public IVpnLogonOps {
 public:
  // Logout and a Login with a text port both end here: the first test expects "Stop" for each,
  // plus one before the good Login's "Run", giving three in all.
  void Stop() override { record("Stop"); }
  // Always succeeds, so a good Login goes on to Logon and its call is recorded next.
  bool Run() override {
    record("Run");
    return true;
  }
  bool Logon(const std::string& host_id, const std::string& code, const std::string& auth,
             const std::string& dvapi) override {
    // The brackets keep an empty web-API host visible in the record, e.g. "Logon h7 code auth []",
    // so a test can tell it from a missing argument.
    record("Logon " + host_id + " " + code + " " + auth + " [" + dvapi + "]");
    return true;
  }
  // Returns a copy taken under the lock, so SetGroups on the test thread never changes a list the
  // service is still reading. It is empty until SetGroups, which is why GetGrps before any logon
  // answers "info": [].
  std::vector<VpnGroupItem> GroupList() override {
    std::lock_guard<std::mutex> lock(m_lock);
    return groups;
  }
  // A copy for comparing; tests read back() to see the latest call.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_calls;
  }
  void SetGroups(std::vector<VpnGroupItem> g) {
    std::lock_guard<std::mutex> lock(m_lock);
    groups = std::move(g);
  }

 private:
  void record(const std::string& call) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_calls.push_back(call);
  }
  // Guards both m_calls and groups, since the service calls in from server threads while the test
  // thread reads and sets them.
  std::mutex m_lock;
  std::vector<std::string> m_calls;
  std::vector<VpnGroupItem> groups;
};

// Turns each listener callback into one text line, kept in arrival order, so tests check calls by
// exact string and by order.
class RecordingListener : public IVPNClientListener {
 public:
  void OnVPNClientError(const std::string& status) override { add("error " + status); }
  // The address is written as the raw in_addr value in decimal, matching
  // std::to_string(session.ip) on the test side.
  void OnVPNClientLogin(const VpnClientSession& session) override { add("login " + std::to_string(session.ip)); }
  void OnVPNClientLoginError(const std::string& cause) override { add("login error " + cause); }
  void OnVPNClientLogout() override { add("logout"); }
  // Produces e.g. "groups 1:one 2:two"; an empty list gives just "groups".
  void OnVPNClientGrpInfoUpdate(const std::vector<VpnGroupItem>& groups, const std::string& json) override {
    std::string text = "groups";
    for (const VpnGroupItem& g : groups) text += " " + std::to_string(g.id) + ":" + g.name;
    add(text);
    // While block_groups is set, the thread delivering the event stays here after raising
    // in_groups. This keeps an event in progress for as long as the destructor test needs.
    if (block_groups.load()) {
      in_groups.store(true);
      while (block_groups.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void OnVPNClientGrpMbrInfoUpdate(const VpnGroupItem& group, const std::vector<VPNGroupMember>& members,
                                   const std::string& json) override {
    // Only the group id and member count are kept, e.g. "members 1 2".
    add("members " + std::to_string(group.id) + " " + std::to_string(members.size()));
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_seen;
  }
  // Matches whole lines only, on a copy from Seen, so the lock is not held while comparing.
  bool Has(const std::string& text) {
    for (const std::string& s : Seen()) {
      if (s == text) return true;
    }
    return false;
  }

  std::atomic<bool> block_groups{false};
  std::atomic<bool> in_groups{false};

 private:
  void add(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_seen.push_back(text);
  }
  std::mutex m_lock;
  std::vector<std::string> m_seen;
};

// Each test gets a new server with its own pair of free ports. The FakeLogon and the service are
// fixture members shared by every server the test starts.
class VpnRpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    request_port_ = static_cast<unsigned short>(quorv::test::free_tcp_port());
    // Draws again until the two differ, so the request and event listeners never ask for the same
    // port.
    do {
      event_port_ = static_cast<unsigned short>(quorv::test::free_tcp_port());
    } while (event_port_ == request_port_);
    StartServer();
  }
  // Ends the server before the fixture's members go, so no server thread reaches the service or
  // logon_ after them.
  void TearDown() override { server_.reset(); }

  // The process has one event channel: a client test starts only once the
  // channel has seen the end of the previous test's server.
  static void WaitForTheEventChannelToBeFree() {
    // queue_client_ is static and shared by the whole process. A client test that starts while it
    // is still connected to the previous server would share that connection.
    ASSERT_TRUE(wait_until([] { return !rpc::rpcclient_default::queue_client_.connected(); }, 30000));
  }

  // Also called mid-test after server_.reset(), to bring back a server on the same two ports with
  // the same service.
  void StartServer() {
    server_ = std::make_unique<rpc::server_default>();
    ASSERT_EQ(0, server_->add_service(&service_));
    service_.install();
    ASSERT_TRUE(server_->start(kVpnRpcAddress, request_port_, event_port_));
  }

  FakeLogon logon_;
  VPNClientRpcService service_{&logon_};  // outlives the server
  std::unique_ptr<rpc::server_default> server_;
  unsigned short request_port_ = 0;
  unsigned short event_port_ = 0;
};

// Leaves the four string fields empty; only id, type and name reach the wire in these tests.
VpnGroupItem Group(int id, int type, const std::string& name) { return VpnGroupItem(id, type, name, "", "", "", ""); }

TEST_F(VpnRpcTest, ActionsAnswerThePythonClientWithTheWireBodies) {
  struct Case {
    const char* what;
    Json::Value request;
    const char* reply;
  };
  // The "&" in the code checks that the code reaches Logon whole, not cut or escaped.
  Json::Value login = parse(R"({"smc_address": "a", "smc_port": 1, "host_id": "h1", "code": "c&d", "auth": "x"})");
  // A port given as text makes Login answer false after stopping the client; Logon is never
  // called.
  Json::Value bad_port = parse(R"({"smc_address": "a", "smc_port": "text", "host_id": "h2"})");
  std::vector<Case> cases = {
      {"GetGrps before any logon", action_body(3, Json::Value()), R"({"result_code": 0, "return": true, "info": []})"},
      {"Login", action_body(1, login), R"({"result_code": 0, "return": true})"},
      {"Login with a text port", action_body(1, bad_port), R"({"result_code": 0, "return": false})"},
      {"GetGrpMbrs of an unknown group", action_body(4, parse(R"({"group_id": 9})")),
       R"({"result_code": 0, "return": false})"},
      {"Logout", action_body(2, Json::Value()), R"({"result_code": 0, "return": true})"},
      {"unknown action", action_body(9, Json::Value()), R"({"result_code": 0})"},
  };
  // The probe sends one envelope per case in order, and the replies are matched to the cases by
  // index.
  std::vector<std::string> args{"http", std::to_string(request_port_)};
  for (const Case& c : cases) args.push_back(envelope(0, 0, c.request));
  ChildProcess probe(probe_argv(args));
  std::vector<Json::Value> replies = reply_bodies(probe.read_all(60000));
  ASSERT_EQ(cases.size(), replies.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(parse(cases[i].reply), replies[i]) << cases[i].what;

  // The text port stops the client and logs nothing on; the good Login
  // restarts it and hands the code whole, with the built-in web-API host.
  std::vector<std::string> expected{"Stop", "Run", "Logon h1 c&d x []", "Stop", "Stop"};
  EXPECT_EQ(expected, logon_.Calls());

  // Set after the first probe, so only the second GetGrps sees groups. Each is answered with just
  // id, type and name.
  logon_.SetGroups({Group(1, 0, "one"), Group(2, 2, "two")});
  ChildProcess again(probe_argv({"http", std::to_string(request_port_), envelope(0, 0, action_body(3, Json::Value()))}));
  replies = reply_bodies(again.read_all(60000));
  ASSERT_EQ(1u, replies.size());
  EXPECT_EQ(parse(R"({"result_code": 0, "return": true,
                      "info": [{"id": 1, "type": 0, "name": "one"}, {"id": 2, "type": 2, "name": "two"}]})"),
            replies[0]);
}

TEST_F(VpnRpcTest, HooksReachThePythonEventConnectionAsEvents) {
  // One event per hook call below; the probe is told to expect exactly this many.
  const int kEvents = 6;
  ChildProcess probe(probe_argv({"events", std::to_string(request_port_), std::to_string(event_port_),
                                 std::to_string(kEvents)}));
  // Hooks fire only after READY, so the probe's event subscription exists before the first push.
  probe.wait_for("READY", 60000);

  VpnClientSession session;
  session.ip = inet_addr("10.1.2.3");
  service_.OnVPNLogin(session);
  service_.OnVPNLoginError("get vpn info error");
  service_.OnGroupInfoUpdate({Group(5, 0, "five"), Group(6, 2, "six")});
  // An empty list is pushed as 101 with a null body, not an empty array.
  service_.OnGroupInfoUpdate({});
  // Leaving and disconnecting with no handler both push 103 with a null body.
  service_.OnLeaveGroup(nullptr);
  service_.OnDisconnectGroup(nullptr);

  struct Expected {
    int id;
    const char* body;
  };
  const Expected expected[kEvents] = {
      {1, R"({"ip": 50462986})"},  // 10 + 1*256 + 2*65536 + 3*16777216
      {2, R"({"cause": "get vpn info error"})"},
      {101, R"({"grps": [{"id": 5, "type": 0, "name": "five"}, {"id": 6, "type": 2, "name": "six"}]})"},
      {101, "null"},
      {103, "null"},
      {103, "null"},
  };
  for (const Expected& e : expected) {
    std::string text = probe.wait_for("EVENT ", 30000);
    ASSERT_FALSE(text.empty()) << "event " << e.id;
    // The EVENT line carries a JSON string whose text is itself the event, so it is parsed twice.
    Json::Value pushed = parse(parse(text).asString());
    EXPECT_EQ(e.id, pushed["id"].asInt());
    EXPECT_EQ(parse(e.body), pushed["parameters"]) << e.id;
  }
  // Waits for the probe to drop its subscription before the fixture ends the server.
  probe.wait_for("REMOVED ", 30000);
}

TEST_F(VpnRpcTest, LoginWithATextPortPushesTheLoginError) {
  ChildProcess probe(probe_argv({"events", std::to_string(request_port_), std::to_string(event_port_), "1"}));
  probe.wait_for("READY", 60000);
  ChildProcess call(probe_argv({"http", std::to_string(request_port_),
                                envelope(0, 0, action_body(1, parse(R"({"smc_port": "text"})")))}));
  // Waits until the call has finished, so the login error has been pushed before the event is
  // awaited.
  call.read_all(60000);
  std::string text = probe.wait_for("EVENT ", 30000);
  ASSERT_FALSE(text.empty());
  Json::Value pushed = parse(parse(text).asString());
  EXPECT_EQ(2, pushed["id"].asInt());
  EXPECT_FALSE(pushed["parameters"]["cause"].asString().empty());
}

TEST_F(VpnRpcTest, ClientCachesFollowTheEventsAndEmptyWhenTheServiceGoes) {
  WaitForTheEventChannelToBeFree();
  RecordingListener listener;
  size_t listeners = 0;
  {
    VPNClientImpl_RPC client(kVpnRpcAddress, request_port_, event_port_);
    client.SetLoginDelayMs(0);
    EXPECT_TRUE(client.Init(&listener));
    // Not valid until a call has connected the event channel; Login below does that.
    EXPECT_FALSE(client.IsValid());
    client.Login("smc", 443, "h7", "code", "auth");
    EXPECT_TRUE(client.IsValid());
    EXPECT_EQ("Logon h7 code auth []", logon_.Calls().back());
    // The client's subscription reaches the service asynchronously, so hooks fire only after it is
    // counted.
    ASSERT_TRUE(wait_until([&] { return service_.listener_count() == 1; }));

    VpnClientSession session;
    session.ip = inet_addr("10.1.2.3");
    service_.OnVPNLogin(session);
    service_.OnGroupInfoUpdate({Group(1, 0, "one"), Group(2, 2, "two")});
    ASSERT_TRUE(wait_until([&] { return listener.Has("groups 1:one 2:two"); }));
    EXPECT_TRUE(listener.Has("login " + std::to_string(session.ip)));

    std::vector<VpnGroupItem> groups;
    client.GetGroups(groups);
    ASSERT_EQ(2u, groups.size());
    EXPECT_EQ(2, groups[1].type);
    std::vector<VPNGroupMember> members;
    // A group named in the last list answers true with no members; an unnamed one answers false.
    EXPECT_TRUE(client.GetGrpMbrs(2, members));  // named, no members yet
    EXPECT_TRUE(members.empty());
    EXPECT_FALSE(client.GetGrpMbrs(3, members));

    // A member event for a group the list did not name is dropped; one for a
    // listed group replaces its members.
    service_.fire(kVpnEventMembers, parse(R"({"group_id": 3, "mbrs": [{"type": "1", "name": "x",
                                                 "ip_address": "10.0.0.9", "is_online": true}]})"));
    service_.fire(kVpnEventMembers, parse(R"({"group_id": 1, "mbrs": [
        {"type": "1", "name": "m1", "ip_address": "10.0.0.2", "is_online": true},
        {"type": "2", "name": "m2", "ip_address": "10.0.0.3", "is_online": false}]})"));
    ASSERT_TRUE(wait_until([&] { return listener.Has("members 1 2"); }));
    EXPECT_FALSE(listener.Has("members 3 1"));
    EXPECT_FALSE(client.GetGrpMbrs(3, members));
    ASSERT_TRUE(client.GetGrpMbrs(1, members));
    ASSERT_EQ(2u, members.size());
    EXPECT_EQ("m2", members[1].name);
    EXPECT_EQ("10.0.0.3", members[1].ip);
    EXPECT_TRUE(members[0].isonline);
    EXPECT_FALSE(members[1].isonline);

    // The service going away ends the channel: caches emptied, not valid.
    server_.reset();
    ASSERT_TRUE(wait_until([&] { return !client.IsValid(); }, 30000));
    // Either error text is accepted, depending on how the client sees the connection end.
    ASSERT_TRUE(wait_until([&] { return listener.Has("error exceptstop") || listener.Has("error servicestop"); }));
    client.GetGroups(groups);
    EXPECT_TRUE(groups.empty());
    EXPECT_FALSE(client.GetGrpMbrs(1, members));

    // The next call connects the event channel again.
    StartServer();
    // Logout is the next call, so it reconnects the channel and reaches the new server's FakeLogon
    // as "Stop".
    client.Logout();
    EXPECT_TRUE(client.IsValid());
    EXPECT_EQ("Stop", logon_.Calls().back());
    service_.OnVPNLoginError("again");
    ASSERT_TRUE(wait_until([&] { return listener.Has("login error again"); }, 30000));
    // The count includes the entry left from the first server, so the check after the scope
    // compares against this number minus one.
    listeners = service_.listener_count();  // the first server's entry stays with the service
  }
  // The destructor logged out and removed its new subscription.
  EXPECT_TRUE(wait_until([&] { return service_.listener_count() == listeners - 1; }));
}

TEST_F(VpnRpcTest, DestructorWaitsForAnEventInProgress) {
  WaitForTheEventChannelToBeFree();
  RecordingListener listener;
  auto client = std::make_unique<VPNClientImpl_RPC>(kVpnRpcAddress, request_port_, event_port_);
  client->Init(&listener);
  // Any call sets up the event channel; Logout is used because it records only "Stop".
  client->Logout();  // sets up the event channel
  ASSERT_TRUE(client->IsValid());
  listener.block_groups.store(true);
  service_.OnGroupInfoUpdate({Group(1, 0, "one")});
  // From here the delivering thread is held inside OnVPNClientGrpInfoUpdate.
  ASSERT_TRUE(wait_until([&] { return listener.in_groups.load(); }, 30000));

  std::atomic<bool> destroyed{false};
  // The destructor runs on its own thread because it is expected to block until the listener
  // returns.
  std::thread destroyer([&] {
    client.reset();
    destroyed.store(true);
  });
  // Still inside the listener: the destructor must not have returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(destroyed.load());
  // Letting the listener return must let the destructor finish, so join returns.
  listener.block_groups.store(false);
  destroyer.join();
  EXPECT_TRUE(destroyed.load());
}

// Against the Python stand-in of the server, which pushes scripted events.
TEST(VpnRpcClientPeerTest, ScriptedEventsFillTheCachesAndTheLostPeerEmptiesThem) {
  // The same check as WaitForTheEventChannelToBeFree, repeated because this test has no fixture.
  ASSERT_TRUE(wait_until([] { return !rpc::rpcclient_default::queue_client_.connected(); }, 30000));
  ChildProcess peer(quorv::test::python_peer("rpc_server_peer.py"));
  // The peer prints the request port, then the event port.
  std::istringstream ports(peer.wait_for("PORTS ", 60000));
  int request = 0, event = 0;
  ports >> request >> event;
  ASSERT_GT(event, 0);

  RecordingListener listener;
  VPNClientImpl_RPC client("127.0.0.1", static_cast<unsigned short>(request), static_cast<unsigned short>(event));
  client.Init(&listener);
  // Asks the peer, over the request port, to push event id with this body back on the event
  // channel.
  auto push = [&](int id, const std::string& body) {
    Json::Value parameters(Json::objectValue);
    parameters["mode"] = "event";
    parameters["id"] = id;
    parameters["body"] = parse(body);
    rpc::protocol::response response;
    client._callRpc("Push", parameters, response);
  };
  push(101, R"({"grps": [{"id": 4, "type": 0, "name": "four"}, {"id": 5, "type": 2, "name": "five"}]})");
  ASSERT_TRUE(wait_until([&] { return listener.Has("groups 4:four 5:five"); }, 30000));
  // Group 6 was not in the list, so this member event is dropped without a listener call.
  push(102, R"({"group_id": 6, "mbrs": [{"type": "1", "name": "x", "ip_address": "10.0.0.9", "is_online": true}]})");
  // 103 reaches the client but, as the check below shows, calls no listener method.
  push(103, "null");
  push(102, R"({"group_id": 5, "mbrs": [{"type": "1", "name": "y", "ip_address": "10.0.0.8", "is_online": true}]})");
  ASSERT_TRUE(wait_until([&] { return listener.Has("members 5 1"); }, 30000));
  std::vector<std::string> expected{"groups 4:four 5:five", "members 5 1"};
  // Only the two accepted events appear, in the order they were pushed.
  EXPECT_EQ(expected, listener.Seen());  // the unnamed group and 103 called nothing
  std::vector<VPNGroupMember> members;
  ASSERT_TRUE(client.GetGrpMbrs(5, members));
  EXPECT_EQ("y", members.at(0).name);
  EXPECT_TRUE(client.GetGrpMbrs(4, members));
  EXPECT_TRUE(members.empty());

  // Losing the peer itself gives "error exceptstop" and empties both caches.
  peer.stop();
  ASSERT_TRUE(wait_until([&] { return listener.Has("error exceptstop"); }, 30000));
  EXPECT_FALSE(client.IsValid());
  std::vector<VpnGroupItem> groups;
  client.GetGroups(groups);
  EXPECT_TRUE(groups.empty());
  EXPECT_FALSE(client.GetGrpMbrs(5, members));
}

TEST(VpnRpcServiceTest, LoginEventNumberKeepsTheAddressBytesLeastSignificantFirst) {
  EXPECT_EQ(0x0302010Au, VPNClientRpcService::IpEventNumber(inet_addr("10.1.2.3")));
  EXPECT_EQ(0xFFFFFFFFu, VPNClientRpcService::IpEventNumber(inet_addr("255.255.255.255")));
}

}  // namespace
