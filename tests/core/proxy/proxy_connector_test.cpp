// The proxy connectors over a scripted inner stream: the bytes they send, how
// they read the proxy's replies, when they hand over and when they refuse;
// and the address helpers of the proxy code.
#include "core/proxy/proxy_connector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/tick.h"
#include "core/proxy/http_proxy_connector.h"
#include "core/proxy/proxy_address.h"
#include "core/proxy/socks4_proxy_connector.h"
#include "core/proxy/socks5_proxy_connector.h"
#include "core/stream/stream_decorator.h"
#include "support/scripted_stream.h"

namespace {

using quorv::test::RecordingHandler;
using quorv::test::ScriptedStream;
using NT = IBaseStream::NotifyType;

// Turns a list of byte values into a string, one char per value, so Bytes({5, 0}) yields the two
// bytes 0x05 0x00 that a SOCKS reply would carry.
std::string Bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// Each Run replaces inner_ with a fresh scripted stream and clears the shared handler, so the
// checks after a Run concern only that run's bytes and notices.
class ProxyConnectorTest : public ::testing::Test {
 protected:
  // Builds connector T over a fresh scripted stream that will answer `reply`,
  // with the recording handler above it, and connects.
  template <class T>
  T* Run(const std::string& dest, const std::string& reply, const char* user = nullptr,
         const char* password = nullptr) {
    // The one handler_ serves every run of a test's loop, so old notices must go or Codes() would
    // mix runs.
    handler_.Clear();
    inner_ = new ScriptedStream(IBaseStream::connecting, false);
    T* connector = StreamDecorator<T>(inner_);
    // The destination is set before Connect because the connector writes its request as soon as
    // the inner stream connects.
    connector->Setting(dest.c_str());
    if (user) connector->SetAuth(user, password);
    connector->Handler(&handler_);
    // The reply is scripted before Connect so it is waiting when the connector reads; an empty
    // reply scripts nothing, leaving the connector mid-handshake so a test can look at just the
    // request it wrote.
    if (!reply.empty()) inner_->ScriptRead(reply);
    inner_->Connect();
    return connector;
  }

  // Handed over: the handler got client_connect (from the inner stream, now
  // its handler directly), and the proxy's next byte reaches it.
  void ExpectHandedOver(IBaseStream* connector, const std::string& next) {
    // Exactly one notice: the connector's own handshake reads produced nothing the handler saw.
    ASSERT_EQ(handler_.Codes(), std::vector<NT>{IBaseStream::client_connect});
    // The notice comes from inner_, not the connector, which shows the connector stepped out of
    // the chain after the handshake.
    EXPECT_EQ(handler_.Notices()[0].stream, static_cast<IBaseStream*>(inner_));
    EXPECT_EQ(inner_->Handler(), &handler_);
    EXPECT_TRUE(connector->IsConnect());
    // The bytes scripted after the proxy's reply (the trailing "N") must still arrive, which
    // proves the connector read exactly the reply and no byte more.
    ASSERT_GE(connector->Read(nullptr, next.size(), kInfiniteMs), 0);
    ASSERT_TRUE(handler_.WaitFor(IBaseStream::read_completed, 1, 0));
    EXPECT_EQ(handler_.Notices().back().data, next);
  }

  // A refusal closes the inner stream with code 0 and the handler sees only client_disconnect,
  // never client_connect.
  void ExpectRefused() {
    EXPECT_TRUE(inner_->IsClosed());
    EXPECT_EQ(inner_->DisconnectCode(), 0);
    EXPECT_EQ(handler_.Codes(), std::vector<NT>{IBaseStream::client_disconnect});
  }

