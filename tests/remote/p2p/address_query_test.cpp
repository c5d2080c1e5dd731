// A controller's address query answered through a P2P server logon over
// reliable UDP, TCP or TLS, end to end: the query arrives over a real connection at the
// classification, the endpoint logs on to the P2P server stand-in
// (tests/peers/p2p_server.py) and the query gets one answer: 200
// with the access-address text, or 400. A UDP logon that ends unanswered
// falls back to TCP. The query stays open while its logon lasts; logons that cannot start, and queries past the cap,
// get 400 at once.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/proxy/proxy_info.h"
#include "core/reactor/reactor.h"
#include "core/tls/tls_trust.h"
#include "remote/endpoint/controller_sessions.h"
#include "remote/endpoint/p2p_logon_listener.h"
#include "remote/endpoint/remt_ctrl_client.h"
#include "remote/udp/punch_target.h"
#include "remote/udp/udp_lib_wrapper.h"
#include "session/config/config_manager_raw.h"
#include "session/logon/connect_manager.h"
#include "support/child_process.h"
#include "support/controlled_peer.h"
#include "support/decider_acceptor.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/p2p_server_tcp.h"
#include "support/tcp_client.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "support/wait_until.h"

namespace {

using quorv::test::ChildProcess;
using quorv::test::P2PServerTcp;
using quorv::test::TcpClient;
using quorv::test::wait_until;

constexpr char kMulti[] = "MultiChannel=1;UsingMultiChannel://;";
constexpr char kRefusal[] =
    "HTTP/1.1 400 Bad Request\r\nCache-Control: no-cache\r\nPragma: no-cache\r\nContent-Length: 0\r\n\r\n";

std::string Ok(const std::string& text) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\nContent-Type: text/html;\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n\r\n" + text;
}

class AddressQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(quorv::test::make_test_certs(dir_.path(), &certs_));
    SetExtraCaFile(certs_.ca_cert);
    // A fixture with fake time has the clock before any thread reads it.
    if (fake_time_) clock_ = std::make_unique<quorv::test::FakeClock>();
    ASSERT_TRUE(reactor_.Run(1));
    endpoint_.SetReactor(&reactor_);
    endpoint_.SetAcceptDeadline(&reactor_, 20000);
    endpoint_.SetTcpListener(&acceptor_);
    ASSERT_TRUE(acceptor_.StartListen("127.0.0.1", 0, &reactor_));
    Config("");
    manager_.set_p2p_sid("sid-9");
  }
  void TearDown() override {
    acceptor_.Stop();
    reactor_.Stop();
    StopOtherThreads();
    clock_.reset();
    SetExtraCaFile("");
  }

  // [base] lines of the configuration the connection manager reads.
  void Config(const std::string& base_lines) {
    std::ofstream(dir_.file("quorvad.conf")) << "[base]\n" << base_lines;
    store_ = ConfigManagerRaw2::create(dir_.file("quorvad.conf"));
    manager_.SetConfigStore(store_.get());
  }

  // Starts the stand-in's TCP side; answers its address, empty on failure.
  std::string StartServer(bool tls, const std::string& reply, int index = 81) {
    server_ = std::make_unique<P2PServerTcp>(tls, certs_, reply, index);
    return server_->address();
  }

  // The whole answer curl gets to a query of `mode`, head included.
  std::string Curl(int mode) {
    ChildProcess curl({"curl", "-s", "-i", "--max-time", "20", "--request-target",
                       "query_remote_address?p2pmode=" + std::to_string(mode),
                       "http://127.0.0.1:" + std::to_string(acceptor_.Port()) + "/"});
    return curl.read_all(25000);
  }

  // A raw query (from `source`, a loopback address, when given); the client
  // is left open for the test to watch.
  std::unique_ptr<TcpClient> Query(int mode, const char* source = nullptr) {
    auto client = std::make_unique<TcpClient>(acceptor_.Port(), source);
    client->Send("GET query_remote_address?p2pmode=" + std::to_string(mode) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    return client;
  }

  quorv::test::TempDir dir_;
  quorv::test::TestCerts certs_;
  CRefObj<ConfigManagerRaw2> store_;
  CConnectManager manager_;
  // Stops the threads a derived fixture added (before the clock goes).
  virtual void StopOtherThreads() {}

  bool fake_time_ = false;                         // set by a fixture's constructor
  std::unique_ptr<quorv::test::FakeClock> clock_;  // goes after every thread that reads it
  CReactor reactor_;                               // outlives the endpoint, whose logons it runs
  CRemtCtrlClient endpoint_{&manager_};
  quorv::test::DeciderAcceptor acceptor_{&endpoint_};
  std::unique_ptr<P2PServerTcp> server_;
};

