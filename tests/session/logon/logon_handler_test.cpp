// The logon handler over a scripted stream: the login request text, the two
// orders of response and send confirmation, the bounds of the response, the
// login time-out and the hand-over to the multiplexer.
#include "session/logon/logon_handler.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "core/base/file_log.h"
#include "core/codec/url_code.h"
#include "core/reactor/reactor.h"
#include "session/hostinfo/host_names.h"
#include "session/wire_constants.h"
#include "support/fake_logon_owner.h"
#include "support/log_capture.h"
#include "support/net_namespace.h"
#include "support/scripted_stream.h"
#include "support/wait_until.h"
#include "support/wire_bytes.h"

namespace {

using quorv::test::FakeLogonOwner;
using quorv::test::LogCapture;
using quorv::test::MultiplexFrame;
using quorv::test::ScriptedStream;
using quorv::test::VelkMessage;

constexpr char kServer[] = "logon.example:443";

// A login response body: the fixed 20 bytes and the text; `text_length`
// overrides the length field.
std::string LoginRes(uint32_t result, const std::string& text = "", int text_length = -1) {
  std::string body(20, '\0');
  std::memcpy(&body[0], &result, 4);
  const unsigned char ip[4] = {198, 51, 100, 9};
  std::memcpy(&body[4], ip, 4);
  const uint16_t value = 0xBEEF;
  std::memcpy(&body[8], &value, 2);
  const uint32_t host_id = 4242;
  std::memcpy(&body[12], &host_id, 4);
  const uint16_t length = static_cast<uint16_t>(text_length < 0 ? text.size() : text_length);
  std::memcpy(&body[16], &length, 2);
  return body + text;
}

std::string OsName() {
  struct utsname u;
  EXPECT_EQ(::uname(&u), 0);
  return std::string(u.sysname) + " " + u.release;
}

std::string HostName() {
  char name[260] = {};
  EXPECT_EQ(::gethostname(name, sizeof name - 1), 0);
  return name;
}

TEST(GenerateLoginReq, AccountFastCodeAndTheTenCharacterRule) {
  const std::string tail = "&ver=31789&pcname=" + url_encode(HostName()) + "&osname=" + url_encode(OsName());
  struct Case {
    const char *user, *pass, *fastcode, *fastpwd;
    std::string text;
  } cases[] = {
      {"alice", "s3cret", "", "", "code=alice&psw=s3cret" + tail},
      // Account and fast code together, whatever the code's length.
      {"alice", "s3cret", "k12", "pw", "code=alice&psw=s3cret&fastcode=k12&fastpwd=pw" + tail},
      {"alice", "", "k123456789", "", "code=alice&psw=&fastcode=k123456789&fastpwd=" + tail},
      {"", "", "k123456789", "pw", "fastcode=k123456789&fastpwd=pw" + tail},
      {"", "ignored", "k12345678", "pw", ""},
      {"", "", "k1234567890", "pw", ""},
      {"", "", "", "", ""},
      // The credentials go in as they stand.
      {"a b&c=d", "%", "", "", "code=a b&c=d&psw=%" + tail},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CLogonHandler::GenerateLoginReq(c.user, c.pass, c.fastcode, c.fastpwd), c.text) << c.user;
  }
}

TEST(GenerateLoginReq, HostNameIsUrlEncoded) {
  if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs namespaces (root)";
  EXPECT_EQ(quorv::test::run_in_net_namespace([] {
              const char name[] = "my host";
              ASSERT_EQ(::sethostname(name, sizeof name - 1), 0);
              const std::string text = CLogonHandler::GenerateLoginReq("u", "p", "", "");
              EXPECT_NE(text.find("&pcname=my%20host&osname="), std::string::npos) << text;
              EXPECT_EQ(LocalHostName(), "my host");
            }),
            0);
}

class LogonHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    owner.logon_timer = &timer_reactor;
    ASSERT_TRUE(timer_reactor.Run(1));
    stream = new ScriptedStream(IBaseStream::connecting, false);
    handler = CLogonHandler::Decorate(stream.get(), &owner, 0, kServer, "alice", "pw", "", "", true);
    ASSERT_NE(handler.get(), nullptr);
  }
  void TearDown() override {
    stream->Disconnect(0);
    handler = nullptr;
    stream = nullptr;
    timer_reactor.Stop();
  }

  // The bytes written after the preamble and the login request.
  std::string WrittenAfterLogin() {
    const std::string all = stream->Written();
    const size_t preamble = all.find("\r\n\r\n");
    EXPECT_NE(preamble, std::string::npos);
    const size_t login = preamble + 4;
    uint32_t length = 0;
    std::memcpy(&length, all.data() + login + 8, 4);
    return all.substr(login + length);
  }

  CReactor timer_reactor;
  FakeLogonOwner owner;
  CRefObj<ScriptedStream> stream;
  CRefObj<CLogonHandler> handler;
};

TEST_F(LogonHandlerTest, ResponseBeforeTheSendConfirmationCompletesAtTheConfirmation) {
  stream->BlockWrites(true);
  stream->Connect();
  stream->Feed(VelkMessage(quorv::kMsgLoginResponse, LoginRes(0)));
  EXPECT_EQ(owner.CountOf("logon"), 0);
  EXPECT_EQ(handler->Multiplexer(), nullptr);
  EXPECT_TRUE(owner.Get(owner.host_id).set);  // the values go over at once

  stream->Unblock();
  ASSERT_EQ(owner.CountOf("logon"), 1);
  EXPECT_NE(handler->Multiplexer(), nullptr);
  const auto logon = owner.Last("logon");
  EXPECT_EQ(logon.result, 0u);
  EXPECT_EQ(logon.response_value, 0xBEEF);
  const unsigned char ip[4] = {198, 51, 100, 9};
  uint32_t expected_ip;
  std::memcpy(&expected_ip, ip, 4);
  EXPECT_EQ(logon.public_address, expected_ip);
  EXPECT_EQ(owner.CountOf("disconnect"), 0);
}

TEST_F(LogonHandlerTest, ResponseAfterTheConfirmationCompletesAtOnceAndFramesBehindItGoToTheMultiplexer) {
  LogCapture log;
  stream->Connect();
  EXPECT_EQ(owner.CountOf("logon"), 0);
  // The response and a server's open request in one piece: the open request
  // must reach the multiplexer, which refuses it (no accept is pending).
  stream->Feed(VelkMessage(quorv::kMsgLoginResponse, LoginRes(0)) + MultiplexFrame(1, 0, 77));
  ASSERT_EQ(owner.CountOf("logon"), 1);
  EXPECT_EQ(WrittenAfterLogin(), MultiplexFrame(2, 77, 0));
  EXPECT_EQ(log.Count("[Logon] logon server OK. public ip:198.51.100.9", LOG_LEVEL_INFO), 1);

  // Once the multiplexer owns the connection, its end is reported once.
  stream->Disconnect(0);
  EXPECT_EQ(owner.CountOf("disconnect"), 1);
  EXPECT_EQ(owner.CountOf("logon"), 1);
  EXPECT_EQ(log.Count("[Logon] disconnected server()", LOG_LEVEL_INFO), 1);
}

