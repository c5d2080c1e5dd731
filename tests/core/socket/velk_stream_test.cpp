// The blocking stream chain over TCP: connect results, closing, the chain's
// lifetime, and the socket helpers, against a Python echo peer on loopback.
#include "core/socket/velk_stream.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/socket/velk_socket.h"
#include "core/socket/zk_socket.h"
#include "support/child_process.h"

using quorv::test::ChildProcess;

namespace {

int g_destroyed = 0;

// A decorator that passes traffic through and records the events it sees.
class probe_stream : public velk::istream {
 public:
  explicit probe_stream(velk::istream* inner, int answer) : answer_(answer) {}
  ~probe_stream() override { ++g_destroyed; }
  int read(void* b, int n) override { return lower()->read(b, n); }
  int write(const void* d, int n) override { return lower()->write(d, n); }
  int fd() override { return lower()->fd(); }
  int on_connect() override {
    ++connects;
    return answer_;
  }
  int on_disconnect(int code) override {
    disconnects.push_back(code);
    return 0;
  }
  int connects = 0;
  std::vector<int> disconnects;

 private:
  int answer_;
};

unsigned short ListeningPort(const CZKSocket& s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(s.GetHandle(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace

TEST(VelkStream, ConnectResults) {
  CRefObj<velk::tcp_stream> tcp(new velk::tcp_stream);
  int fd = tcp->fd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(-1, velk::connect(tcp, "", 80, 1000));
  EXPECT_EQ(-1, velk::connect(tcp, nullptr, 80, 1000));
  EXPECT_EQ(fd, tcp->fd());  // untouched

  // Nothing listens: a failure (not success) and the socket is closed; the
  // event reached the decorator.
  CRefObj<probe_stream> probe = velk::stream_decorate<probe_stream>(tcp, 0);
  int port = quorv::test::free_tcp_port();
  EXPECT_EQ(-1, velk::connect(tcp, "127.0.0.1", static_cast<unsigned short>(port), 5000));
  EXPECT_EQ(-1, tcp->fd());
  ASSERT_EQ(1u, probe->disconnects.size());
  EXPECT_EQ(ECONNREFUSED, probe->disconnects[0]);
  EXPECT_EQ(0, probe->connects);
  // A later disconnect passes the event up but closes nothing.
  probe->disconnect(0);
  EXPECT_EQ(2u, probe->disconnects.size());
}

TEST(VelkStream, ConnectTimesOutOnAFullBacklog) {
  // A listener that never accepts, with its queue filled: further SYNs are
  // dropped, so the next connect can only time out.
  CZKSocket listener;
  ASSERT_TRUE(listener.Create(0, SOCK_STREAM, "127.0.0.1"));
  ASSERT_TRUE(listener.Listen(0));
  unsigned short port = ListeningPort(listener);
  std::vector<CRefObj<velk::tcp_stream>> fillers;
  bool timed_out = false;
  for (int i = 0; i < 8 && !timed_out; ++i) {
    CRefObj<velk::tcp_stream> s(new velk::tcp_stream);
    int r = velk::connect(s, "127.0.0.1", port, 300);
    ASSERT_TRUE(r == 0 || r == -2) << r;
    if (r == -2) {
      timed_out = true;
      EXPECT_EQ(-1, s->fd());
    }
    fillers.push_back(s);
  }
  EXPECT_TRUE(timed_out);
}

TEST(VelkStream, TransfersThroughADecoratorAndFreesTheChain) {
  ChildProcess echo(quorv::test::python_peer("echo_server.py"));
  std::string port_text = echo.wait_for("PORT ");
  ASSERT_FALSE(port_text.empty());
  g_destroyed = 0;
  {
    CRefObj<velk::istream> top;
    {
      CRefObj<velk::tcp_stream> tcp(new velk::tcp_stream);
      top = velk::stream_decorate<probe_stream>(tcp, 0).get();
    }
    // The names given are resolved; the top stream keeps the chain alive.
    ASSERT_EQ(0, velk::connect(top->root(), "localhost", static_cast<unsigned short>(std::stoi(port_text)), 5000));
    EXPECT_EQ("localhost", top->peer_host());
    EXPECT_EQ(1, static_cast<probe_stream*>(top.get())->connects);
    ASSERT_EQ(1, velk::writeable(top->fd(), 1000));
    EXPECT_EQ(5, top->write("hello", 5));
    ASSERT_EQ(1, velk::readable(top->fd(), 10000));
    char buf[16];
    int n = top->read(buf, sizeof buf);
    EXPECT_EQ("hello", std::string(buf, n > 0 ? n : 0));
    EXPECT_EQ(0, velk::readable(top->fd(), 50));
    top->disconnect(0);
    EXPECT_EQ(-1, top->fd());
    EXPECT_EQ(0, g_destroyed);
  }
  EXPECT_EQ(1, g_destroyed);
}

TEST(VelkStream, AddressForms) {
  velk::address a("127.0.0.1", 8080);
  EXPECT_STREQ("127.0.0.1:8080", static_cast<const char*>(a));
  EXPECT_EQ("127.0.0.1", a.ip());
  EXPECT_EQ(8080, a.port());
  EXPECT_EQ("0.0.0.0", velk::address("", 1).ip());
  EXPECT_EQ("0.0.0.0", velk::address("name.invalid", 1).ip());
  EXPECT_EQ("127.0.0.1", velk::address("localhost", 1).ip());
  EXPECT_EQ("10.0.0.1", velk::address(0x0A000001u, 2).ip());
  EXPECT_EQ(htonl(INADDR_LOOPBACK), velk::address::get_host_ip("localhost"));
  EXPECT_EQ(0u, velk::address::get_host_ip("name.invalid"));
  EXPECT_FALSE(velk::format_message(ECONNREFUSED).empty());
}