TEST_F(AddressQueryTest, ATlsLogonAnswersWithTheHttpsAddress) {
  const std::string server = StartServer(true, "ok");
  ASSERT_FALSE(server.empty());
  const std::string port = server.substr(server.find(':') + 1);
  manager_.set_p2p_server_address("ZKSRC_HTTPS://" + server);
  // No "udp" entry: the UDP logon cannot start and TCP runs at once. Mode 0
  // asks for everything.
  quorv::test::LogCapture log;
  EXPECT_EQ(Ok("HttpsAddress=ZKSRC_HTTPS://127.0.0.1:" + port + "/81/;" + kMulti), Curl(0));
  EXPECT_EQ(1, log.Count("[RC] p2p server is empty"));
  EXPECT_EQ("POST remote ZKSRC_HTTPS/1.0", server_->child().wait_for("TCP-PREAMBLE "));
  EXPECT_EQ("Host: " + server, server_->child().wait_for("TCP-HOST "));
  EXPECT_EQ(1u, endpoint_.TcpP2PLogonCount()) << "the logon lasts after the answer";
}

TEST_F(AddressQueryTest, ModesAndSettingsPickTheServer) {
  const std::string server = StartServer(false, "ok", 5);
  ASSERT_FALSE(server.empty());
  const std::string http = "HttpsAddress=ZKSRC_HTTP://127.0.0.1:" + server.substr(server.find(':') + 1) + "/5/;";
  // p2p_type 2: only TCP, over the plain HTTP server for mode 3.
  Config("p2p_type=2\n");
  manager_.set_p2p_server_address("udp.invalid:1;ZKSRC_HTTP://" + server + ";ZKSRC_HTTPS://127.0.0.1:1");
  EXPECT_EQ(Ok(http + kMulti), Curl(3));
  EXPECT_EQ("POST remote ZKSRC_HTTP/1.0", server_->child().wait_for("TCP-PREAMBLE "));

  // p2p_test 1: the three servers come from the settings, not the list.
  Config("p2p_type=2\np2p_test=1\np2p_server_http=" + server + "\n");
  manager_.set_p2p_server_address("ZKSRC_HTTP://127.0.0.1:1");
  EXPECT_EQ(Ok(http + kMulti), Curl(2));
}

TEST_F(AddressQueryTest, EachLogonOutcomeGivesOneAnswer) {
  struct Row {
    const char* reply;
    int index;
    std::string answer;    // what the query gets while the logon runs
    bool closed_by_logon;  // the logon ends by itself
    std::string last;      // what comes when the server lets go
  };
  const Row rows[] = {
      {"ok", 0, Ok(""), false, ""},  // index 0: an empty 200
      {"7", 81, kRefusal, true, ""},
      {"short", 81, kRefusal, true, ""},  // no result: the TCP logon ended unanswered
      {"none", 81, "", false, kRefusal},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply);
    const std::string server = StartServer(false, row.reply, row.index);
    ASSERT_FALSE(server.empty());
    manager_.set_p2p_server_address("ZKSRC_HTTP://" + server);
    auto client = Query(2);
    ASSERT_FALSE(server_->child().wait_for("TCP-LOGIN ").empty());
    EXPECT_EQ(row.answer, client->Receive(row.answer.size()));
    if (!row.closed_by_logon) {
      EXPECT_FALSE(client->WaitClosed(300)) << "open while the logon lasts";
      EXPECT_EQ("OK", server_->Control("close"));
    }
    // The query closes once its only answer has gone out, and the endpoint
    // forgets the logon.
    EXPECT_EQ(row.last, client->Receive(4096));
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_TRUE(wait_until([this] { return endpoint_.TcpP2PLogonCount() == 0; }));
  }
}

