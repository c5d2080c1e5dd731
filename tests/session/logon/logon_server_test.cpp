// The logon and on-line channel handlers over TLS to the stand-in logon
// server (tests/peers/logon_server.py): the preamble and login request on the
// wire, every result code, malformed responses, the on-line channel's
// messages and the keep-alive answers, with time-outs scaled down.
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/base/file_log.h"
#include "core/base/tick.h"
#include "core/codec/url_code.h"
#include "core/reactor/reactor.h"
#include "core/stream/sock_connector.h"
#include "core/stream/sock_stream.h"
#include "core/stream/stream_decorator.h"
#include "core/tls/ssl_stream.h"
#include "core/tls/tls_trust.h"
#include "session/config/config_manager_raw.h"
#include "session/hostinfo/host_names.h"
#include "session/logon/logon_handler.h"
#include "session/logon/online_handler.h"
#include "session/wire_constants.h"
#include "support/fake_logon_owner.h"
#include "support/log_capture.h"
#include "support/logon_server_peer.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "support/wire_bytes.h"

namespace {

using quorv::test::FakeLogonOwner;
using quorv::test::FromHex;
using quorv::test::LogCapture;
using quorv::test::LogonServerPeer;
using quorv::test::TempDir;
using quorv::test::TestCerts;
using quorv::test::ToHex;
using quorv::test::VelkMessage;

std::string Tail() {
  char name[260] = {};
  ::gethostname(name, sizeof name - 1);
  struct utsname u;
  ::uname(&u);
  return "&ver=31789&pcname=" + url_encode(name) + "&osname=" + url_encode(std::string(u.sysname) + " " + u.release);
}

// The bytes of an event "<NAME> <hex>".
std::string HexOf(const std::string& event) {
  const size_t blank = event.rfind(' ');
  return blank == std::string::npos ? std::string() : FromHex(event.substr(blank + 1));
}

uint32_t Ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  const unsigned char octets[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                                   static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
  uint32_t v;
  std::memcpy(&v, octets, 4);
  return v;
}

class LogonServerTest : public ::testing::Test {
 protected:
  // One stand-in for the whole suite (a Python start is slow on a loaded
  // machine); every test starts from a reset.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    certs_ok_ = quorv::test::make_test_certs(dir_->path(), &certs_);
    if (certs_ok_) peer_ = new LogonServerPeer(certs_.server_cert, certs_.server_key);
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(certs_ok_);
    SetExtraCaFile(certs_.ca_cert);
    ASSERT_TRUE(first_.Run(1));
    ASSERT_TRUE(second_.Run(1));
    owner.logon_timer = &second_;
    owner.keep_alive_timer = &first_;
    owner.open_online = true;
    peer = peer_;
    ASSERT_TRUE(peer && peer->ok());
    ASSERT_EQ(peer->Command("reset"), "OK");
    ASSERT_TRUE(peer->Set("expect_host", peer->address()));
  }

  void TearDown() override {
    for (auto& h : handlers_) h->LogonStream()->Disconnect(0);
    handlers_.clear();
    owner.Drop();
    first_.Stop();
    second_.Stop();
    SetExtraCaFile("");
  }

  // Starts one logon connection to the stand-in: socket, TLS, logon handler.
  CLogonHandler* Logon(const std::string& user = "alice", const std::string& pass = "pw",
                       const std::string& fastcode = "", const std::string& fastpwd = "") {
    CRefObj<CSockStream> sock(new CSockStream(IBaseStream::connecting));
    CSSLStream* tls = StreamDecorator<CSSLStream>(sock.get());
    CRefObj<CLogonHandler> handler =
        CLogonHandler::Decorate(tls, &owner, 0, peer->address(), user, pass, fastcode, fastpwd, true);
    EXPECT_TRUE(CSockConnector::Connect(sock, peer->address().c_str(), &first_, 10000, kInfiniteMs, kInfiniteMs));
    handlers_.push_back(handler);
    ++connections_;
    return handler.get();
  }

  // Waits until the stand-in saw the current connection end.
  bool Closed() { return !peer->WaitEvent("CLOSED " + std::to_string(connections_)).empty(); }

  std::string PeerName() const { return peer->address(); }

