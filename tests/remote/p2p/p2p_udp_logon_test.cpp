// The host's P2P server logon over reliable UDP against the stand-in P2P
// server (tests/peers/p2p_server.py, mode 0) on 127.0.0.1: the login as it
// goes on the wire, the result reported to the logon's listener (success,
// refusal, a short result, silence), a controller's P2P request answered and
// followed by "rtun" hellos toward both of its addresses, forward rules
// handshaking toward the forward-server stand-in's UDP port
// (tests/peers/forward_relay.py) and forward-tunnel requests answered with
// the tunnel's result.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <deque>
#include <vector>

#include "core/message/keep_alive_handler.h"
#include "core/reactor/reactor.h"
#include "core/stream/stream_decorator.h"
#include "core/tls/tls_trust.h"
#include "remote/endpoint/controller_sessions.h"
#include "remote/endpoint/p2p_event_listener.h"
#include "remote/endpoint/remt_ctrl_client.h"
#include "remote/p2p/p2p_accepter_handler.h"
#include "remote/p2p/p2p_acceptor_tcp.h"
#include "remote/p2p/p2p_local_address.h"
#include "remote/udp/punch_target.h"
#include "remote/udp/udp_lib_wrapper.h"
#include "support/child_process.h"
#include "support/controlled_peer.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/hex.h"
#include "support/tcp_client.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "support/test_plugin_manager.h"
#include "support/wait_until.h"
#include "support/wire_bytes.h"

namespace {

using quorv::test::ChildProcess;
using quorv::test::ControlledPeer;
using quorv::test::PunchTarget;
using quorv::test::wait_until;

// Upper bound in milliseconds for every listener wait and wait_until below; a wait that runs out
// returns what arrived, so the checks after it fail instead of hanging.
constexpr int kWaitMs = 20000;
// Handed to the handler at Decorate and expected back as the 16-bit TCP port near the end of each
// "rtun" hello.
constexpr unsigned short kTcpPort = 40123;
constexpr char kSid[] = "abc";

// What one logon told its listener, in order.
class RecordingListener : public IP2PEventListener, public CReference {
 public:
  // Reference counting required by the listener interface is served by CReference's count, so
  // CRefObj can hold the listener.
  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }

  bool OnP2PLogOK(unsigned int index, const char* server) override {
    // A null server text is recorded as "(null)", so a bad report shows up as a failed comparison
    // rather than a crash.
    return Record("ok " + std::to_string(index) + " " + (server ? server : "(null)"));
  }
  bool OnP2PLogFailed() override { return Record("failed"); }
  bool OnP2PStreamDisconnect() override { return Record("disconnect"); }