TEST_F(AddressQueryTest, ASecondResultWritesNothing) {
  const std::string server = StartServer(false, "twice");
  ASSERT_FALSE(server.empty());
  manager_.set_p2p_server_address("ZKSRC_HTTP://" + server);
  auto client = Query(2);
  const std::string answer =
      Ok("HttpsAddress=ZKSRC_HTTP://127.0.0.1:" + server.substr(server.find(':') + 1) + "/81/;" + kMulti);
  EXPECT_EQ(answer, client->Receive(answer.size()));
  EXPECT_EQ("OK", server_->Control("close"));
  EXPECT_EQ("", client->Receive(4096));
  EXPECT_TRUE(client->WaitClosed());
}

// A UDP logon that ended unanswered hands the query to a TCP logon; when
// that one has answered before the UDP logon's receiver goes, the query
// still stays open as long as the TCP logon lasts.
TEST_F(AddressQueryTest, AQueryHandedToTheTcpFallbackOutlivesTheUdpReceiver) {
  const std::string server = StartServer(false, "ok");
  ASSERT_FALSE(server.empty());
  std::mutex lock;
  CRefObj<IBaseStream> query;
  endpoint_.access_address_hook = [&](unsigned int, const std::map<std::string, std::string>&, const std::string&,
                                      CRefObj<IBaseStream> stream) {
    std::lock_guard<std::mutex> hold(lock);
    query = stream;
    return true;
  };
  auto client = Query(3);
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard<std::mutex> hold(lock);
        return static_cast<bool>(query);
      },
      10000));
  CRefObj<CRemtCtrlClient::CP2PStreamListener> udp(new CRemtCtrlClient::CP2PStreamListener(
      &endpoint_, query, "127.0.0.1:1", server, "sid-9", 3, IP2PEventListener::kOverUdp));
  query = nullptr;
  EXPECT_TRUE(udp->OnP2PStreamDisconnect());
  const std::string answer =
      Ok("HttpsAddress=ZKSRC_HTTP://127.0.0.1:" + server.substr(server.find(':') + 1) + "/81/;" + kMulti);
  EXPECT_EQ(answer, client->Receive(answer.size()));
  udp = nullptr;
  EXPECT_FALSE(client->WaitClosed(300));
  EXPECT_EQ(1u, endpoint_.TcpP2PLogonCount());
  // The TCP logon's end closes the query.
  EXPECT_EQ("OK", server_->Control("close"));
  EXPECT_TRUE(client->WaitClosed());
}