  static TempDir* dir_;
  static TestCerts certs_;
  static bool certs_ok_;
  static LogonServerPeer* peer_;

  CReactor first_;   // the connection and the keep-alive
  CReactor second_;  // the login time-out
  FakeLogonOwner owner;
  LogonServerPeer* peer = nullptr;  // the suite's
  std::vector<CRefObj<CLogonHandler>> handlers_;
  int connections_ = 0;
};

TempDir* LogonServerTest::dir_ = nullptr;
TestCerts LogonServerTest::certs_;
bool LogonServerTest::certs_ok_ = false;
LogonServerPeer* LogonServerTest::peer_ = nullptr;

TEST_F(LogonServerTest, PreambleAndLoginRequestOnTheWire) {
  struct Case {
    const char *user, *pass, *fastcode, *fastpwd;
    std::string text;
  } cases[] = {
      {"alice", "s3cret", "", "", "code=alice&psw=s3cret" + Tail()},
      {"alice", "s3cret", "k1", "fp", "code=alice&psw=s3cret&fastcode=k1&fastpwd=fp" + Tail()},
      {"", "", "k123456789", "fp", "fastcode=k123456789&fastpwd=fp" + Tail()},
      {"", "", "k12345678", "fp", ""},  // a bare head
  };
  const std::string preamble = "POST multiplex ZKREMT_HTTPS/1.0\r\nHost: " + peer->address() + "\r\n\r\n";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ++n;
    Logon(c.user, c.pass, c.fastcode, c.fastpwd);
    EXPECT_EQ(HexOf(peer->WaitEvent("PREAMBLE", n)), preamble);
    EXPECT_EQ(HexOf(peer->WaitEvent("LOGIN", n)), VelkMessage(0x10020, c.text));
  }
  EXPECT_EQ(peer->CountEvents("PREAMBLE-BAD"), 0);
}

TEST_F(LogonServerTest, EveryResultCodeIsLoggedAndEndsAsItShould) {
  struct Case {
    uint32_t result;
    const char* log;  // warning line; null: none
    bool success;
  } cases[] = {
      {0, nullptr, true},
      {1, "[Logon] logon failed:error password", false},
      {2, "[Logon] logon failed:error password", false},
      {4, "[Logon] logon failed:error password", false},
      {5, "[Logon] logon failed:error password", false},
      {6, "[Logon] logon failed:busy", false},
      {10, "[Logon] logon failed:error mac", false},
      {16, "[Logon] logon failed: fastcode error", true},
      {7, "[Logon] logon failed:0x7", false},
      {0x1234, "[Logon] logon failed:0x1234", false},
  };
  ASSERT_TRUE(peer->Set("public_ip", "192.0.2.33"));
  ASSERT_TRUE(peer->Set("value", "513"));
  int logons = 0, disconnects = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    ASSERT_TRUE(peer->Set("result", std::to_string(c.result)));
    LogCapture log;
    CLogonHandler* handler = Logon();
    if (c.success) {
      ASSERT_TRUE(owner.WaitFor("logon", ++logons));
      const auto logon = owner.Last("logon");
      EXPECT_EQ(logon.result, c.result);
      EXPECT_EQ(logon.public_address, Ip(192, 0, 2, 33));
      EXPECT_EQ(logon.response_value, 513);
      EXPECT_NE(handler->Multiplexer(), nullptr);
      EXPECT_TRUE(log.WaitFor("[Logon] logon server OK. public ip:192.0.2.33", LOG_LEVEL_INFO));
      handler->LogonStream()->Disconnect(0);
    }
    ASSERT_TRUE(owner.WaitFor("disconnect", ++disconnects));
    EXPECT_EQ(owner.Last("disconnect").result, c.result);
    EXPECT_TRUE(owner.Last("disconnect").had_connected);
    EXPECT_TRUE(Closed());
    if (c.log) {
      EXPECT_EQ(log.Count(c.log, LOG_LEVEL_WARNING), 1);
    }
    EXPECT_EQ(log.Count("[Logon] disconnected server(" + PeerName() + ")", LOG_LEVEL_INFO), 1);
  }
  EXPECT_EQ(owner.CountOf("logon"), logons);
  EXPECT_EQ(owner.CountOf("disconnect"), disconnects);
}

