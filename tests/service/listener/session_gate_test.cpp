// The road of a controlling peer that logs in over HTTP first: the browser's
// steps on the host's login pages (tests/peers/controller_peer.py, Python's
// http.client) hand out a CID, and a "file" plugin logon with that session is
// accepted and runs the file parser under the host event listener. Ids the
// host never registered are refused, and so are challenge ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/reactor/reactor.h"
#include "remote/endpoint/controller_sessions.h"
#include "remote/endpoint/remt_ctrl_client.h"
#include "service/listener/mac_client_event_listener.h"
#include "session/logon/connect_manager.h"
#include "support/controlled_peer.h"
#include "support/decider_acceptor.h"
#include "support/listener_plugin_manager.h"
#include "support/logon_server_peer.h"
#include "support/tcp_client.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using quorv::test::ControlledPeer;

const char kPassword[] = "pw-8830";
const char kPluginHead[] = "POST /p ZKREMT_HTTPS/1.0\r\nHost: h\r\n\r\n";

class SessionGate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(quorv::test::write_file(dir.file("quorvad.conf"), std::string("[base]\npassword=") + kPassword + "\n"));
    listener = new CMacClientEventListener("", dir.file("quorvad.conf").c_str());
    listener->SetSessions(endpoint.Sessions());
    listener->SetReactor(&reactor);
    endpoint.SetPluginManager(CRefObj<IPluginManagerRaw>(new quorv::test::ListenerPluginManager(listener.get())));
    endpoint.SetAcceptDeadline(&reactor, 20000);
    ASSERT_TRUE(reactor.Run(1));
    ASSERT_TRUE(acceptor.StartListen("127.0.0.1", 0, &reactor));
    address = acceptor.GetAddress();
    peer = std::make_unique<ControlledPeer>("controller_peer.py", std::vector<std::string>{"--control"});
    ASSERT_TRUE(peer->ok());
  }
  void TearDown() override {
    if (peer) peer->Control("quit");
    listener->DisconnectAllPlugin();
    quorv::test::wait_until([&] { return listener->PluginList().empty(); }, 10000);
    acceptor.Stop();
    reactor.Stop();
  }
  // A browser's step on the login pages ("fast", "form" or "haras");
  // answers the peer's line.
  std::string Http(const std::string& step) {
    const std::string password = std::string(kPassword);
    const std::string request =
        step == "fast"   ? "GET /cgi-bin/rpc?action=fast-login&fastcode=1&use_custom_password=1&verify_string=" + password
        : step == "form" ? "POST /cgi-bin/login.cgi act=login&password=" + password
                         : "GET /cgi-bin/rpc?action=verify-haras";
    const size_t space = request.find(' ');
    const std::string line = peer->Control("http " + address + " " + request.substr(0, space) + " " +
                                           request.substr(space + 1));
    EXPECT_EQ(0u, line.find("OK status=200 ")) << line;
    return line;
  }
  // A "file" plugin logon on a new connection NAME; answers the result code.
  std::string FileLogon(const std::string& name, const std::string& session) {
    EXPECT_EQ(0u, peer->Control("connect " + name + " " + address).find("OK"));
    EXPECT_EQ("OK", peer->Control("raw " + name + " " + quorv::test::ToHex(kPluginHead)));
    EXPECT_EQ("OK", peer->Control("logon " + name + " tag=file host=ZKSRC://abc/file session=" + session));
    return ControlledPeer::Field(peer->Expect("RESULT", {{"conn", name}}), "code");
  }

  quorv::test::TempDir dir;
  CRefObj<CMacClientEventListener> listener;
  CConnectManager connect_manager;
  CReactor reactor;
  CRemtCtrlClient endpoint{&connect_manager};
  quorv::test::DeciderAcceptor acceptor{&endpoint};
  std::string address;
  std::unique_ptr<ControlledPeer> peer;
};