TEST_F(AddressQueryTest, LogonsThatCannotStartAreRefusedAtOnce) {
  struct Row {
    const char* name;
    std::string list;
    std::string sid;
    std::string base;
  };
  const Row rows[] = {
      {"no server for the mode", "udp.invalid:1", "sid-9", "p2p_type=2\n"},
      {"no session id", "ZKSRC_HTTP://127.0.0.1:1", "", ""},
      {"a server text without a port", "ZKSRC_HTTP://127.0.0.1", "sid-9", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Config(row.base);
    manager_.set_p2p_server_address(row.list);
    manager_.set_p2p_sid(row.sid);
    auto client = Query(2);
    EXPECT_EQ(kRefusal, client->Receive(4096));
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_EQ(0u, endpoint_.TcpP2PLogonCount());
  }
  // None of them kept its network's place: the next query from that network
  // whose logon can start is answered.
  const std::string server = StartServer(false, "ok");
  ASSERT_FALSE(server.empty());
  Config("");
  manager_.set_p2p_server_address("ZKSRC_HTTP://" + server);
  manager_.set_p2p_sid("sid-9");
  EXPECT_EQ(Ok("HttpsAddress=ZKSRC_HTTP://127.0.0.1:" + server.substr(server.find(':') + 1) + "/81/;" + kMulti),
            Curl(2));
}

TEST_F(AddressQueryTest, QueriesPastTheCapAreRefused) {
  quorv::P2PLogonSettings settings;
  settings.max_logons = 2;
  endpoint_.SetP2PLogonSettings(settings);
  const std::string server = StartServer(false, "none");
  ASSERT_FALSE(server.empty());
  manager_.set_p2p_server_address("ZKSRC_HTTP://" + server);
  auto first = Query(2);
  auto second = Query(2);
  ASSERT_TRUE(wait_until([this] { return endpoint_.TcpP2PLogonCount() == 2; }));
  auto third = Query(2);
  EXPECT_EQ(kRefusal, third->Receive(4096));
  EXPECT_TRUE(third->WaitClosed());
  EXPECT_FALSE(first->WaitClosed(200));
}

TEST(AccessAddressText, IpAndDomainForms) {
  struct Row {
    int mode;
    int kind;
    const char* seen;  // the server as the connection saw it; null: none
    unsigned index;
    std::string text;
  };
  const std::string multi = kMulti;
  const Row rows[] = {
      {7, IP2PEventListener::kOverUdp, "192.0.2.7:700", 81,
       "UdpAddress=ZKSRC://192.0.2.7:700/81/;HttpsAddress=ZKSRC_HTTPS://192.0.2.7:443/81/;" + multi},
      {3, IP2PEventListener::kOverUdp, "192.0.2.7:700", 4,
       "UdpAddress=ZKSRC://192.0.2.7:700/4/;HttpsAddress=ZKSRC_HTTP://192.0.2.7:443/4/;" + multi},
      {1, IP2PEventListener::kOverUdp, "192.0.2.7:700", 4, "UdpAddress=ZKSRC://192.0.2.7:700/4/;" + multi},
      {7, IP2PEventListener::kOverTcp, "192.0.2.9:443", 4, "HttpsAddress=ZKSRC_HTTPS://192.0.2.9:443/4/;" + multi},
      {7, IP2PEventListener::kOverUdp, nullptr, 9,
       "UdpAddress=ZKSRC://9.192.0.2.7:700/;HttpsAddress=ZKSRC_HTTPS://9.192.0.2.9:443/;" + multi},
      {6, IP2PEventListener::kOverTcp, "0.0.0.0:443", 9, "HttpsAddress=ZKSRC_HTTPS://9.192.0.2.9:443/;" + multi},
      {6, IP2PEventListener::kOverTcp, "p2p.example:443", 9, "HttpsAddress=ZKSRC_HTTPS://9.192.0.2.9:443/;" + multi},
      {2, IP2PEventListener::kOverTcp, "192.0.2.9", 9, "HttpsAddress=ZKSRC_HTTP://9.192.0.2.9:443/;" + multi},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    CRefObj<CP2PEventListener> listener(
        new CP2PEventListener(nullptr, "192.0.2.7:700", "192.0.2.9:443", "sid", row.mode, row.kind));
    // The answer's text is what OnP2PLogOK logs.
    quorv::test::LogCapture log;
    EXPECT_FALSE(listener->OnP2PLogOK(row.index, row.seen)) << "no query stream to write to";
    EXPECT_TRUE(listener->Answered());
    EXPECT_EQ(1, log.Count("[RC] access address " + row.text));
  }
}

// The same queries with the endpoint's UDP listener and both sides of the
// stand-in: the UDP logon first, TCP as its fallback.
class UdpAddressQueryTest : public AddressQueryTest {
 protected:
  void SetUp() override {
    AddressQueryTest::SetUp();
    udp_ = std::make_unique<CUDPLibWrapper>();
    ASSERT_TRUE(udp_->StartListen("127.0.0.1:0", nullptr, false));
    endpoint_.SetUdpListener(udp_.get());
  }
  void TearDown() override {
    peer_.reset();
    AddressQueryTest::TearDown();
  }
  void StopOtherThreads() override { udp_.reset(); }

  // Starts the stand-in: UDP answered by `udp_answer` (result `udp_result`,
  // first index 1), TCP by `tcp_reply` (index 81; TLS with `tcp_tls`). The
  // server list names both sides, TCP as the plain and the TLS server.
  void StartServers(const std::string& udp_answer, int udp_result, const std::string& tcp_reply,
                    const std::string& udp_override = "", bool tcp_tls = false) {
    std::vector<std::string> args = {"--answer",   udp_answer, "--refuse",    std::to_string(udp_result),
                                     "--tcp-port", "0",        "--tcp-reply", tcp_reply};
    if (tcp_tls) args.insert(args.end(), {"--tcp-tls", certs_.server_cert, certs_.server_key});
    peer_ = std::make_unique<quorv::test::ControlledPeer>("p2p_server.py", args);
    ASSERT_TRUE(peer_->ok());
    const std::string tcp_line = peer_->First("TCP ");
    ASSERT_FALSE(tcp_line.empty());
    tcp_port_ = tcp_line.substr(4, tcp_line.find(' ', 4) - 4);
    udp_port_ = std::to_string(peer_->port());
    const std::string udp = udp_override.empty() ? "127.0.0.1:" + udp_port_ : udp_override;
    manager_.set_p2p_server_address(udp + ";ZKSRC_HTTP://127.0.0.1:" + tcp_port_ +
                                    ";ZKSRC_HTTPS://127.0.0.1:" + tcp_port_);
  }

  std::string UdpItem(int index) const {
    return "UdpAddress=ZKSRC://127.0.0.1:" + udp_port_ + "/" + std::to_string(index) + "/;";
  }
  std::string HttpItem(const std::string& scheme, int index) const {
    return "HttpsAddress=" + scheme + "://127.0.0.1:" + tcp_port_ + "/" + std::to_string(index) + "/;";
  }

  std::unique_ptr<CUDPLibWrapper> udp_;
  std::unique_ptr<quorv::test::ControlledPeer> peer_;
  std::string udp_port_, tcp_port_;
};

TEST_F(UdpAddressQueryTest, ModeZeroLogsOnOverUdpAndAnswersBothItems) {
  StartServers("ok", 0, "ok");
  EXPECT_EQ(Ok(UdpItem(1) + HttpItem("ZKSRC_HTTPS", 1) + kMulti), Curl(0));
  EXPECT_EQ("sid-9", quorv::test::ControlledPeer::Field(peer_->Expect("LOGIN "), "credential"));
  EXPECT_EQ(1u, endpoint_.UdpP2PLogonCount());
  EXPECT_EQ(0u, endpoint_.TcpP2PLogonCount());
  // p2p_type 1: the UDP item alone.
  Config("p2p_type=1\n");
  EXPECT_EQ(Ok(UdpItem(2) + kMulti), Curl(7));
}

TEST_F(UdpAddressQueryTest, UdpOutcomesAndTheirFallback) {
  struct Row {
    const char* name;
    const char* udp_answer;
    int udp_result;
    std::string answer;
  };
  const Row rows[] = {
      {"refused over UDP: one 400, no fallback", "ok", 7, kRefusal},
      {"15-byte result: the UDP logon ends, TCP answers", "short", 0, ""},
      {"two results: one answer", "twice", 0, ""},
  };
  // A UDP logon whose server is gone ends after this much silence.
  quorv::P2PLogonSettings settings;
  settings.udp_keep_alive_ms = 1500;
  endpoint_.SetP2PLogonSettings(settings);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StartServers(row.udp_answer, row.udp_result, "ok");
    const std::string answer = !row.answer.empty() ? row.answer
                               : std::string(row.udp_answer) == "short"
                                   ? Ok(HttpItem("ZKSRC_HTTP", 81) + kMulti)
                                   : Ok(UdpItem(1) + HttpItem("ZKSRC_HTTP", 1) + kMulti);
    auto client = Query(3);
    EXPECT_EQ(answer, client->Receive(answer.size()));
    if (std::string(row.udp_answer) == "short") {
      EXPECT_EQ("POST remote ZKSRC_HTTP/1.0", peer_->Expect("TCP-PREAMBLE ").substr(13));
    }
    // Nothing more comes while the logons last; their end closes the query.
    if (row.answer.empty()) {
      EXPECT_FALSE(client->WaitClosed(300));
    }
    peer_.reset();
    EXPECT_EQ("", client->Receive(4096));
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_TRUE(
        wait_until([this] { return endpoint_.UdpP2PLogonCount() == 0 && endpoint_.TcpP2PLogonCount() == 0; }, 30000));
  }
}