TEST_F(LogonServerTest, ResponseValuesReachTheOwner) {
  struct Case {
    uint32_t host_id;
    std::string text;
    std::string host, vpn, p2p, sid;
  } cases[] = {
      // The last character of every value is its closing one, whatever it is.
      {0, "vpn=abc\rp2p_sid=xyz", "", "ab", "", "xy"},
      {305419896, " p2p_addr =ZKSRC_HTTPS://b:2;\rvpn=v.example:1;\r\rvpn=second;", "305419896", "v.example:1",
       "ZKSRC_HTTPS://b:2", ""},
      // The text ends at its first zero byte.
      {7, std::string("vpn=kept;\0p2p_sid=lost;", 23), "7", "kept", "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(peer->Set("host_id", std::to_string(c.host_id)));
    ASSERT_TRUE(peer->Set("text", ToHex(c.text)));
    Logon();
    ASSERT_TRUE(owner.WaitFor("logon", ++n));
    EXPECT_EQ(owner.Get(owner.host_id).text, c.host);
    EXPECT_EQ(owner.Get(owner.vpn_server).text, c.vpn);
    EXPECT_TRUE(owner.Get(owner.p2p_server_address).set);
    EXPECT_EQ(owner.Get(owner.p2p_server_address).text, c.p2p);
    EXPECT_EQ(owner.Get(owner.p2p_sid).text, c.sid);
  }
}

TEST_F(LogonServerTest, ResponseLateOrWithTheFirstFrameInTheSameSegment) {
  ASSERT_TRUE(peer->Set("response_delay_ms", "300"));
  Logon();
  ASSERT_TRUE(owner.WaitFor("logon", 1));
  ASSERT_TRUE(owner.WaitFor("online", 1));

  // A frame right behind the response is the multiplexer's: it refuses the
  // server's open request, and the on-line channel still comes up.
  ASSERT_TRUE(peer->Set("response_delay_ms", "0"));
  ASSERT_TRUE(peer->Set("first_frame", "1"));
  Logon();
  ASSERT_TRUE(owner.WaitFor("logon", 2));
  EXPECT_FALSE(peer->WaitEvent("MUX-CLOSE 30583").empty());
  ASSERT_TRUE(owner.WaitFor("online", 2));
  EXPECT_EQ(peer->CountEvents("MUX-OPEN"), 2);
}

TEST_F(LogonServerTest, MalformedResponsesCloseTheConnection) {
  struct Case {
    const char* mode;
    uint32_t result;
  } cases[] = {{"tiny", 0}, {"short", 0}, {"short", 16}, {"overrun", 0}, {"overrun", 16}};
  ASSERT_TRUE(peer->Set("text", ToHex("vpn=abc;")));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.result));
    ASSERT_TRUE(peer->Set("response", c.mode));
    ASSERT_TRUE(peer->Set("result", std::to_string(c.result)));
    LogCapture log;
    Logon();
    ASSERT_TRUE(owner.WaitFor("disconnect", ++n));
    EXPECT_EQ(owner.Last("disconnect").result, 0u);
    EXPECT_TRUE(Closed());
    EXPECT_EQ(log.Count("[Logon] received invalid REMT_LOGIN_RES_STRUCT", LOG_LEVEL_ERROR), 1);
  }
  EXPECT_EQ(owner.CountOf("logon"), 0);
  EXPECT_FALSE(owner.Get(owner.host_id).set);
  EXPECT_FALSE(owner.Get(owner.vpn_server).set);
}

TEST_F(LogonServerTest, ServerThatClosesOrNeverAnswers) {
  ASSERT_TRUE(peer->Set("response", "close"));
  LogCapture log;
  Logon();
  ASSERT_TRUE(owner.WaitFor("disconnect", 1));
  EXPECT_TRUE(owner.Last("disconnect").had_connected);
  EXPECT_TRUE(log.WaitFor("[Logon] disconnected server(" + PeerName() + ")", LOG_LEVEL_INFO));

  // No answer: the (scaled-down) login time-out closes the connection and
  // is reported once, also when the close comes back as a disconnect.
  owner.login_timeout_ms = 300;
  ASSERT_TRUE(peer->Set("response", "none"));
  LogCapture timed_out;
  Logon();
  ASSERT_TRUE(owner.WaitFor("disconnect", 2));
  EXPECT_TRUE(Closed());
  EXPECT_TRUE(timed_out.WaitFor("[Logon] connected timeout", LOG_LEVEL_ERROR));
  EXPECT_EQ(owner.CountOf("disconnect"), 2);
  EXPECT_EQ(timed_out.Count("[Logon] disconnected server(" + PeerName() + ")", LOG_LEVEL_INFO), 1);
}

