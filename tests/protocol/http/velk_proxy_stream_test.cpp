// The blocking proxy streams: the handshake bytes and refusals against a
// scripted proxy, and HTTP and HTTPS through real proxies (tinyproxy,
// microsocks, dante) to nginx.
#include "protocol/http/velk_proxy_stream.h"

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/socket/velk_socket.h"
#include "protocol/http/http_call.h"
#include "protocol/http/http_request_handler.h"
#include "protocol/http/http_test_nginx.h"
#include "protocol/http/http_test_request.h"
#include "support/child_process.h"
#include "support/real_proxy.h"

using quorv::test::ChildProcess;
using quorv::test::RealProxy;

namespace {

// Writes `text` and reads the echo back.
std::string Echo(velk::istream* s, const std::string& text) {
  // A short write counts as failure. Reading goes on until as many bytes as were sent have come
  // back, a read answers 0 or less, or nothing becomes readable within 5 seconds; whatever arrived
  // is answered, even if it is partial.
  if (s->write(text.data(), static_cast<int>(text.size())) != static_cast<int>(text.size())) return "<write failed>";
  std::string got;
  char buf[256];
  while (got.size() < text.size()) {
    if (velk::readable(s->fd(), 5000) <= 0) break;
    int n = s->read(buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Generous bounds: a loaded machine may take seconds to start a peer.
constexpr int kPeerTimeoutMs = 60000;

// The scripted proxy with one port per mode.
class ScriptedProxy {
 public:
  // Lines are read until READY; each "PORT <mode> <port>" line records a port, and any other line
  // ends the constructor with ready_ still false.
  explicit ScriptedProxy(const std::vector<std::string>& modes = kAllModes)
      : process_(quorv::test::python_peer("proxy_script_server.py", modes)) {
    for (;;) {
      std::string line = process_.read_line(kPeerTimeoutMs);
      if (line == "READY") {
        ready_ = true;
        return;
      }
      if (line.compare(0, 5, "PORT ") != 0) return;
      size_t blank = line.rfind(' ');
      // The mode is the text between "PORT " and the last blank, so "PORT socks5-none 40000"
      // stores 40000 under "socks5-none"; stoi throws if the last word is not a number.
      ports_[line.substr(5, blank - 5)] = static_cast<unsigned short>(std::stoi(line.substr(blank + 1)));
    }
  }
  bool ready() const { return ready_; }
  // operator[] inserts an unknown mode and answers 0 for it.
  unsigned short port(const std::string& mode) { return ports_[mode]; }
  // The next handshake message: "<mode> <hex>"; empty when none came in time.
  std::string message(int timeout_ms) { return process_.wait_for("MSG ", timeout_ms); }

  static const std::vector<std::string> kAllModes;

 private:
  ChildProcess process_;
  std::map<std::string, unsigned short> ports_;
  bool ready_ = false;
};

// The proxy opens one port for each mode in this list, and each case picks its port by mode name.
const std::vector<std::string> ScriptedProxy::kAllModes = {
    "socks5-none", "socks5-auth",   "socks5-badauth", "socks5-refuse", "socks5-fail",
    "socks4-ok",   "socks4-refuse", "http-split",     "http-lower",    "http-407"};

using Decorator = std::function<CRefObj<velk::istream>(velk::istream* tcp)>;

// A case decorates a fresh tcp stream, connects through the mode's port, and expects a connect
// result and the exact messages the proxy logged.
struct ScriptCase {
  const char* name;
  const char* mode;
  Decorator decorate;
  int result;                         // of velk::connect
  std::vector<std::string> messages;  // what the proxy received, hex
};

// The fourth argument to decorate is always "unused" here; get() hands back the decorated stream,
// which is held in the returned reference.
CRefObj<velk::istream> Socks5(const std::string& host, unsigned short port, const std::string& user,
                              const std::string& password, velk::istream* tcp) {
  return velk::socks5proxy_stream::decorate(tcp, host, port, "unused", user, password).get();
}

TEST(VelkProxyStream, HandshakesAgainstAScriptedProxy) {
  using namespace std::placeholders;
  // 256 characters, one more than a length byte can hold, so the handshake must stop after the
  // greeting.
  const std::string long_name(256, 'n');
  const std::string greeting = "05020002";
  const ScriptCase cases[] = {
      {"socks5 without authentication, dotted target",
       "socks5-none",
       std::bind(Socks5, "10.1.2.3", 8080, "", "", _1),
       0,
       {greeting, "050100010a0102031f90"}},
      {"socks5 asks for credentials though none are set",
       "socks5-auth",
       std::bind(Socks5, "host.example", 443, "", "", _1),
       0,
       {greeting, "010000", "05010003" + quorv::test::to_hex("\x0chost.example") + "01bb"}},
      {"socks5 credentials",
       "socks5-auth",
       std::bind(Socks5, "10.0.0.1", 80, "u", "pw", _1),
       0,
       {greeting, "0101" + quorv::test::to_hex("u") + "02" + quorv::test::to_hex("pw"), "050100010a0000010050"}},
      {"socks5 credentials refused",
       "socks5-badauth",
       std::bind(Socks5, "10.0.0.1", 80, "u", "pw", _1),
       -1,
       {greeting, "0101" + quorv::test::to_hex("u") + "02" + quorv::test::to_hex("pw")}},
      {"socks5 no acceptable method", "socks5-refuse", std::bind(Socks5, "10.0.0.1", 80, "", "", _1), -1, {greeting}},
      {"socks5 connect refused",
       "socks5-fail",
       std::bind(Socks5, "10.0.0.1", 80, "", "", _1),
       -1,
       {greeting, "050100010a0000010050"}},
      {"socks5 user too long for its length byte",
       "socks5-auth",
       std::bind(Socks5, "10.0.0.1", 80, std::string(256, 'u'), "pw", _1),
       -1,
       {greeting}},
      {"socks5 host name too long for its length byte",
       "socks5-none",
       std::bind(Socks5, long_name, 80, "", "", _1),
       -1,
       {greeting}},
      {"socks4",
       "socks4-ok",
       [](velk::istream* tcp) -> CRefObj<velk::istream> {
         return velk::socks4proxy_stream::decorate(tcp, "127.0.0.1", 80).get();
       },
       0,
       {"040100507f00000100"}},
      {"socks4 refused",
       "socks4-refuse",
       [](velk::istream* tcp) -> CRefObj<velk::istream> {
         return velk::socks4proxy_stream::decorate(tcp, "10.9.8.7", 8080).get();
       },
       -1,
       {"04011f900a09080700"}},
      {"socks4 target that cannot be resolved",
       "socks4-ok",
       [](velk::istream* tcp) -> CRefObj<velk::istream> {
         return velk::socks4proxy_stream::decorate(tcp, "name.invalid", 80).get();
       },
       -1,
       {}},
      {"http head in pieces, longer than one read",
       "http-split",
       [](velk::istream* tcp) -> CRefObj<velk::istream> {
         return velk::http1proxy_stream::decorate(tcp, "t.example", 443, "u", "pw").get();
       },
       0,
       {quorv::test::to_hex(
           "CONNECT t.example:443 HTTP/1.0\r\nHost: t.example:443\r\nProxy-Authorization: Basic dTpwdw==\r\n\r\n")}},
      {"http 1.0 in lower case; no password, no authorisation",
       "http-lower",
       [](velk::istream* tcp) -> CRefObj<velk::istream> {
         return velk::http1proxy_stream::decorate(tcp, "10.0.0.1", 80, "u", "").get();
       },
       0,
       {quorv::test::to_hex("CONNECT 10.0.0.1:80 HTTP/1.0\r\nHost: 10.0.0.1:80\r\n\r\n")}},
      {"http, an IPv6 literal target in brackets",
       "http-lower",
       [](velk::istream* tcp) -> CRefObj<velk::istream> {
         return velk::http1proxy_stream::decorate(tcp, "::1", 8443, "", "").get();
       },
       0,
       {quorv::test::to_hex("CONNECT [::1]:8443 HTTP/1.0\r\nHost: [::1]:8443\r\n\r\n")}},
      {"http 407",
       "http-407",
       [](velk::istream* tcp) -> CRefObj<velk::istream> {
         return velk::http1proxy_stream::decorate(tcp, "10.0.0.1", 80, "", "").get();
       },
       -1,
       {quorv::test::to_hex("CONNECT 10.0.0.1:80 HTTP/1.0\r\nHost: 10.0.0.1:80\r\n\r\n")}},
  };
  // A single scripted proxy serves every case, so each case has to drain its own messages before
  // the next case runs; the final check in the loop makes sure of that.
  ScriptedProxy proxy;
  ASSERT_TRUE(proxy.ready());
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The decorator is built before connect is called on the raw tcp stream; the messages checked
    // below show that the handshake happens during that connect.
    CRefObj<velk::tcp_stream> tcp(new velk::tcp_stream);
    CRefObj<velk::istream> top = c.decorate(tcp);
    int r = velk::connect(tcp, "127.0.0.1", proxy.port(c.mode), 5000);
    EXPECT_EQ(c.result, r);
    // On success the echo goes through top, the outermost stream, so the bytes pass through the
    // tunnel.
    if (r == 0) {
      EXPECT_EQ("through the tunnel", Echo(top, "through the tunnel"));
    } else {
      EXPECT_EQ(-1, tcp->fd());  // a failed handshake closes the connection
    }
    // Messages are compared in the order the proxy logged them, each prefixed with the mode's
    // name.
    for (const std::string& m : c.messages) EXPECT_EQ(std::string(c.mode) + " " + m, proxy.message(kPeerTimeoutMs));
    // A short wait here is enough to show that no extra message arrived after the expected ones.
    EXPECT_EQ("", proxy.message(300));  // nothing more was sent
  }
}

TEST(VelkProxyStream, CredentialsNeverReachStandardOutput) {
  ScriptedProxy proxy({"http-lower"});
  ASSERT_TRUE(proxy.ready());
  CRefObj<velk::tcp_stream> tcp(new velk::tcp_stream);
  CRefObj<velk::http1proxy_stream> http = velk::http1proxy_stream::decorate(tcp, "10.0.0.1", 80, "alice", "s3cretPW");
  // Standard output is captured only around connect, and fflush runs before the capture is read so
  // that buffered output is included. The test expects the CONNECT line to be printed but neither
  // the password nor its encoded form, while the proxy itself still receives the Basic header.
  testing::internal::CaptureStdout();
  int r = velk::connect(tcp, "127.0.0.1", proxy.port("http-lower"), 5000);
  fflush(stdout);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(0, r);
  EXPECT_NE(std::string::npos, printed.find("CONNECT 10.0.0.1:80"));
  EXPECT_EQ(std::string::npos, printed.find("s3cretPW"));
  EXPECT_EQ(std::string::npos, printed.find("YWxpY2U6czNjcmV0UFc="));  // base64 of alice:s3cretPW
  EXPECT_NE(std::string::npos, proxy.message(kPeerTimeoutMs).find(quorv::test::to_hex("Basic YWxpY2U6czNjcmV0UFc=")));
}

// ---- real proxies to nginx

class RealProxies : public quorv::test::NginxTlsTest {
 protected:
  void SetUp() override {
    NginxTlsTest::SetUp();
    // GTEST_SKIP and fatal assertions in the base SetUp only leave that function, so this check is
    // needed to stop here instead of starting nginx.
    if (IsSkipped() || HasFatalFailure()) return;
    // The reply text includes the scheme, so a result of "hello http" or "hello https" shows which
    // of nginx's ports the tunnel reached.
    nginx_ = StartNginx("nginx", certs_.server_cert, certs_.server_key,
                        "location = /hello { return 200 \"hello $scheme\"; }\n");
    ASSERT_TRUE(nginx_->started());
  }

  // GET /hello over `proxy` to nginx's plain or TLS port; answers the
  // content, or "<error N>" / "<status N>".
  std::string Fetch(const PROXY_INFO& proxy, bool tls) {
    int error = 0;
    unsigned short port = tls ? nginx_->tls_port() : nginx_->port();
    CRefObj<velk::istream> s = http::connect("127.0.0.1", port, tls, 5000, error, proxy);
    if (error != 0) return "<error " + std::to_string(error) + ">";
    auto handler = http::http_handler::decorate(nullptr, "localhost", "/hello", http::GET, "", "");
    int code = handler->call(s, 5000);
    if (code != 0) return "<error " + std::to_string(code) + ">";
    if (handler->response().StatusCode() != 200)
      return "<status " + std::to_string(handler->response().StatusCode()) + ">";
    return handler->response().Content();
  }

  static PROXY_INFO Proxy(int port, const char* type, const char* user = "", const char* password = "") {
    PROXY_INFO p;
    p.host = "127.0.0.1";
    p.port = std::to_string(port);
    p.type = type;
    p.user = user;
    p.password = password;
    return p;
  }

  std::unique_ptr<quorv::test::NginxServer> nginx_;
};

TEST_F(RealProxies, TinyproxyTunnelsHttpAndHttpsWithBasicAuthorisation) {
  if (!quorv::test::have_program("tinyproxy")) GTEST_SKIP() << "tinyproxy missing";
  // This tinyproxy requires credentials, so it is tried with the right password, a wrong one, and
  // none.
  RealProxy tinyproxy = RealProxy::Tinyproxy(dir_.path(), "alice", "s3cret");
  ASSERT_TRUE(tinyproxy.ok());
  int port = tinyproxy.port();
  EXPECT_EQ("hello http", Fetch(Proxy(port, "1", "alice", "s3cret"), false));
  EXPECT_EQ("hello https", Fetch(Proxy(port, "1", "alice", "s3cret"), true));
  EXPECT_EQ("<error -1>", Fetch(Proxy(port, "1", "alice", "wrong"), false));  // 407
  // With no credentials, the connect is refused in the same way as with a wrong password.
  EXPECT_EQ("<error -1>", Fetch(Proxy(port, "1"), true));
}

TEST_F(RealProxies, MicrosocksTunnelsWithAndWithoutCredentials) {
  if (!quorv::test::have_program("microsocks")) GTEST_SKIP() << "microsocks missing";
  RealProxy open = RealProxy::Microsocks();
  // Two instances are started, one open and one that requires credentials, each on its own port.
  RealProxy auth = RealProxy::Microsocks("bob", "pw9");
  ASSERT_TRUE(open.ok());
  ASSERT_TRUE(auth.ok());
  int open_port = open.port(), auth_port = auth.port();
  EXPECT_EQ("hello http", Fetch(Proxy(open_port, "2"), false));
  EXPECT_EQ("hello https", Fetch(Proxy(open_port, "2"), true));
  EXPECT_EQ("hello https", Fetch(Proxy(auth_port, "2", "bob", "pw9"), true));
  // A wrong password on the instance that requires credentials makes connect fail.
  EXPECT_EQ("<error -1>", Fetch(Proxy(auth_port, "2", "bob", "nope"), false));
}

TEST_F(RealProxies, DanteTunnelsSocks4AndSocks5) {
  if (!quorv::test::have_program("danted")) GTEST_SKIP() << "danted missing";
  RealProxy dante = RealProxy::Dante(dir_.path());
  ASSERT_TRUE(dante.ok());
  int port = dante.port();
  EXPECT_EQ("hello http", Fetch(Proxy(port, "3"), false));
  EXPECT_EQ("hello https", Fetch(Proxy(port, "3"), true));
  EXPECT_EQ("hello https", Fetch(Proxy(port, "2"), true));
  // A type the engine does not know goes direct.
  EXPECT_EQ("hello http", Fetch(Proxy(port, "7"), false));
}

}  // namespace