TEST_F(UdpAddressQueryTest, AFallbackThatCannotStartIsRefused) {
  StartServers("short", 0, "ok");
  // The servers from the settings: a UDP one and no HTTP one to fall back to.
  Config("p2p_test=1\np2p_server_udp=127.0.0.1:" + udp_port_ + "\n");
  auto client = Query(3);
  EXPECT_EQ(kRefusal, client->Receive(4096));
  EXPECT_TRUE(client->WaitClosed());
  EXPECT_TRUE(wait_until([this] { return endpoint_.UdpP2PLogonCount() == 0; }));
  EXPECT_EQ(0u, endpoint_.TcpP2PLogonCount());
}

TEST_F(UdpAddressQueryTest, ASilentUdpServerIsLeftAfterTheKeepAliveForTcp) {
  quorv::P2PLogonSettings settings;
  settings.udp_keep_alive_ms = 600;
  endpoint_.SetP2PLogonSettings(settings);
  StartServers("none", 0, "ok", "", true);
  auto client = Query(6);
  const std::string answer = Ok(HttpItem("ZKSRC_HTTPS", 81) + kMulti);
  EXPECT_EQ(answer, client->Receive(answer.size(), 20000));
  EXPECT_FALSE(peer_->Expect("TCP-PREAMBLE ").empty());
}