TEST_F(LogonServerTest, OnlineChannelMessages) {
  TempDir dir;
  owner.store = ConfigManagerRaw2::create(dir.file("quorvad.conf")).get();
  auto stored = [&](const char* key) {
    char value[1024] = {};
    int length = sizeof value - 1;
    owner.store->get_value(nullptr, key, value, &length);
    return std::string(value);
  };
  LogCapture log;
  CLogonHandler* handler = Logon();
  ASSERT_TRUE(owner.WaitFor("online"));
  EXPECT_EQ(HexOf(peer->WaitEvent("ONLINE 10015")), VelkMessage(0x10015, "", 0));
  EXPECT_EQ(log.Count("[On-line] connected server.", LOG_LEVEL_INFO), 1);
  EXPECT_EQ(log.Count("[On-line] received login response", LOG_LEVEL_INFO), 1);

  // Name and description go to the configuration; an empty name is the
  // host's own.
  ASSERT_EQ(peer->Command("name " + ToHex("Studio PC") + " " + ToHex("second floor")), "OK");
  ASSERT_TRUE(owner.WaitFor("info", 1));
  EXPECT_EQ(stored("hostname"), "Studio PC");
  EXPECT_EQ(stored("hostdesc"), "second floor");
  EXPECT_TRUE(log.WaitFor("[Config] save name:Studio PC , description:second floor .", LOG_LEVEL_INFO));
  ASSERT_EQ(peer->Command("name - " + ToHex("desc")), "OK");
  ASSERT_TRUE(owner.WaitFor("info", 2));
  EXPECT_EQ(stored("hostname"), LocalHostName());

  // A value with a line break never reaches the file.
  const std::string before = quorv::test::read_file(dir.file("quorvad.conf"));
  ASSERT_EQ(peer->Command("name " + ToHex("evil\r\n[base]\r\nuser=mallory") + " " + ToHex("x\ny=1")), "OK");
  ASSERT_TRUE(owner.WaitFor("info", 3));
  EXPECT_EQ(quorv::test::read_file(dir.file("quorvad.conf")), before);

  // Malformed name messages and a short logoff are logged; the channel stays.
  ASSERT_EQ(peer->Command("push 40024 0100"), "OK");
  ASSERT_EQ(peer->Command("push 40024 " + ToHex(std::string("\x08\0\x05\0\x0b\0\0\0abc", 11))), "OK");
  ASSERT_EQ(peer->Command("push 10022 0900"), "OK");
  EXPECT_TRUE(log.WaitFor("[On-line] received invalid NOTIFY_UPDATE_DESCRIPTION_MSG,size=2", LOG_LEVEL_WARNING));
  EXPECT_TRUE(log.WaitFor("[On-line] received invalid NOTIFY_UPDATE_DESCRIPTION_MSG,size=11", LOG_LEVEL_WARNING));
  EXPECT_TRUE(log.WaitFor("receive invalid LOGIN_MAIN_LOGOFF_STRUCT", LOG_LEVEL_WARNING));

  // Log messages, from a thread other than the connection's.
  ASSERT_TRUE(owner.Online()->SendLog(7, "hello world/\xc3\xbc"));
  EXPECT_EQ(peer->WaitEvent("LOG "), "LOG id=7; desc=hello%20world%2F%C3%BC");
  EXPECT_EQ(HexOf(peer->WaitEvent("ONLINE 40015")), VelkMessage(0x40015, "id=7; desc=hello%20world%2F%C3%BC", 0));
  EXPECT_EQ(owner.CountOf("disconnect"), 0);

  // Logoff: the channel and with it the logon connection close.
  ASSERT_EQ(peer->Command("logoff 9"), "OK");
  ASSERT_TRUE(owner.WaitFor("disconnect"));
  EXPECT_TRUE(Closed());
  EXPECT_FALSE(handler->LogonStream()->IsConnect());
  EXPECT_EQ(log.Count("[On-line] receive logoff command 9", LOG_LEVEL_INFO), 1);
  EXPECT_TRUE(log.WaitFor("[On-line] disconnected server(" + PeerName() + ")", LOG_LEVEL_INFO));
  EXPECT_EQ(owner.CountOf("disconnect"), 1);
  EXPECT_EQ(owner.CountOf("online"), 1);
}