  // Waits until `n` events came; answers them all.
  std::vector<std::string> Wait(size_t n, int ms = kWaitMs) {
    // wait_for with a predicate returns on timeout as well, so callers get whatever was recorded
    // and must compare the count; Wait(n, 0) polls once without blocking.
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return events_.size() >= n; });
    // Answers a copy made under the lock, so the caller can read it while the reactor thread keeps
    // recording.
    return events_;
  }

 private:
  bool Record(const std::string& event) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      events_.push_back(event);
    }
    // Notifies after the lock is released so a woken waiter can take it at once; every event
    // returns true, disconnect included.
    changed_.notify_all();
    return true;
  }
  std::mutex lock_;  // guards events_
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// Both copy the value's in-memory bytes, which equal its little-endian encoding only on a
// little-endian host.
std::string Le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string Le16(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
// inet_addr yields network byte order, so the four bytes come out in dotted order; text it cannot
// parse gives the INADDR_NONE bytes.
std::string Ip4(const std::string& dotted) {
  const in_addr_t a = inet_addr(dotted.c_str());
  return std::string(reinterpret_cast<const char*>(&a), 4);
}

class P2PUdpLogonTest : public ::testing::Test {
 protected:
  struct Logon {
    CRefObj<CUDPLibStream> stream;
    P2PAccepterHandler* handler = nullptr;  // held by the stream
    CRefObj<RecordingListener> listener;
    std::string id;  // the server's connection id
    std::string login;  // the server's LOGIN line
  };

  void SetUp() override {
    // One reactor thread serves the keep-alive timers set in Start.
    ASSERT_TRUE(reactor_.Run(1));
    quorv::udp::UdpWrapperParams params;
    // A 50 ms handshake pause; the forward-rule test waits 500 ms, ten of these pauses, to show no
    // further handshake follows.
    params.handshake_pause_ms = 50;
    wrapper_ = std::make_unique<CUDPLibWrapper>(params);
    // Port 0 lets the system choose; GetUdpPort reads the chosen port back for the expected login,
    // replies and hellos.
    ASSERT_TRUE(wrapper_->StartListen("127.0.0.1:0", nullptr, false));
    server_ = std::make_unique<ControlledPeer>("p2p_server.py");
    ASSERT_TRUE(server_->ok());
    server_text_ = "127.0.0.1:" + std::to_string(server_->port());
  }
  void TearDown() override {
    // Streams are disconnected first, then the wrapper goes, then the reactor stops, so no stream
    // outlives the wrapper that carries it.
    for (Logon& l : logons_) {
      if (l.stream) l.stream->Disconnect(0);
    }
    wrapper_.reset();
    reactor_.Stop();
  }

  // Starts a logon (keep-alive in front of the handler when `keep_alive_ms`).
  Logon& Start(unsigned long keep_alive_ms = 0, P2PAcceptor_TCP* acceptor = nullptr) {
    // The logon lives in the deque, so the reference returned below stays valid as later logons
    // are added.
    logons_.emplace_back();
    Logon& l = logons_.back();
    CUDPLibStream::StreamType type;
    type.type = IBaseStream::connecting;
    l.stream = new CUDPLibStream(type);
    IBaseStream* top = l.stream.get();
    // Zero means no keep-alive; otherwise the keep-alive sits between the stream and the handler,
    // which Decorate then wraps on top.
    if (keep_alive_ms) {
      CPassiveKeepAliveHandler* keep_alive = StreamDecorator<CPassiveKeepAliveHandler>(top);
      keep_alive->SetTimer(&reactor_, keep_alive_ms, nullptr);
      top = keep_alive;
    }
    l.handler = P2PAccepterHandler::Decorate(top, *wrapper_, kTcpPort, server_text_, kSid);
    l.listener = new RecordingListener;
    // Listener and acceptor are set before Connect so a result that arrives right after the login
    // already finds them.
    l.handler->SetEventListener(l.listener.get());
    l.handler->AcceptorTCPHandler(acceptor);
    // EXPECT rather than ASSERT because the function must still return a reference; the LOGIN wait
    // below then fails on its own.
    EXPECT_TRUE(wrapper_->Connect(l.stream, server_text_.c_str(), 0, nullptr, 10000));
    l.login = server_->Expect("LOGIN ");
    l.id = ControlledPeer::Field(l.login, "id");
    return l;
  }

  // A logon whose result arrived.
  Logon& LoggedOn(P2PAcceptor_TCP* acceptor = nullptr) {
    Logon& l = Start(0, acceptor);
    // Only the count of one is checked, so a logon whose result was a refusal also passes here.
    EXPECT_EQ(1u, l.listener->Wait(1).size());
    return l;
  }

  CReactor reactor_;
  std::unique_ptr<CUDPLibWrapper> wrapper_;
  std::unique_ptr<ControlledPeer> server_;
  std::string server_text_;
  std::deque<Logon> logons_;  // a deque: references stay valid
};

TEST_F(P2PUdpLogonTest, TheLoginGoesOutAsTheServerReadsIt) {
  Logon& l = LoggedOn();
  const std::string local = l.handler->LocalAddress();
  ASSERT_FALSE(local.empty());
  const unsigned short udp_port = wrapper_->GetUdpPort();
  // Layout as traced: local IPv4 (4 bytes), UDP port (2), 31789 (2), a 32-bit 3, "abc" plus NUL
  // (4), then "host=" with the server text percent-encoded, "." as %2E and ":" as %3A, closed by
  // ";".
  const std::string body = Ip4(local) + Le16(udp_port) + Le16(31789) + Le32(3) + std::string("abc", 4) +
                           "host=127%2E0%2E0%2E1%3A" + std::to_string(server_->port()) + ";";
  EXPECT_EQ(quorv::test::to_hex(quorv::test::VelkMessage(0x60001, body, 0)), ControlledPeer::Field(l.login, "hex"));
  EXPECT_EQ(local + ":" + std::to_string(udp_port), ControlledPeer::Field(l.login, "local"));
  EXPECT_EQ("abc", ControlledPeer::Field(l.login, "credential"));
}

TEST_F(P2PUdpLogonTest, TheResultIsReportedOnceAndAFailureEndsTheConnection) {
  struct Case {
    const char* answer;
    unsigned long keep_alive_ms;
    std::vector<std::string> events;  // "ok" stands for "ok <index> <server as seen>"
    bool logged_on;
  };
  const Case cases[] = {
      {"answer ok 0 81", 0, {"ok"}, true},
      {"answer ok 0 0", 0, {"ok"}, true},
      {"answer ok 7", 0, {"failed", "disconnect"}, false},
      {"answer short", 0, {"disconnect"}, false},
      // Silence: the keep-alive in front of the handler ends the logon.
      {"answer none", 1500, {"disconnect"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    ASSERT_EQ("OK", server_->Control(c.answer));
    Logon& l = Start(c.keep_alive_ms);
    const std::vector<std::string> events = l.listener->Wait(c.events.size());
    ASSERT_EQ(c.events.size(), events.size());
    for (size_t i = 0; i < events.size(); ++i) {
      if (c.events[i] != "ok") {
        EXPECT_EQ(c.events[i], events[i]);
        continue;
      }
      // The index is the answer's last word: "answer ok 0 81" expects "ok 81 <server>", "answer ok
      // 0 0" expects "ok 0 <server>".
      const std::string index = std::string(c.answer).substr(std::string(c.answer).rfind(' ') + 1);
      EXPECT_EQ("ok " + index + " " + server_text_, events[i]);
    }
    EXPECT_EQ(c.logged_on, l.handler->LoggedOn());
    if (c.events.back() == "disconnect") {
      server_->Expect("DISCONNECTED " + l.id);
    }
    // Waiting 300 ms for one event more and still getting the same count shows the result was
    // reported just once.
    EXPECT_EQ(c.events.size(), l.listener->Wait(c.events.size() + 1, 300).size());
  }
}

TEST_F(P2PUdpLogonTest, APeerRequestIsAnsweredAndHolePunchingFollows) {
  Logon& l = LoggedOn();
  const std::string local = l.handler->LocalAddress();
  const unsigned short udp_port = wrapper_->GetUdpPort();

  // 31 bytes are ignored; the tunnel answer behind them shows they were read.
  ASSERT_EQ("OK", server_->Control("p2preq " + l.id + " 127.0.0.1 1 127.0.0.1 2 31"));
  ASSERT_EQ("OK", server_->Control("tunnel " + l.id + " 128 127.0.0.1:1 a=1"));
  server_->Expect("TUNNELANSWER ");
  EXPECT_EQ(0, server_->Count("P2PREPLY "));

  // The controller's local address differs from its public one: both get
  // hellos.
  PunchTarget public_side, local_side("127.0.0.2");
  ASSERT_EQ("OK", server_->Control("p2preq " + l.id + " 127.0.0.1 " + std::to_string(public_side.port()) +
                                   " 127.0.0.2 " + std::to_string(local_side.port())));
  const std::string reply = server_->Expect("P2PREPLY ");
  EXPECT_EQ("36", ControlledPeer::Field(reply, "len"));
  // 36 bytes as traced: 4 + 8-byte tag + 4 + 4, then two address entries of 4-byte IPv4, 2-byte
  // UDP port and 2 zero bytes.
  const std::string expected_reply = Le32(0) + "reqtag01" + Le32(0x11111111) + Le32(0x22222222) + Ip4("127.0.0.1") +
                                     Le16(udp_port) + Le16(0) + Ip4(local) + Le16(udp_port) + Le16(0);
  EXPECT_EQ(quorv::test::to_hex(expected_reply), ControlledPeer::Field(reply, "hex"));

  // Hellos reach both addresses; the public one answers and punching stops.
  ASSERT_TRUE(wait_until([&] { return public_side.Received() > 0 && local_side.Received() > 0; }, kWaitMs));
  const std::string hello = public_side.Last();
  // The name is 15 characters copied with its NUL into 16 bytes; the hello then carries three IPv4
  // addresses with 32-bit ports and ends with kTcpPort and two zero bytes, 44 bytes in all.
  const std::string expected_hello = std::string("rtun") + std::string("velk.remote.p2p", 16) + Ip4(local) +
                                     Le32(udp_port) + Ip4("127.0.0.1") + Le32(udp_port) + Ip4(local) +
                                     Le16(kTcpPort) + Le16(0);
  EXPECT_EQ(quorv::test::to_hex(expected_hello), quorv::test::to_hex(hello));
  // Answering from the public side is what stops the punching toward both addresses.
  public_side.SendHello(udp_port);
  // Punching stops before its 20 rounds (about 5 s) ran out.
  const int rounds = public_side.Received(500);
  EXPECT_LT(rounds, 20);
  EXPECT_EQ(rounds, public_side.Received(500));
  EXPECT_TRUE(l.handler->LoggedOn());
}

TEST_F(P2PUdpLogonTest, AForwardRuleHandshakesFromTheListenersPortUntilAnswered) {
  // The relay reports its UDP port on a HANDSHAKE-PORT line and is run with "--udp-handshake 3";
  // the handshake lines checked below are numbered n=1 to n=3.
  ChildProcess relay(quorv::test::python_peer("forward_relay.py", {"--udp-handshake", "3"}));
  const std::string relay_port = relay.wait_for("HANDSHAKE-PORT ");
  ASSERT_FALSE(relay_port.empty());
  Logon& l = LoggedOn();

  std::string block;
  // A 36-byte block of distinct bytes 0xA0 upward, so each handshake's payload can be matched
  // exactly.
  for (int i = 0; i < 36; ++i) block.push_back(static_cast<char>(0xA0 + i));
  ASSERT_EQ("OK", server_->Control("rule " + l.id + " 127.0.0.1 " + relay_port + " " + quorv::test::to_hex(block)));
  // Handshakes must leave from the wrapper's own listening port, not from a fresh socket.
  const std::string from = "127.0.0.1:" + std::to_string(wrapper_->GetUdpPort());
  for (int n = 1; n <= 3; ++n) {
    const std::string line = relay.wait_for("HANDSHAKE n=" + std::to_string(n) + " ");
    EXPECT_EQ(from, ControlledPeer::Field("x " + line, "from"));
    EXPECT_EQ(quorv::test::to_hex(block), ControlledPeer::Field("x " + line, "hex"));
  }
  // Answered: no further handshake within ten pauses.
  EXPECT_EQ("", relay.wait_for("HANDSHAKE ", 500));

  // A rule one byte short ends the connection.
  ASSERT_EQ("OK", server_->Control("rule " + l.id + " 127.0.0.1 " + relay_port + " 00 47"));
  server_->Expect("DISCONNECTED " + l.id);
  // The second event follows the login result recorded by LoggedOn.
  EXPECT_EQ("disconnect", l.listener->Wait(2).back());
}

// Adds a plugin manager and session store behind an endpoint, so acceptors made by Acceptor hand
// tunnel streams on to classification.
class P2PUdpTunnelTest : public P2PUdpLogonTest {
 protected:
  void SetUp() override {
    P2PUdpLogonTest::SetUp();
    manager_ = new quorv::test::TestPluginManager;
    manager_->SetPlugin([](quorv::test::TestPluginManager&, IPluginStreamRaw*) {});
    sessions_ = std::make_shared<CControllerSessions>();
    endpoint_.SetPluginManager(CRefObj<IPluginManagerRaw>(manager_.get()));
    endpoint_.SetSessions(sessions_);
    endpoint_.SetAcceptDeadline(&reactor_, 20000);
  }
  void TearDown() override {
    // The manager stops before the base class disconnects streams and stops the reactor; the extra
    // CA file is cleared last.
    manager_->Stop();
    P2PUdpLogonTest::TearDown();
    SetExtraCaFile("");
  }

  CRefObj<P2PAcceptor_TCP> Acceptor(bool tls) {
    CRefObj<P2PAcceptor_TCP> acceptor(new P2PAcceptor_TCP(tls));
    EXPECT_TRUE(acceptor->Initialize(&endpoint_, &reactor_));
    return acceptor;
  }

  CRefObj<quorv::test::TestPluginManager> manager_;
  std::shared_ptr<CControllerSessions> sessions_;
  CRemtCtrlClient endpoint_{nullptr};
};

TEST_F(P2PUdpTunnelTest, RequestsAreAnsweredWithTheTunnelsResult) {
  quorv::test::TempDir dir;
  quorv::test::TestCerts certs;
  ASSERT_TRUE(quorv::test::make_test_certs(dir.path(), &certs));
  SetExtraCaFile(certs.ca_cert);
  ChildProcess tls_relay(quorv::test::python_peer("forward_relay.py", {"--tls", certs.server_cert, certs.server_key}));
  const std::string tls_ready = tls_relay.wait_for("READY ");
  ChildProcess plain_relay(quorv::test::python_peer("forward_relay.py", {}));
  const std::string plain_ready = plain_relay.wait_for("READY ");
  ASSERT_FALSE(tls_ready.empty());
  ASSERT_FALSE(plain_ready.empty());
  // The relay's READY line is "<host port> <controller port>": the first word is where tunnels
  // connect, the second where a controller reaches the tunnel.
  const std::string tls_server = "127.0.0.1:" + tls_ready.substr(0, tls_ready.find(' '));
  const std::string plain_server = "127.0.0.1:" + plain_ready.substr(0, plain_ready.find(' '));
  const unsigned short controller_port =
      static_cast<unsigned short>(std::stoi(plain_ready.substr(plain_ready.find(' ') + 1)));

  CRefObj<P2PAcceptor_TCP> acceptor = Acceptor(false);
  Logon& l = LoggedOn(acceptor.get());
  // A second logon with no acceptor, whose tunnel requests can only be refused.
  Logon& bare = LoggedOn(nullptr);

  struct Case {
    const char* what;
    Logon* logon;
    std::string request;  // after "tunnel <id> "
    int result;           // -1, 0, or 1 for "no answer"
  };
  const Case cases[] = {
      {"under 128 bytes: ignored", &l, "127 " + plain_server + " a=1", 1},
      {"no acceptor", &bare, "256 " + plain_server + " a=1", -1},
      {"no port", &l, "256 127.0.0.1 a=1", -1},
      {"CR LF in the query", &l, "256 " + plain_server + " hex:613d310d0a583a2079", -1},
      {"200 bytes ask for TLS", &l, "200 " + tls_server + " t=2", 0},
      {"256 bytes without the token: plain", &l, "256 " + plain_server + " a=1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ("OK", server_->Control("tunnel " + c.logon->id + " " + c.request));
    // An ignored request is confirmed only by the next case's answer and the total counted below.
    if (c.result == 1) continue;  // the next answer shows this one gave none
    const std::string answer = server_->Expect("TUNNELANSWER id=" + c.logon->id);
    EXPECT_EQ(std::to_string(c.result), ControlledPeer::Field(answer, "result"));
    // Refused and started tunnels are answered with the same value field; only the result differs.
    EXPECT_EQ("0x1040", ControlledPeer::Field(answer, "value"));
  }
  // Six cases, one ignored: five answers.
  EXPECT_EQ(5, server_->Count("TUNNELANSWER "));
  // Only the good requests reached a relay, each with its preamble.
  EXPECT_EQ("forward?t=2 ZKSRC/1.0", tls_relay.wait_for("PREAMBLE POST "));
  EXPECT_EQ("forward?a=1 ZKSRC/1.0", plain_relay.wait_for("PREAMBLE POST "));

  // The tunnel carries controllers: a plugin logon with a session the host
  // issued gets in, under the virtual stream's own name.
  quorv::test::TcpClient plugin(controller_port);
  ASSERT_TRUE(plugin.Send("POST /forward ZKREMT_HTTPS/1.0\r\n\r\n" +
                          quorv::test::PluginLogonMessage(
                              "remt", "Host:ZKSRC://abc/desktop\nSession:" + sessions_->Issue("127.0.0.1") + "\n")));
  EXPECT_EQ(1, quorv::test::PluginLogonResultCode(plugin.Receive(48)));
  ASSERT_TRUE(manager_->WaitRegistrations(1));
  EXPECT_EQ("desktop", manager_->Registrations().back().plugin);
  EXPECT_STRNE("", manager_->Registrations().back().stream->get_peer_name());
}

TEST(P2PUdpLogon, AServerThatNeverAnswersEndsTheLogonUnconnected) {
  quorv::test::FakeClock clock;  // before the wrapper: its stack's timers read it
  quorv::test::LogCapture log;
  CUDPLibWrapper wrapper;
  ASSERT_TRUE(wrapper.StartListen("127.0.0.1:0", nullptr, false));
  PunchTarget silent;  // takes the connect requests, answers none
  const std::string server = "127.0.0.1:" + std::to_string(silent.port());
  CUDPLibStream::StreamType type;
  type.type = IBaseStream::connecting;
  CRefObj<CUDPLibStream> stream(new CUDPLibStream(type));
  // The handler is decorated straight onto the stream: no keep-alive, so only the connect limit
  // can end this logon.
  P2PAccepterHandler* handler = P2PAccepterHandler::Decorate(stream.get(), wrapper, kTcpPort, server, kSid);
  CRefObj<RecordingListener> listener(new RecordingListener);
  handler->SetEventListener(listener.get());
  ASSERT_TRUE(wrapper.Connect(stream, server.c_str(), 0, nullptr, 10000));
  ASSERT_TRUE(wait_until([&] { return silent.Received() > 0; }, kWaitMs));
  // The connect request is resent until its limit, then given up.
  for (int step = 0; step < 2000 && listener->Wait(1, 0).empty(); ++step) {
    clock.Advance(50);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(std::vector<std::string>{"disconnect"}, listener->Wait(1));
  EXPECT_FALSE(handler->LoggedOn());
  // An empty local address shows no login was sent, since the handler fills it only when it logs
  // in.
  EXPECT_EQ("", handler->LocalAddress());  // no login went out
  EXPECT_TRUE(log.WaitFor("[P2P][UDP] " + server + " connected failed"));
}

TEST(P2PLocalAddress, LoopbackAndFailureFallBackInOrder) {
  const in_addr_t fallback = inet_addr("192.0.2.44");
  // A loopback server text and one without a colon both fall back to the given address.
  EXPECT_EQ("192.0.2.44", quorv::p2p::FindLocalAddress("127.0.0.1:9", fallback));
  EXPECT_EQ("192.0.2.44", quorv::p2p::FindLocalAddress("no colon", fallback));
  // Without a fallback: an interface address, never loopback unless the
  // host has nothing else.
  const std::string any = quorv::p2p::FindLocalAddress("127.0.0.1:9", 0);
  EXPECT_NE(INADDR_NONE, inet_addr(any.c_str())) << any;
}

}  // namespace