TEST_F(LogonHandlerTest, ResponseTextMustLieInsideTheMessage) {
  struct Case {
    std::string body;
    bool accepted;
  } cases[] = {
      {LoginRes(0, "vpn=abc\r"), true},
      {LoginRes(0, "vpn=abc\r", 8) + "trailing", true},  // shorter than the body is fine
      {LoginRes(0, "vpn=abc\r", 9), false},              // one byte past the body
      {LoginRes(0, "", 0xFFFF), false},
      {LoginRes(16, "x", 2), false},
      {LoginRes(0).substr(0, 19), false},  // shorter than the fixed part
      {LoginRes(0).substr(0, 4), false},
      {LoginRes(0).substr(0, 3), false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.body));
    TearDown();
    FakeLogonOwner fresh;
    fresh.logon_timer = &timer_reactor;
    ASSERT_TRUE(timer_reactor.Run(1));
    stream = new ScriptedStream(IBaseStream::connecting, false);
    handler = CLogonHandler::Decorate(stream.get(), &fresh, 0, kServer, "alice", "pw", "", "", true);
    LogCapture log;
    stream->Connect();
    // An exact copy on the heap, so that any read past it is caught.
    stream->Feed(VelkMessage(quorv::kMsgLoginResponse, c.body));
    EXPECT_EQ(fresh.CountOf("logon"), c.accepted ? 1 : 0);
    EXPECT_EQ(stream->IsClosed(), !c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(log.Count("[Logon] received invalid REMT_LOGIN_RES_STRUCT", LOG_LEVEL_ERROR), 1);
      EXPECT_FALSE(fresh.Get(fresh.host_id).set);
      EXPECT_EQ(fresh.CountOf("disconnect"), 1);
      EXPECT_EQ(fresh.Last("disconnect").result, 0u);
    } else {
      EXPECT_EQ(fresh.Get(fresh.vpn_server).text, "ab");  // without its closing character
    }
    stream->Disconnect(0);
    handler = nullptr;
  }
}

TEST_F(LogonHandlerTest, TimeOutClosesTheConnectionAndIsReportedOnce) {
  owner.login_timeout_ms = 50;
  LogCapture log;
  stream->Connect();
  ASSERT_TRUE(owner.WaitFor("disconnect"));
  // The time-out tells the owner first and closes the connection after, on
  // the timer's thread.
  EXPECT_TRUE(quorv::test::wait_until([&] { return stream->IsClosed(); }));
  EXPECT_EQ(log.Count("[Logon] connected timeout", LOG_LEVEL_ERROR), 1);
  EXPECT_EQ(log.Count("[Logon] disconnected server()", LOG_LEVEL_INFO), 1);
  // A response that was already on its way changes nothing (Feed delivers
  // on this thread).
  stream->Feed(VelkMessage(quorv::kMsgLoginResponse, LoginRes(0)));
  EXPECT_EQ(owner.CountOf("disconnect"), 1);
  EXPECT_EQ(owner.CountOf("logon"), 0);
}

TEST_F(LogonHandlerTest, CompletedOrFailedLogonsNeverTimeOut) {
  owner.login_timeout_ms = 50;
  stream->Connect();
  stream->Feed(VelkMessage(quorv::kMsgLoginResponse, LoginRes(0)));
  ASSERT_EQ(owner.CountOf("logon"), 1);

  CRefObj<ScriptedStream> refused = new ScriptedStream(IBaseStream::connecting, false);
  CRefObj<CLogonHandler> other =
      CLogonHandler::Decorate(refused.get(), &owner, 0, kServer, "alice", "bad", "", "", true);
  refused->Connect();
  refused->Feed(VelkMessage(quorv::kMsgLoginResponse, LoginRes(2)));
  EXPECT_EQ(owner.CountOf("disconnect"), 1);
  EXPECT_EQ(owner.Last("disconnect").result, 2u);

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(stream->IsClosed());
  EXPECT_EQ(owner.CountOf("disconnect"), 1);
}

TEST_F(LogonHandlerTest, AConnectThatFailsIsReportedAsAFailedConnect) {
  LogCapture log;
  stream->Disconnect(0);  // never connected
  EXPECT_EQ(owner.CountOf("disconnect"), 1);
  EXPECT_FALSE(owner.Last("disconnect").had_connected);
  EXPECT_EQ(log.Count("[Logon] connected server failed", LOG_LEVEL_ERROR), 1);
}

}  // namespace