TEST_F(LogonServerTest, OnlineLogonAnswers) {
  struct Case {
    const char* online;  // the stand-in's answer, or "refuse-open"
    const char* log;     // null: the host goes on line
    int level;
  } cases[] = {
      {"bare", nullptr, 0},
      {"refuse", "[On-line] logon server failed with 3", LOG_LEVEL_WARNING},
      {"short", "[On-line] received invalid REMOTE_ONLINE_LOGON_MSG,size=8", LOG_LEVEL_WARNING},
      {"badtext", "[On-line] received invalid REMOTE_ONLINE_LOGON_MSG,size=19", LOG_LEVEL_WARNING},
      {"refuse-open", "[On-line] connected server failed", LOG_LEVEL_ERROR},
  };
  ASSERT_TRUE(peer->Set("online_result", "3"));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.online);
    const bool refuse_open = std::string(c.online) == "refuse-open";
    ASSERT_TRUE(peer->Set("open", refuse_open ? "refuse" : "accept"));
    if (!refuse_open) {
      ASSERT_TRUE(peer->Set("online", c.online));
    }
    LogCapture log;
    CLogonHandler* handler = Logon();
    ++n;
    if (!c.log) {
      ASSERT_TRUE(owner.WaitFor("online", 1));
      handler->LogonStream()->Disconnect(0);
    } else {
      EXPECT_TRUE(log.WaitFor(c.log, c.level));
    }
    // The channel's end closes the logon connection.
    ASSERT_TRUE(owner.WaitFor("disconnect", n));
    EXPECT_TRUE(Closed());
  }
  EXPECT_EQ(owner.CountOf("online"), 1);
  EXPECT_EQ(owner.CountOf("logon"), n);
}

TEST_F(LogonServerTest, KeepAliveAnswersAtMostOncePerQuarterOfTheTimeOut) {
  constexpr int kTimeoutMs = 800;
  constexpr int kIntervalMs = 40, kMessages = 40;
  owner.keep_alive_ms = kTimeoutMs;
  ASSERT_TRUE(peer->Set("keepalive_ms", "0"));  // the traffic below only, then silence
  LogCapture log;
  Logon();
  ASSERT_TRUE(owner.WaitFor("online"));
  ASSERT_EQ(peer->Command("traffic " + std::to_string(kIntervalMs) + " " + std::to_string(kMessages)), "OK");
  ASSERT_FALSE(peer->WaitEvent("TRAFFIC-DONE", 1, 20000).empty());
  const int answers = peer->CountEvents("KEEPALIVE");
  EXPECT_GE(answers, 1);
  // The stand-in's own clock gives how long the traffic lasted (on a loaded
  // machine longer than planned); one answer per quarter of the time-out at
  // most, with one to spare for the first and one for the delay of the
  // traffic's arrival.
  const long start = std::stol(peer->WaitEvent("TRAFFIC-START").substr(14));
  const long done = std::stol(peer->WaitEvent("TRAFFIC-DONE").substr(13));
  EXPECT_LE(answers, (done - start) / (kTimeoutMs / 4) + 2);
  EXPECT_LT(answers, kMessages / 2) << peer->Command("list KEEPALIVE");
  EXPECT_EQ(HexOf(peer->WaitEvent("ONLINE 11111")), VelkMessage(0x11111, std::string(20, '\0')));

  // Silence: the channel times out and the logon connection goes with it.
  ASSERT_TRUE(owner.WaitFor("disconnect", 1, 20000));
  EXPECT_TRUE(Closed());
  EXPECT_EQ(owner.CountOf("disconnect"), 1);
}

}  // namespace
