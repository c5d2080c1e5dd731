// Plugin streams over real TCP connections on a running reactor: the host's
// side is a CTCPPluginStream over an accepted socket stream with the test
// plugin manager behind it; the controller's side is a blocking socket the
// test drives message by message (logon, plugin data, rate control,
// keep-alives), bound to a 127.0.0.x source address of its choice.
#include "remote/plugin/connection_plugin_streams.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/task_bind.h"
#include "core/reactor/reactor.h"
#include "core/stream/sock_stream.h"
#include "core/stream/stream_decorator.h"
#include "remote/endpoint/controller_sessions.h"
#include "remote/plugin/plugin_logon.h"
#include "remote/wire_constants.h"
#include "support/log_capture.h"
#include "support/tcp_client.h"
#include "support/test_plugin_manager.h"
#include "support/wait_until.h"
#include "support/wire_bytes.h"

namespace {

using namespace std::chrono_literals;
using quorv::test::TestPluginManager;
using quorv::test::VelkMessage;

uint32_t Get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  if (at + 4 <= s.size()) std::memcpy(&v, s.data() + at, 4);
  return v;
}

using LogonFields = quorv::test::PluginLogonFields;
std::string LogonMessage(const LogonFields& f) { return quorv::test::PluginLogonMessage(f); }

std::string NewForm(const std::string& host, const std::string& session) {
  return "Host:" + host + "\nSession:" + session + "\n";
}

// A plugin-data message declaring `declared` data bytes and carrying `bytes`.
std::string PluginData(const std::string& bytes, uint32_t declared) {
  return VelkMessage(quorv::kPluginMsgData, std::string(reinterpret_cast<const char*>(&declared), 4) + bytes);
}
std::string PluginData(const std::string& bytes) { return PluginData(bytes, static_cast<uint32_t>(bytes.size())); }

struct Message {
  uint32_t type = 0;
  std::string body;
  std::string whole;
};

// The controller's end: a TCP client from a chosen 127.0.0.x that takes the
// host's messages whole.
class Controller {
 public:
  Controller(unsigned short port, const std::string& source) : client_(port, source.c_str()) {}
  bool connected() const { return client_.connected(); }
  bool Send(const std::string& bytes) { return client_.Send(bytes); }
  // True when the host closed the connection (within the time).
  bool WaitClosed() { return client_.WaitClosed(); }
  // The next whole message; type 0 when none came.
  Message Next(int timeout_ms = 20000) {
    Message m;
    const std::string head = Take(20, timeout_ms);
    if (head.size() < 20) return m;
    const uint32_t total = Get32(head, 8);
    const std::string body = Take(total - 20, timeout_ms);
    if (body.size() < total - 20) return m;
    m.type = Get32(head, 12) & 0xFFFFFF;
    m.body = body;
    m.whole = head + body;
    return m;
  }
  // Logon result code from the answer, -1 when none came.
  int Result(int timeout_ms = 20000) {
    Message m = Next(timeout_ms);
    if (m.type != quorv::kPluginMsgData || m.body.size() != 28 || Get32(m.body, 0) != 24) return -1;
    last_result_ = m.body.substr(4);
    return static_cast<int>(Get32(last_result_, 16));
  }
  std::string last_result_;

 private:
  // n bytes, or fewer when the connection ends or the time runs out; what
  // arrived beyond them waits for the next call.
  std::string Take(size_t n, int timeout_ms) {
    if (pending_.size() < n) pending_ += client_.Receive(n - pending_.size(), timeout_ms);
    const std::string out = pending_.substr(0, n);
    pending_.erase(0, out.size());
    return out;
  }

  quorv::test::TcpClient client_;
  std::string pending_;
};

// Accepts one connection on 127.0.0.1 and makes it the host's socket stream.
class HostListener {
 public:
  HostListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr_;
    EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_));
    EXPECT_EQ(0, ::listen(fd_, 8));
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len);
  }
  ~HostListener() { ::close(fd_); }
  int Accept() {
    const int s = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (s >= 0) ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
    return s;
  }
  const sockaddr_in& Address() const { return addr_; }

 private:
  int fd_ = -1;
  sockaddr_in addr_{};
};

// The gate's clock, moved by the test.
struct TestClock {
  std::atomic<uint64_t> now{1000000};
};

class PluginStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(reactor_.Run(1));
    manager_ = new TestPluginManager();
    sessions_ =
        std::make_shared<CControllerSessions>(CControllerSessions::Settings(), [this] { return clock_.now.load(); });
  }
  void TearDown() override {
    manager_->Stop();
    for (auto& s : streams_) s->Disconnect(0);
    reactor_.Stop();
    streams_.clear();
  }

  // A controller at `source` connected to a new CTCPPluginStream.
  struct Connection {
    std::unique_ptr<Controller> peer;
    CTCPPluginStream* plugin = nullptr;  // held by its socket stream
  };
  Connection Open(const std::string& source = "127.0.0.1", bool relayed = false, bool with_manager = true) {
    Connection c;
    c.peer = std::make_unique<Controller>(ntohs(listener_.Address().sin_port), source);
    EXPECT_TRUE(c.peer->connected());
    const int fd = listener_.Accept();
    CRefObj<CSockStream> sock(new CSockStream(&reactor_, fd, IBaseStream::accepted, true));
    streams_.push_back(sock);
    c.plugin = StreamDecorator<CTCPPluginStream>(
        static_cast<IBaseStream*>(sock.get()),
        with_manager ? static_cast<IPluginManagerRaw*>(manager_.get()) : static_cast<IPluginManagerRaw*>(nullptr));
    c.plugin->SetControllerSessions(sessions_);
    c.plugin->SetRelayedOrigin(relayed);
    std::atomic<bool> started{false};
    CTCPPluginStream* plugin = c.plugin;
    reactor_.SetTimer(ITaskBind([plugin, sock, &started] {
                        plugin->Handle(sock.get(), IBaseStream::client_connect, nullptr, 0);
                        started = true;
                      }),
                      0, true);
    EXPECT_TRUE(quorv::test::wait_until([&] { return started.load(); }));
    return c;
  }

  CReactor reactor_;
  HostListener listener_;
  TestClock clock_;
  CRefObj<TestPluginManager> manager_;
  std::shared_ptr<CControllerSessions> sessions_;
  std::vector<CRefObj<CSockStream>> streams_;
};

struct LogonRow {
  const char* name;
  LogonFields fields;
  bool relayed;
  int result;
  const char* session;  // registered (result 1)
  const char* plugin;
};

