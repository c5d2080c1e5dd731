// The blocking TLS client stream against openssl s_server with certificates
// made at test time: a good server, an unknown CA, another host name, a
// silent peer, and the extra-CA setting.
#include "core/socket/velk_ssl_stream.h"

#include <mbedtls/error.h>
#include <mbedtls/ssl.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/socket/velk_socket.h"
#include "core/socket/zk_socket.h"
#include "core/tls/tls_trust.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

using quorv::test::ChildProcess;

namespace {

class VelkSslStream : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quorv::test::have_program("openssl")) GTEST_SKIP() << "openssl missing";
    ASSERT_TRUE(quorv::test::make_test_certs(dir_.path(), &certs_));
    SetExtraCaFile(certs_.ca_cert);
  }
  void TearDown() override { SetExtraCaFile(""); }

  // An s_server that answers each line reversed; answers its port.
  unsigned short StartServer(const std::string& cert, const std::string& key,
                             const std::vector<std::string>& extra = {}) {
    int port = quorv::test::free_tcp_port();
    std::vector<std::string> argv{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert,
                                  "-key",    key,        "-rev"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server_.reset(new ChildProcess(argv));
    EXPECT_EQ("", server_->wait_for("ACCEPT"));
    return static_cast<unsigned short>(port);
  }

  // A TLS chain over TCP, connected to 127.0.0.1:port.
  int Connect(unsigned short port, CRefObj<velk::ssl_stream>* out, const std::string& hostname = "") {
    CRefObj<velk::tcp_stream> tcp(new velk::tcp_stream);
    *out = velk::stream_decorate<velk::ssl_stream>(tcp, hostname);
    return velk::connect(tcp, "127.0.0.1", port, 5000);
  }

  quorv::test::TempDir dir_;
  quorv::test::TestCerts certs_;
  std::unique_ptr<ChildProcess> server_;
};

constexpr int kCaseDeadlineMs = 20000;

// Runs `step` on a thread of its own; when it has not finished within `ms`,
// `unblock` ends what it waits for. Answers whether it finished in time.
bool FinishesWithin(int ms, const std::function<void()>& step, const std::function<void()>& unblock) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread runner([&] {
    step();
    done.set_value();
  });
  bool in_time = finished.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
  if (!in_time) unblock();
  runner.join();
  return in_time;
}

std::string ReadBytes(velk::istream* s, size_t want) {
  std::string line;
  char buf[4096];
  while (line.size() < want) {
    if (velk::readable(s->fd(), 10000) <= 0) break;
    int n = s->read(buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  return line;
}

}  // namespace

TEST_F(VelkSslStream, TrustedServerCarriesData) {
  for (const std::vector<std::string>& version : {std::vector<std::string>{}, {"-tls1_2"}}) {
    unsigned short port = StartServer(certs_.server_cert, certs_.server_key, version);
    // Checked against the host connected to (an iPAddress entry in the
    // certificate), then against an explicit name and an IPv6 address.
    for (const char* name : {"", "localhost", "::1"}) {
      SCOPED_TRACE(name);
      CRefObj<velk::ssl_stream> tls;
      ASSERT_EQ(0, Connect(port, &tls, name));
      EXPECT_TRUE(tls->had_connected());
      EXPECT_EQ(MBEDTLS_SSL_HANDSHAKE_OVER, tls->handshake_state());
      std::string big;  // more than one TLS record
      for (int i = 0; i < 400; ++i) big += std::string(97, 'a') + "bc\n";
      EXPECT_EQ(static_cast<int>(big.size()), tls->write(big.data(), static_cast<int>(big.size())));
      std::string back = ReadBytes(tls, big.size());
      ASSERT_EQ(big.size(), back.size());
      EXPECT_EQ("cb", back.substr(0, 2));
      EXPECT_EQ("cb", back.substr(back.size() - 100, 2));
      tls->disconnect(0);
      EXPECT_EQ(-1, tls->fd());
    }
  }
}

TEST_F(VelkSslStream, UntrustedOrMisnamedServersAreRefused) {
  struct Case {
    std::string cert, key, hostname;
  } cases[] = {
      {certs_.wrong_ca_server_cert, certs_.wrong_ca_server_key, "localhost"},  // unknown CA
      {certs_.other_host_cert, certs_.other_host_key, ""},                     // other host name
      {certs_.server_cert, certs_.server_key, "other.invalid"},                // name asked for differs
      {certs_.other_address_cert, certs_.other_address_key, ""},               // another address
      {certs_.dns_address_cert, certs_.dns_address_key, "127.0.0.1"},          // the address as a DNS name only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert + " " + c.hostname);
    unsigned short port = StartServer(c.cert, c.key);
    CRefObj<velk::ssl_stream> tls;
    // A stream that took the server would wait for its data: the case has a
    // deadline of its own, after which the server is stopped to free it.
    bool in_time = FinishesWithin(
        kCaseDeadlineMs,
        [&] {
          EXPECT_EQ(MBEDTLS_ERR_X509_CERT_VERIFY_FAILED, Connect(port, &tls, c.hostname));
          EXPECT_FALSE(tls->had_connected());
          char b[4];
          EXPECT_EQ(-1, tls->read(b, sizeof b));
          EXPECT_EQ(-1, tls->write("x", 1));
        },
        [&] { server_.reset(); });
    EXPECT_TRUE(in_time) << "the refusal did not come within " << kCaseDeadlineMs << " ms";
  }
  // Without the extra CA file the test CA is unknown.
  SetExtraCaFile("");
  unsigned short port = StartServer(certs_.server_cert, certs_.server_key);
  CRefObj<velk::ssl_stream> tls;
  EXPECT_EQ(MBEDTLS_ERR_X509_CERT_VERIFY_FAILED, Connect(port, &tls));
}

TEST_F(VelkSslStream, SilentPeerTimesOutAndRefusedPortFails) {
  // The kernel completes the TCP connect on a listening socket; nobody speaks.
  CZKSocket listener;
  ASSERT_TRUE(listener.Create(0, SOCK_STREAM, "127.0.0.1"));
  ASSERT_TRUE(listener.Listen(4));
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(listener.GetHandle(), reinterpret_cast<sockaddr*>(&a), &len);
  CRefObj<velk::tcp_stream> tcp(new velk::tcp_stream);
  CRefObj<velk::ssl_stream> tls = velk::stream_decorate<velk::ssl_stream>(tcp);
  tls->set_handshake_timeout(300);
  EXPECT_EQ(MBEDTLS_ERR_SSL_TIMEOUT, velk::connect(tcp, "127.0.0.1", ntohs(a.sin_port), 5000));
  EXPECT_FALSE(tls->had_connected());

  CRefObj<velk::ssl_stream> refused;
  EXPECT_EQ(-1, Connect(static_cast<unsigned short>(quorv::test::free_tcp_port()), &refused));
  EXPECT_EQ(-1, refused->fd());
}

TEST(VelkSslErrorText, PerThreadText) {
  EXPECT_NE(std::string(), velk::error_polarssl_string(MBEDTLS_ERR_SSL_TIMEOUT));
}