// The reliable-UDP connect gives up after its resends, in fake time.
class UnreachableUdpServerTest : public UdpAddressQueryTest {
 protected:
  UnreachableUdpServerTest() { fake_time_ = true; }
};

TEST_F(UnreachableUdpServerTest, Mode3FallsBackToTheHttpServer) {
  quorv::test::PunchTarget silent;  // takes the connect requests, answers none
  StartServers("ok", 0, "ok", "127.0.0.1:" + std::to_string(silent.port()));
  auto client = Query(3);
  ASSERT_TRUE(wait_until([&] { return silent.Received() > 0; }));
  for (int step = 0; step < 4000 && endpoint_.TcpP2PLogonCount() == 0; ++step) {
    clock_->Advance(50);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::string answer = Ok(HttpItem("ZKSRC_HTTP", 81) + kMulti);
  EXPECT_EQ(answer, client->Receive(answer.size()));
  client.reset();
}

TEST_F(UdpAddressQueryTest, AProxyLeavesOnlyTheTcpLogon) {
  quorv::P2PLogonSettings settings;
  settings.proxy_info = [] {
    PROXY_INFO proxy;
    proxy.type = "1";
    proxy.host = "127.0.0.1";
    proxy.port = "3128";
    return proxy;
  };
  endpoint_.SetP2PLogonSettings(settings);
  Config("p2p_type=1\n");
  StartServers("ok", 0, "ok", "", true);
  EXPECT_EQ(Ok(HttpItem("ZKSRC_HTTPS", 81) + kMulti), Curl(0));
  EXPECT_EQ(0u, endpoint_.UdpP2PLogonCount());
}

// The logons are shared out by source network: a flood of queries whose
// logons the server never answers holds two of them per network and, from
// any number of networks, leaves a quarter of them to the addresses the
// access password matched from. The owner's known address is bound by its
// own two, not by its network's: its query is answered beside its
// neighbours' logons (and theirs beside its own), unless two of its own run.
// The owner's query from a new address is answered while the unknown share
// is not full.
struct LogonShareRow {
  const char* name;
  std::vector<std::string> flood;  // the sources of the flood's queries
  size_t running;                  // logons the flood holds
  bool new_owner_answered;
  bool known_owner_answered = true;
};

class P2PLogonShareTest : public UdpAddressQueryTest, public ::testing::WithParamInterface<LogonShareRow> {};

TEST_P(P2PLogonShareTest, AFloodOfQueriesLeavesTheOwnersQueryAnswered) {
  const LogonShareRow& row = GetParam();
  StartServers("none", 0, "ok");
  endpoint_.Sessions()->CheckAccessPassword("owner", "owner", "127.0.4.1");
  std::vector<std::unique_ptr<TcpClient>> flood;
  for (const std::string& source : row.flood) flood.push_back(Query(1, source.c_str()));
  // Refused queries are answered and closed at once; the admitted ones wait
  // for their logon.
  size_t closed = 0;
  ASSERT_TRUE(wait_until([&] {
    closed = 0;
    for (auto& client : flood) {
      std::string seen;
      if (client->ReceiveNow(seen)) ++closed;
    }
    return endpoint_.UdpP2PLogonCount() == row.running && closed == row.flood.size() - row.running;
  }, 20000)) << endpoint_.UdpP2PLogonCount() << " logons running, " << closed << " queries refused";

  // The server answers the logons from now on.
  ASSERT_EQ("OK", peer_->Control("answer ok"));
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string refused = std::string(kRefusal).substr(0, ok.size());
  // The first line of the answer to a query from `source`.
  auto status = [this, &ok](const char* source) {
    return Query(1, source)->Receive(ok.size(), 20000).substr(0, ok.size());
  };
  EXPECT_EQ(row.known_owner_answered ? ok : refused, status("127.0.4.1")) << "the owner's known address";
  EXPECT_EQ(row.new_owner_answered ? ok : refused, status("127.0.5.1")) << "the owner's new address";
}

std::vector<std::string> Sources(std::initializer_list<std::pair<const char*, int>> each) {
  std::vector<std::string> out;
  for (const auto& [source, times] : each) out.insert(out.end(), times, source);
  return out;
}

std::vector<std::string> OneNetwork() {
  std::vector<std::string> out;
  for (int i = 1; i <= 16; ++i) out.push_back("127.0.3." + std::to_string(i));
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Floods, P2PLogonShareTest,
    ::testing::Values(LogonShareRow{"TwoAddresses", Sources({{"127.0.1.2", 8}, {"127.0.2.2", 8}}), 4, true},
                      LogonShareRow{"OneNetwork", OneNetwork(), 2, true},
                      LogonShareRow{"TheOwnersNeighbour", Sources({{"127.0.4.2", 2}}), 2, true},
                      // The owner's two leave the neighbour its network's
                      // two; a third of either is refused.
                      LogonShareRow{"TheOwnerAndItsNeighbour", Sources({{"127.0.4.1", 2}, {"127.0.4.2", 3}}), 4,
                                    true, false},
                      LogonShareRow{"EightNetworks",
                                    Sources({{"127.0.10.1", 2},
                                             {"127.0.11.1", 2},
                                             {"127.0.12.1", 2},
                                             {"127.0.13.1", 2},
                                             {"127.0.14.1", 2},
                                             {"127.0.15.1", 2},
                                             {"127.0.16.1", 2},
                                             {"127.0.17.1", 2}}),
                                    12, false}),
    [](const ::testing::TestParamInfo<LogonShareRow>& info) { return std::string(info.param.name); });

}  // namespace