TEST(EventField, TheFieldAndPairSeparatorsAndControlCharactersAreEscaped) {
  const struct {
    std::string in, out;
  } rows[] = {
      {"desktop", "desktop"},
      {"desktop&ip=x", "desktop%26ip%3Dx"},
      {"50%", "50%25"},
      {"a\tb\r\nc", "a%09b%0D%0Ac"},
      {std::string("nul\0x\x7f", 6), "nul%00x%7F"},
      {"10.0.0.7:5123 (\xc3\xa9)", "10.0.0.7:5123 (\xc3\xa9)"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.out, quorv::EscapeEventField(r.in)) << r.in;
}

TEST_F(PluginStreamTest, LogonTableOneConnectionARow) {
  const std::string old40 = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  const std::string last32 = old40.substr(8);
  std::vector<LogonRow> rows = {
      {"address host", {"remt", NewForm("ZKSRC_HTTPS://10.0.0.5:443/abc/desktop", "s1")}, true, 1, "s1", "desktop"},
      {"dotted scheme", {"remt", NewForm("ZKOBS://box.file", "s2")}, true, 1, "s2", "file"},
      {"name host", {"remt", NewForm("ZKSRC://abc/file", "s3")}, true, 1, "s3", "file"},
      {"url-encoded, cut at ;",
       {"file", NewForm("ZKSRC%3A%2F%2Fabc%2Fdesktop;x=1", "s%204")},
       true,
       1,
       "s 4",
       "desktop"},
      {"address without plugin: old form",
       {"remt", NewForm("ZKSRC://10.0.0.5/desktop", "s5") + old40},
       true,
       1,
       "",
       "desktop"},
      {"old form, kind tag file", {"file", old40}, true, 1, last32.c_str(), "file"},
      {"old form, kind tag remt", {"remt", old40}, true, 1, last32.c_str(), "desktop"},
      {"old form under 32", {"remt", old40.substr(0, 31)}, true, 5, "", ""},
      {"version 2", {"remt", NewForm("ZKOBS://box.file", "s6"), 2}, true, 2, "", ""},
      {"text longer than its block", {"remt", NewForm("ZKOBS://box.file", "s7"), 1, 400}, true, 2, "", ""},
      {"block past the end", {"remt", NewForm("ZKOBS://box.file", "s8"), 1, -1, 4000}, true, 2, "", ""},
      {"no session, gated", {"remt", NewForm("ZKOBS://box.file", "")}, false, 2, "", ""},
      {"unknown session, gated",
       {"remt", NewForm("ZKOBS://box.file", "0123456789abcdef0123456789abcdef")},
       false,
       2,
       "",
       ""},
  };
  // The session of the old-form row with a host is the whole text's tail.
  rows[4].session = "";
  const std::string old_with_host = rows[4].fields.text;
  const std::string host_tail = old_with_host.substr(old_with_host.size() - 32);
  rows[4].session = host_tail.c_str();

  size_t registered = 0;
  for (const LogonRow& row : rows) {
    SCOPED_TRACE(row.name);
    Connection c = Open("127.0.0.1", row.relayed);
    ASSERT_TRUE(c.peer->Send(LogonMessage(row.fields)));
    EXPECT_EQ(row.result, c.peer->Result());
    EXPECT_EQ(Get32(c.peer->last_result_, 20), row.result == 1 ? 2u : 0u);
    if (row.result == 1) {
      ASSERT_TRUE(manager_->WaitRegistrations(++registered));
      const auto r = manager_->Registrations().back();
      EXPECT_EQ(PLUGIN_NETWORK_PLUGIN, r.type);
      EXPECT_EQ(row.session, r.session);
      EXPECT_EQ(row.plugin, r.plugin);
    } else {
      EXPECT_TRUE(c.peer->WaitClosed());
    }
  }
  EXPECT_EQ(registered, manager_->Registrations().size());
}

TEST_F(PluginStreamTest, AMessageShorterThanItsDeclaredLogonIsIgnoredAndTheNextTaken) {
  Connection c = Open("127.0.0.1", true);
  LogonFields short_one{"remt", NewForm("ZKOBS://box.file", "s1")};
  short_one.n = 1000;  // the message must hold n + 24 bytes
  ASSERT_TRUE(c.peer->Send(LogonMessage(short_one)));
  ASSERT_TRUE(c.peer->Send(LogonMessage({"remt", NewForm("ZKOBS://box.desktop", "s2")})));
  EXPECT_EQ(1, c.peer->Result());
  ASSERT_TRUE(manager_->WaitRegistrations(1));
  EXPECT_EQ("s2", manager_->Registrations()[0].session);
}

TEST_F(PluginStreamTest, ARefusedPeerIsNotHeardAgainOnItsConnection) {
  const std::string id = sessions_->Issue("127.0.0.2");
  Connection c = Open("127.0.0.2");
  // A wrong session and, in the same segment, the right one.
  ASSERT_TRUE(c.peer->Send(LogonMessage({"remt", NewForm("ZKOBS://box.desktop", "wrong")}) +
                           LogonMessage({"remt", NewForm("ZKOBS://box.desktop", id)})));
  EXPECT_EQ(2, c.peer->Result());
  EXPECT_TRUE(c.peer->WaitClosed());
  EXPECT_FALSE(c.plugin->LogonDone());
  EXPECT_TRUE(manager_->Registrations().empty());
}

TEST_F(PluginStreamTest, RefusedWithoutAPluginManagerOrWhenTheManagerRefuses) {
  Connection none = Open("127.0.0.1", true, false);
  ASSERT_TRUE(none.peer->Send(LogonMessage({"remt", NewForm("ZKOBS://box.file", "s1")})));
  EXPECT_EQ(7, none.peer->Result());
  EXPECT_TRUE(none.peer->WaitClosed());

  manager_->register_answer = 5;
  Connection refused = Open("127.0.0.1", true);
  ASSERT_TRUE(refused.peer->Send(LogonMessage({"remt", NewForm("ZKOBS://box.file", "s1")})));
  EXPECT_EQ(2, refused.peer->Result());
  EXPECT_TRUE(refused.peer->WaitClosed());
}

TEST_F(PluginStreamTest, MalformedMessagesAfterTheLogonAreDroppedAndTheStreamGoesOn) {
  // A plugin that ends at its first failed read, as the plugins' read loop does.
  manager_->SetPlugin([](TestPluginManager&, IPluginStreamRaw* stream) {
    char buffer[256];
    unsigned long got = 0;
    while (stream->Read(buffer, sizeof buffer, &got, 0) == 0) {
      unsigned long done = 0;
      if (stream->Write(buffer, got, &done, 0) != 0) return;
    }
  });
  Connection c = Open("127.0.0.1", true);
  ASSERT_TRUE(c.peer->Send(LogonMessage({"remt", NewForm("ZKOBS://box.desktop", "s1")})));
  ASSERT_EQ(1, c.peer->Result());
  ASSERT_TRUE(c.peer->Send(PluginData(std::string(60, 'x'), 100) +             // shorter than declared
                           PluginData("", 0) +                                 // empty
                           VelkMessage(quorv::kPluginMsgRateResponse, "ab") +  // report under 4 bytes
                           VelkMessage(0x12345, "unknown") +                   // no handler
                           PluginData("hello")));
  // The plugin saw only the well-formed data: had the empty piece been
  // queued, its read would have answered "nothing arrived" and ended it.
  Message m = c.peer->Next();
  EXPECT_EQ(quorv::kPluginMsgData, m.type);
  EXPECT_EQ(std::string("\x05\0\0\0hello", 9), m.body);
  ASSERT_TRUE(c.peer->Send(PluginData("again")));
  EXPECT_EQ(std::string("\x05\0\0\0again", 9), c.peer->Next().body);
  EXPECT_EQ(10u, c.plugin->ReceivedTotal());
}

TEST_F(PluginStreamTest, IssuedSessionsOpenTheGateAndRepeatedFailuresCloseItForTheirSource) {
  quorv::test::LogCapture log;
  const std::string id2 = sessions_->Issue("127.0.0.2");
  const std::string id3 = sessions_->Issue("127.0.0.3");
  ASSERT_EQ(32u, id2.size());

  // A live session from anywhere is admitted.
  {
    Connection c = Open("127.0.0.2");
    ASSERT_TRUE(c.peer->Send(LogonMessage({"remt", NewForm("ZKOBS://box.desktop", id2)})));
    EXPECT_EQ(1, c.peer->Result());
  }
  // Five wrong sessions from 127.0.0.2 ...
  for (int i = 0; i < 5; ++i) {
    Connection c = Open("127.0.0.2");
    ASSERT_TRUE(c.peer->Send(LogonMessage({"remt", NewForm("ZKOBS://box.desktop", "wrong" + std::to_string(i))})));
    EXPECT_EQ(2, c.peer->Result());
    EXPECT_TRUE(c.peer->WaitClosed());
  }
  // ... and its valid session is refused too; another source is not.
  {
    Connection c = Open("127.0.0.2");
    ASSERT_TRUE(c.peer->Send(LogonMessage({"remt", NewForm("ZKOBS://box.desktop", id2)})));
    EXPECT_EQ(2, c.peer->Result());
  }
  {
    Connection c = Open("127.0.0.3");
    ASSERT_TRUE(c.peer->Send(LogonMessage({"remt", NewForm("ZKOBS://box.desktop", id3)})));
    EXPECT_EQ(1, c.peer->Result());
  }
  // After the refusal window the source is heard again.
  clock_.now += 61000;
  {
    Connection c = Open("127.0.0.2");
    ASSERT_TRUE(c.peer->Send(LogonMessage({"remt", NewForm("ZKOBS://box.desktop", id2)})));
    EXPECT_EQ(1, c.peer->Result());
  }
  // An expired session is refused (30 minutes unused).
  clock_.now += 31 * 60 * 1000;
  {
    Connection c = Open("127.0.0.4");
    ASSERT_TRUE(c.peer->Send(LogonMessage({"remt", NewForm("ZKOBS://box.desktop", id3)})));
    EXPECT_EQ(2, c.peer->Result());
  }
  EXPECT_TRUE(log.AnyHolds("refused: too many failed attempts"));
  EXPECT_TRUE(log.AnyHolds("refused: session wron... unknown or expired"));
  EXPECT_FALSE(log.AnyHolds(id2));
  EXPECT_FALSE(log.AnyHolds(id3));
  EXPECT_FALSE(log.AnyHolds(id2.substr(0, 5)));
}

// The logons of a refused address, a hundred of them with its live session
// or a wrong one, are each refused, and the refusals cost a line or two in
// all, not one each: a refused source may go on trying as fast as it likes.
TEST_F(PluginStreamTest, ARefusedAddressesLogonsWriteALineOrTwoNotOneEach) {
  const std::string id = sessions_->Issue("127.0.0.5");
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(sessions_->Check("wrong", "127.0.0.5"));
  ASSERT_TRUE(sessions_->Throttled("127.0.0.5"));
  quorv::test::LogCapture log;
  constexpr int kLogons = 100;
  for (int i = 0; i < kLogons; ++i) {
    Connection c = Open("127.0.0.5");
    ASSERT_TRUE(c.peer->Send(LogonMessage({"remt", NewForm("ZKOBS://box.desktop", i % 2 == 0 ? id : "wrong")})));
    ASSERT_EQ(2, c.peer->Result()) << "logon " << i;
  }
  int lines = 0;
  for (const std::string& m : log.Messages()) lines += m.find("logon from 127.0.0.5:") != std::string::npos;
  RecordProperty("logons", kLogons);
  RecordProperty("lines", lines);
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 2);
}

}  // namespace