TEST_F(SessionGate, AnHttpLoginOpensTheFilePluginAndNothingElseDoes) {
  const std::string fast = Http("fast");
  const std::string cid = ControlledPeer::Field(fast, "cookie");
  ASSERT_EQ(32u, cid.size());
  EXPECT_EQ(cid, ControlledPeer::Field(fast, "id"));
  ASSERT_EQ("1", FileLogon("fast", cid));
  ASSERT_TRUE(quorv::test::wait_until([&] { return listener->PluginList().size() == 1; }, 10000));
  EXPECT_EQ("file", listener->PluginList()[0].first);
  EXPECT_EQ(1u, listener->getControlList().size());

  const std::string challenge = ControlledPeer::Field(Http("haras"), "id");
  ASSERT_EQ(32u, challenge.size());
  const struct {
    const char* name;
    std::string session;
  } refused[] = {
      {"none", ""},
      {"invented", "0123456789abcdef0123456789abcdef"},
      {"challenge", challenge},
      {"fixed", "BOGUS_SESSIONVALX"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ("2", FileLogon(row.name, row.session));
    EXPECT_FALSE(peer->Expect("CLOSED", {{"conn", row.name}}).empty());
  }
  EXPECT_EQ("file", listener->PluginList().at(0).first) << "the refused logons touched no plugin";

  // The form login's id works as well; its file plugin ends the first one.
  const std::string form_line = Http("form");
  const std::string form = ControlledPeer::Field(form_line, "cookie");
  ASSERT_EQ(32u, form.size());
  EXPECT_NE(cid, form);
  EXPECT_EQ("-", ControlledPeer::Field(form_line, "id"));
  EXPECT_EQ("1", FileLogon("form", form));
  const bool first_closed = !peer->First("CLOSED", {{"conn", "fast"}}).empty() ||
                            !peer->Expect("CLOSED", {{"conn", "fast"}}).empty();
  EXPECT_TRUE(first_closed);
  ASSERT_TRUE(quorv::test::wait_until([&] { return listener->PluginList().size() == 1; }, 10000));
}

// Guesses at the access password spread over many addresses: the host's
// login form compares a few failed ones a second over all of them (the
// sessions' clock is the test's, so turns come only as it moves); the others
// wait or are refused, and the owner's login from an address without
// failures waits at most the queue's turns and gets its session.
TEST_F(SessionGate, GuessesFromManyAddressesTakeTurnsAndTheOwnerGetsIn) {
  // The clock lives as long as the sessions, which the reactor thread may ask after the test body.
  auto now = std::make_shared<std::atomic<uint64_t>>(1000000);
  auto sessions = std::make_shared<CControllerSessions>(CControllerSessions::Settings(), [now] { return now->load(); });
  endpoint.SetSessions(sessions);
  listener->SetSessions(sessions);
  const unsigned short port = acceptor.Port();
  auto login = [&](const char* source, const std::string& password) {
    auto client = std::make_unique<quorv::test::TcpClient>(port, source);
    const std::string body = "act=login&password=" + password;
    EXPECT_TRUE(client->Send("POST /cgi-bin/login.cgi HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body));
    return client;
  };
  std::vector<std::string> sources;
  for (int i = 1; i <= 20; ++i) sources.push_back("127.0.1." + std::to_string(i));

  // Each address guesses once, a turn apart: answered at once.
  for (const std::string& source : sources) {
    EXPECT_NE(std::string::npos, login(source.c_str(), "guess")->ReceiveUntil("Logon failure").find("Logon failure"));
    *now += 200;
  }
  *now += 1000;

  // All at once: five are compared and ten wait for their turn.
  std::vector<std::unique_ptr<quorv::test::TcpClient>> burst;
  for (const std::string& source : sources) burst.push_back(login(source.c_str(), "guess"));
  ASSERT_TRUE(quorv::test::wait_until([&] { return sessions->WaitingChecks() == 10; }));

  // The owner takes a waiting place and is let in within ten turns.
  auto owner = login("127.0.0.1", kPassword);
  size_t turns = 0;
  std::string answer;
  while (answer.empty() && turns < 12) {
    ++turns;
    *now += 200;
    ASSERT_TRUE(quorv::test::wait_until([&] { return sessions->WaitingChecks() <= 10 - std::min<size_t>(turns, 10); }));
    if (sessions->WaitingChecks() == 0) answer = owner->ReceiveUntil("Logon ok");
  }
  EXPECT_LE(turns, 10u);
  EXPECT_NE(std::string::npos, answer.find("Logon ok")) << answer;
  EXPECT_NE(std::string::npos, answer.find("CID=")) << answer;
}

}  // namespace