  RecordingHandler handler_;  // outlives the streams
  CRefObj<ScriptedStream> inner_;
};

// The request is HTTP/1.0 with a Host header equal to the destination, and ends with an empty
// line.
TEST_F(ProxyConnectorTest, HttpConnectRequestWithAndWithoutAuthorisation) {
  Run<CHttpProxyConnector>("example.org:443", "");
  EXPECT_EQ(inner_->Written(), "CONNECT example.org:443 HTTP/1.0\r\nHost: example.org:443\r\n\r\n");
  Run<CHttpProxyConnector>("example.org:443", "", "user", "");  // no password: no authorisation
  EXPECT_EQ(inner_->Written(), "CONNECT example.org:443 HTTP/1.0\r\nHost: example.org:443\r\n\r\n");
  // With both user and password the header carries the Base64 form of user, ':' and password.
  Run<CHttpProxyConnector>("10.1.2.3:8443", "", "Aladdin", "open sesame");
  EXPECT_EQ(inner_->Written(),
            "CONNECT 10.1.2.3:8443 HTTP/1.0\r\nHost: 10.1.2.3:8443\r\nProxy-Authorization: Basic "
            "QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
}

// Only the status line decides: an "http/" prefix in any case and a three-digit 2xx code hand
// over; headers, a four-digit code or a non-HTTP line do not.
TEST_F(ProxyConnectorTest, HttpReplyStatusLineDecides) {
  struct {
    const char* reply;
    bool handed_over;
  } cases[] = {
      {"HTTP/1.0 200 Connection established\r\n\r\n", true},
      {"http/1.1 200 OK\r\nProxy-Agent: test\r\n\r\n", true},
      {"HTTP/1.1 206 Partial\r\n\r\n", true},
      {"HTTP/1.1 200\r\n\r\n", true},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", false},
      {"HTTP/1.1 403 Forbidden\r\nX-Note: HTTP/1.1 200 OK\r\n\r\n", false},  // only the status line counts
      {"HTTP/1.1 2000 Odd\r\n\r\n", false},
      {"SSH-2.0-OpenSSH\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // "N" is appended as the first byte after the reply head, the byte ExpectHandedOver looks for.
    IBaseStream* connector = Run<CHttpProxyConnector>("localhost:443", std::string(c.reply) + "N");
    if (c.handed_over) {
      ExpectHandedOver(connector, "N");
    } else {
      ExpectRefused();
    }
  }
}

// Each refusal here happens before or instead of a handshake, so the handler sees a disconnect and
// nothing else.
TEST_F(ProxyConnectorTest, HttpRefusesWhatItCannotSendOrRead) {
  // A reply head that never ends is not read without bound.
  Run<CHttpProxyConnector>("localhost:443", "HTTP/1.1 200 OK\r\n" + std::string(20000, 'a'));
  ExpectRefused();
  // A destination that would change the request is not sent.
  for (const char* dest : {"host:1 HTTP/1.0\r\nX: y", "host\n:1", "", "a b:1"}) {
    Run<CHttpProxyConnector>(dest, "");
    ExpectRefused();
    EXPECT_EQ(inner_->Written(), "");
  }
  // Credentials whose Base64 form would not fit are refused, not cut.
  std::string user(100, 'u'), password(48, 'p');  // 149 bytes with the ':' -> 200 characters
  // Base64 length is 4 * ceil(n / 3): 149 and 148 bytes give 4 * 50 = 200, 147 gives 4 * 49 = 196,
  // so the limit lies between 196 accepted and 200 refused.
  Run<CHttpProxyConnector>("localhost:443", "", user.c_str(), password.c_str());
  ExpectRefused();
  EXPECT_EQ(inner_->Written(), "");
  password.resize(47);  // 148 bytes -> 200 characters still
  Run<CHttpProxyConnector>("localhost:443", "", user.c_str(), password.c_str());
  ExpectRefused();
  password.resize(46);  // 147 bytes -> 196 characters
  Run<CHttpProxyConnector>("localhost:443", "", user.c_str(), password.c_str());
  // Not closed only because no reply is scripted; the connector has sent its request and waits.
  EXPECT_FALSE(inner_->IsClosed());
  EXPECT_NE(inner_->Written().find("Proxy-Authorization: Basic "), std::string::npos);
}

// A SOCKS4 reply is 8 bytes whose second byte decides: 0x5A grants and 0x5B refuses.
TEST_F(ProxyConnectorTest, Socks4RequestAndReply) {
  const std::string granted = Bytes({0, 0x5A, 0, 0, 0, 0, 0, 0});
  IBaseStream* connector = Run<CSocks4ProxyConnector>("127.0.0.1:443", granted + "N", "user", "secret");
  // Version 4, command 1, port 443 big-endian (0x01BB), the IPv4 address, then the zero byte
  // ending an empty user id, even though a user was given.
  EXPECT_EQ(inner_->Written(), Bytes({4, 1, 0x01, 0xBB, 127, 0, 0, 1, 0}));  // no user id ever
  ExpectHandedOver(connector, "N");
  // The peer name reported is the destination, not the proxy.
  EXPECT_STREQ(connector->GetPeerName(), "127.0.0.1:443");

  // Port 8080 is 0x1F90; the name is resolved here, not by the proxy.
  Run<CSocks4ProxyConnector>("localhost:8080", "");
  EXPECT_EQ(inner_->Written(), Bytes({4, 1, 0x1F, 0x90, 127, 0, 0, 1, 0}));  // looked up locally

  Run<CSocks4ProxyConnector>("no-such-host.invalid:80", "");
  EXPECT_EQ(inner_->Written(), Bytes({4, 1, 0, 80, 255, 255, 255, 255, 0}));

  Run<CSocks4ProxyConnector>("127.0.0.1:443", Bytes({0, 0x5B, 0, 0, 0, 0, 0, 0}));
  ExpectRefused();
}

TEST_F(ProxyConnectorTest, Socks5MethodChoices) {
  // The greeting always offers two methods, 0 (none) and 2 (user/password), even with no user, as
  // the next test also shows.
  const std::string greeting = Bytes({5, 2, 0, 2});
  const std::string connect_ip = Bytes({5, 1, 0, 1, 10, 0, 0, 7, 0x01, 0xBB});
  const std::string ok_reply = Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  struct {
    const char* what;
    std::string method_reply;
    const char* user;
    std::string written_after_greeting;
    bool refused;
  } cases[] = {
      {"no authentication", Bytes({5, 0}), "u", connect_ip, false},
      {"user/password", Bytes({5, 2}) + Bytes({1, 0}), "user",
       Bytes({1, 4, 'u', 's', 'e', 'r', 6, 's', 'e', 'c', 'r', 'e', 't'}) + connect_ip, false},
      {"user/password with an empty user", Bytes({5, 2}) + Bytes({1, 0}), "", Bytes({1, 0, 0}) + connect_ip, false},
      {"no acceptable method from a v5 proxy", Bytes({5, 0xFF}), "u", connect_ip, false},
      {"not a v5 proxy", Bytes({4, 0xFF}), "u", "", true},
      {"authentication refused", Bytes({5, 2}) + Bytes({1, 1}), "user",
       Bytes({1, 4, 'u', 's', 'e', 'r', 6, 's', 'e', 'c', 'r', 'e', 't'}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IBaseStream* connector =
        Run<CSocks5ProxyConnector>("10.0.0.7:443", c.method_reply + ok_reply + "N", c.user, *c.user ? "secret" : "");
    EXPECT_EQ(inner_->Written(), greeting + c.written_after_greeting);
    if (c.refused) {
      ExpectRefused();
    } else {
      ExpectHandedOver(connector, "N");
    }
  }
}

TEST_F(ProxyConnectorTest, Socks5DestinationsAndRepliesByAddressType) {
  const std::string method_none = Bytes({5, 0});
  // A host name goes as a domain name; the reply's bound address, whatever its
  // type, is read and dropped.
  struct {
    const char* what;
    std::string reply;
  } replies[] = {
      {"IPv4", Bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 80})},
      {"domain", Bytes({5, 0, 0, 3, 9}) + "localhost" + Bytes({0, 80})},
      {"IPv6", Bytes({5, 0, 0, 4}) + std::string(16, '\x01') + Bytes({0, 80})},
  };
  for (const auto& r : replies) {
    SCOPED_TRACE(r.what);
    IBaseStream* connector = Run<CSocks5ProxyConnector>("example.org:8443", method_none + r.reply + "N");
    // A host name goes as address type 3 with its length (11) before it; port 8443 is 0x20FB.
    EXPECT_EQ(inner_->Written(), Bytes({5, 2, 0, 2}) + Bytes({5, 1, 0, 3, 11}) + "example.org" + Bytes({0x20, 0xFB}));
    ExpectHandedOver(connector, "N");
  }

  // A non-zero reply code (here 5) refuses.
  Run<CSocks5ProxyConnector>("example.org:443", method_none + Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
  ExpectRefused();
  // Address type 9 is unknown, so the connector cannot tell how long the bound address is and
  // refuses.
  Run<CSocks5ProxyConnector>("example.org:443", method_none + Bytes({5, 0, 0, 9, 0, 0}));
  ExpectRefused();

  // Over-long names and credentials fail instead of being cut.
  std::string name(256, 'n');
  // 256 bytes do not fit the one-byte length field; only the greeting went out, and 255 bytes are
  // still accepted below.
  Run<CSocks5ProxyConnector>(name + ":443", method_none);
  ExpectRefused();
  EXPECT_EQ(inner_->Written(), Bytes({5, 2, 0, 2}));
  Run<CSocks5ProxyConnector>(name.substr(1) + ":443", method_none);
  EXPECT_FALSE(inner_->IsClosed());
  std::string user(256, 'u');
  // The method reply picks user/password, but a 256-byte user cannot be encoded, so the
  // subnegotiation is never written.
  Run<CSocks5ProxyConnector>("example.org:443", Bytes({5, 2}), user.c_str(), "pw");
  ExpectRefused();
  EXPECT_EQ(inner_->Written(), Bytes({5, 2, 0, 2}));
}

TEST_F(ProxyConnectorTest, FactoryAndDisconnectPassing) {
  std::string host = "proxy";
  int port = 3128;
  CRefObj<ScriptedStream> inner(new ScriptedStream(IBaseStream::connecting, false));
  // An unknown proxy type or a missing inner stream yields no connector.
  EXPECT_EQ(GetProxyConnector(host, port, "u", "p", "", static_cast<ProxyType>(0), inner), nullptr);
  EXPECT_EQ(GetProxyConnector(host, port, "u", "p", "", PROXY_HTTP, nullptr), nullptr);

  // Empty password: the HTTP connector offers no authorisation.
  IBaseStream* s = GetProxyConnector(host, port, "u", "", "", PROXY_HTTP, inner);
  ASSERT_NE(s, nullptr);
  auto* http = dynamic_cast<CHttpProxyConnector*>(s);
  ASSERT_NE(http, nullptr);
  http->Setting("dest.example:443");
  EXPECT_STREQ(s->GetPeerName(), "dest.example:443");
  s->Handler(&handler_);
  inner->Connect();
  EXPECT_EQ(inner->Written(), "CONNECT dest.example:443 HTTP/1.0\r\nHost: dest.example:443\r\n\r\n");

  // A disconnect during the handshake reaches the handler with the inner stream.
  inner->Disconnect(0);
  ASSERT_EQ(handler_.Codes(), std::vector<NT>{IBaseStream::client_disconnect});
  EXPECT_EQ(handler_.Notices()[0].stream, static_cast<IBaseStream*>(inner));

  CRefObj<ScriptedStream> other(new ScriptedStream(IBaseStream::connecting, false));
  EXPECT_NE(dynamic_cast<CSocks5ProxyConnector*>(GetProxyConnector(host, port, "u", "p", "", PROXY_SOCKS5, other)),
            nullptr);
  CRefObj<ScriptedStream> third(new ScriptedStream(IBaseStream::connecting, false));
  EXPECT_NE(dynamic_cast<CSocks4ProxyConnector*>(GetProxyConnector(host, port, "u", "p", "", PROXY_SOCKS4, third)),
            nullptr);
}

TEST(ProxyAddress, JoinAndSplit) {
  EXPECT_EQ(IpUnionPort("10.0.0.1", 8080), "10.0.0.1:8080");
  // A null address gives an empty string, not ":8080".
  EXPECT_EQ(IpUnionPort(nullptr, 8080), "");

  struct {
    const char* text;
    bool ok;
    const char* ip;
    int port;
  } cases[] = {
      {"10.0.0.1:443", true, "10.0.0.1", 443},
      {"localhost:80", true, "127.0.0.1", 80},                        // looked up
      {"no-such-host.invalid:81", true, "no-such-host.invalid", 81},  // kept when the lookup fails
      {"10.0.0.1:x", true, "10.0.0.1", 0},
      {"10.0.0.1", false, "unchanged", -1},
  };
  for (const auto& c : cases) {
    std::string ip = "unchanged";
    int port = -1;
    EXPECT_EQ(GetAddress(c.text, ip, port), c.ok) << c.text;
    EXPECT_EQ(ip, c.ip) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
  // The text is cut at 127 characters: a ':' beyond is not seen.
  std::string ip = "unchanged";
  int port = -1;
  // The text is 130 characters with its ':' at index 127, past the cut, so no separator is found.
  EXPECT_FALSE(GetAddress((std::string(127, 'h') + ":80").c_str(), ip, port));

  std::string left, right;
  // The split is at the first separator; the rest, later separators included, goes to the right.
  Separater("host:80:x", left, right, ':');
  EXPECT_EQ(left, "host");
  EXPECT_EQ(right, "80:x");
  // Without a separator both sides get the whole text.
  Separater("plain", left, right, ':');
  EXPECT_EQ(left, "plain");
  EXPECT_EQ(right, "plain");
}

}  // namespace
