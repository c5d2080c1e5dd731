// Classification of accepted TCP streams by their request head, over real
// sockets of the endpoint's reactor: a peer that sends its head byte by byte
// or as curl does, heads the decider must close, the address filter on
// direct connections, the address query, and the deadline by which a head
// must be complete.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/file_log.h"
#include "core/base/tick.h"
#include "core/reactor/reactor.h"
#include "core/stream/sock_acceptor.h"
#include "core/stream/sock_stream.h"
#include "core/stream/stream_decorator.h"
#include "protocol/http/http_handler.h"
#include "remote/accept/decide_tcp_client_type.h"
#include "remote/accept/decide_udp_client_type.h"
#include "remote/endpoint/controller_sessions.h"
#include "remote/multichannel/multi_channel_stream.h"
#include "remote/plugin/plugin_stream_impl_raw.h"
#include "remote/udp/udp_lib_wrapper.h"
#include "remote/endpoint/remt_ctrl_client.h"
#include "session/config/config_manager_raw.h"
#include "session/logon/connect_manager.h"
#include "support/child_process.h"
#include "support/controlled_peer.h"
#include "support/decider_acceptor.h"
#include "support/fake_clock.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "support/loopback_endpoint.h"
#include "support/scripted_stream.h"
#include "support/tcp_client.h"
#include "support/temp_dir.h"
#include "support/test_plugin_manager.h"
#include "support/timer_turn.h"
#include "support/wait_until.h"
#include "support/wire_bytes.h"

namespace {

using quorv::test::ChildProcess;
using quorv::test::ControlledPeer;
using quorv::test::DeciderAcceptor;
using quorv::test::from_hex;
using quorv::test::to_hex;
using quorv::test::LogCapture;
using quorv::test::TcpClient;
using quorv::test::TempDir;
using quorv::test::TestPluginManager;
using quorv::test::TextBuffer;


// Answers a hooked request on its own and closes the stream after it.
class HookAnswer : public IBaseStream::IBaseHandler {
 public:
  explicit HookAnswer(IBaseStream&) {}
  using IBaseStream::IBaseHandler::Handle;
  bool Handle(IBaseStream*, IBaseStream::NotifyType, IBuffer*, unsigned long) override { return true; }
};

// A hook that takes requests for one path: it answers on its own and closes.
bool HookOnePath(const CRequestHandler& request, IBaseStream& stream, IBuffer*) {
  if (request.Path() != "/hooked.cgi") return false;
  StreamDecorator<HookAnswer>(&stream);
  const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nhooked";
  stream.Write(TextBuffer(reply).get(), reply.size(), kInfiniteMs);
  stream.Write(static_cast<IBuffer*>(nullptr), 0, kInfiniteMs);
  return true;
}

// The unacknowledged writer of a reliable-UDP stream, as the endpoint's UDP
// listener hands it to the decider; counts its writes.
class UdpNoAck : public IWriteNoAck {
 public:
  explicit UdpNoAck(CUDPLibStream* stream) : m_stream(stream) {}
  int Write(IBuffer* buffer, unsigned long length, unsigned long) override {
    ++writes;
    return m_stream->WriteNoAck(buffer, length);
  }
  std::atomic<int> writes{0};

 private:
  CUDPLibStream* m_stream;  // the writer lives no longer than the wrapper's streams
};

// The endpoint's UDP listener as far as classification goes: every accepted
// reliable-UDP stream gets the decider of UDP peers with its no-ack writer.
class DecidingWrapper : public CUDPLibWrapper {
 public:
  explicit DecidingWrapper(CRemtCtrlClient* endpoint) : m_endpoint(endpoint) {}
  ~DecidingWrapper() override { Close(); }  // no hook runs once the writers go
  void OnAccept(CRefObj<CUDPLibStream> stream) override {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_noAcks.push_back(std::make_unique<UdpNoAck>(stream.get()));
      StreamDecorator<CHttpDecideUdpClientType>(static_cast<IBaseStream*>(stream.get()), m_endpoint,
                                                static_cast<IWriteNoAck*>(m_noAcks.back().get()));
    }
    CUDPLibWrapper::OnAccept(stream);
  }
  int NoAckWrites() {
    std::lock_guard<std::mutex> hold(m_lock);
    int n = 0;
    for (auto& w : m_noAcks) n += w->writes;
    return n;
  }

 private:
  CRemtCtrlClient* m_endpoint;
  std::mutex m_lock;  // guards m_noAcks
  std::vector<std::unique_ptr<UdpNoAck>> m_noAcks;
};

int LogonResult(TcpClient& client) { return quorv::test::PluginLogonResultCode(client.Receive(48)); }

std::string Logon(const std::string& session) {
  return quorv::test::PluginLogonMessage("remt", "Host:ZKSRC://abc/desktop\nSession:" + session + "\n");
}

// Reads from a plugin stream until `n` bytes came or a read found nothing.
std::string ReadPlugin(IPluginStreamRaw* stream, size_t n) {
  std::string out;
  stream->put_timeout(10000);
  while (out.size() < n) {
    char buf[65536];
    unsigned long got = 0;
    if (stream->Read(buf, sizeof buf, &got, 0) != 0 || got == 0) break;
    out.append(buf, got);
  }
  return out;
}

// One Read of a plugin stream.
std::string ReadOnce(IPluginStreamRaw* stream) {
  char buf[65536];
  unsigned long got = 0;
  stream->put_timeout(10000);
  if (stream->Read(buf, sizeof buf, &got, 0) != 0) return "<nothing>";
  return std::string(buf, got);
}

// The process log's current file and the rotated ones kept beside it, in
// one text; `files` counts them.
std::string WholeLog(size_t* files) {
  std::string all;
  *files = 0;
  const std::string path = LogCapture::FilePath();
  for (uint32_t n = 0; n <= 1000; ++n) {
    std::ifstream in(n == 0 ? path : path + "." + std::to_string(n));
    if (!in) continue;
    ++*files;
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

int Occurrences(const std::string& all, const std::string& text) {
  int n = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

// Lines of `all` that hold `text`, and `after` somewhere behind it.
int LinesHolding(const std::string& all, const std::string& text, const std::string& after) {
  int n = 0;
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    const size_t at = all.find(text, start);
    if (at < end && (after.empty() || all.find(after, at + text.size()) < end)) ++n;
    start = end + 1;
  }
  return n;
}

// How many lines of `all` have each shape: the line with every run of
// digits read as one "#" (time stamps, addresses, ports, counts and ids
// differ from line to line of one kind).
std::map<std::string, int> LineShapes(const std::string& all) {
  std::map<std::string, int> shapes;
  std::string shape;
  for (char c : all) {
    if (c == '\n') {
      ++shapes[shape];
      shape.clear();
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      if (shape.empty() || shape.back() != '#') shape += '#';
    } else {
      shape += c;
    }
  }
  if (!shape.empty()) ++shapes[shape];
  return shapes;
}

class Classification : public ::testing::Test {
 protected:
  void SetUp() override {
    manager = new TestPluginManager;
    manager->SetPlugin([](TestPluginManager&, IPluginStreamRaw*) {});  // the test reads and writes itself
    manager->hook = HookOnePath;
    endpoint.SetPluginManager(CRefObj<IPluginManagerRaw>(manager.get()));
    endpoint.SetAcceptDeadline(&reactor, 20000);
    ASSERT_TRUE(reactor.Run(1));
    ASSERT_TRUE(acceptor.StartListen("127.0.0.1", 0, &reactor));
    port = acceptor.Port();
  }
  void TearDown() override {
    acceptor.Stop();
    for (auto& road : roads) road->Stop();
    manager->Stop();
    reactor.Stop();
  }

  // Points the endpoint's configuration at an INI file with these lines.
  void Config(const std::string& text) {
    std::ofstream(dir.file("quorvad.conf")) << text;
    store = ConfigManagerRaw2::create(dir.file("quorvad.conf"));
    endpoint.SetConfig(store.get());
  }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  TempDir dir;
  CRefObj<ConfigManagerRaw2> store;
  CConnectManager connect_manager;
  CRefObj<TestPluginManager> manager;
  CReactor reactor;  // outlives the endpoint, whose deadlines it runs
  CRemtCtrlClient endpoint{&connect_manager};
  DeciderAcceptor acceptor{&endpoint};
  // Listeners a test adds for other roads; they live until the reactor has
  // stopped, which may still run their accept tasks.
  std::vector<std::unique_ptr<DeciderAcceptor>> roads;
  unsigned short port = 0;
};

TEST_F(Classification, HeadByteByByteAndOverOneKiBBecomesARawHttpStream) {
  LogCapture log;
  const std::string head = "GET /cgi-bin/x.cgi?password=pw-7781&fastcode=fc-4402 HTTP/1.1\r\n"
                           "Host: host.example\r\n"
                           "X-Pad: " + std::string(1500, 'a') + "\r\n"
                           "Cookie: VER=1; CID=sess-abc\r\n"
                           "\r\n";
  TcpClient client(port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.SendByteByByte(head));
  ASSERT_TRUE(client.Send("after the head"));

  ASSERT_TRUE(manager->WaitRegistrations(1));
  const auto r = manager->Registrations().front();
  EXPECT_EQ(PLUGIN_NETWORK_RAW_HTTP, r.type);
  EXPECT_EQ("x", r.plugin);
  EXPECT_EQ("sess-abc", r.session);
  EXPECT_EQ(client.LocalName(), r.stream->get_peer_name());
  // The plugin reads the head first, whole, then what followed it.
  EXPECT_EQ(head, ReadOnce(r.stream.get()));
  EXPECT_EQ("after the head", ReadPlugin(r.stream.get(), 14));

  unsigned long wrote = 0;
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  EXPECT_EQ(0u, r.stream->Write(answer.data(), answer.size(), &wrote, 0));
  EXPECT_EQ(answer, client.Receive(answer.size()));

  // The request went to the log with its secrets blanked.
  EXPECT_TRUE(log.AnyHolds("password=***&fastcode=***"));
  EXPECT_FALSE(log.AnyHolds("pw-7781"));
  EXPECT_FALSE(log.AnyHolds("fc-4402"));
}

TEST_F(Classification, CurlRequestNoHookTakesIsRegisteredWithItsHead) {
  ChildProcess curl({"curl", "-s", "--max-time", "20", Url("/x.cgi")});
  ASSERT_TRUE(manager->WaitRegistrations(1));
  const auto r = manager->Registrations().front();
  EXPECT_EQ(PLUGIN_NETWORK_RAW_HTTP, r.type);
  EXPECT_EQ("x", r.plugin);
  EXPECT_EQ("", r.session);
  const std::string head = ReadOnce(r.stream.get());
  EXPECT_EQ(0u, head.find("GET /x.cgi HTTP/1.1\r\n")) << head;
  EXPECT_NE(std::string::npos, head.find("User-Agent: curl/")) << head;
  EXPECT_EQ(head.size() - 4, head.find("\r\n\r\n")) << head;

  unsigned long wrote = 0;
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nplugin x";
  EXPECT_EQ(0u, r.stream->Write(answer.data(), answer.size(), &wrote, 0));
  r.stream->Write(nullptr, 0, &wrote, 0);  // closes once the answer is out (curl may have closed first)
  EXPECT_EQ("plugin x", curl.read_all());
  ASSERT_EQ(1u, manager->Offers().size());
  EXPECT_EQ("/x.cgi", manager->Offers()[0].path);
}

TEST_F(Classification, AHookedRequestBelongsToTheManager) {
  ChildProcess curl({"curl", "-s", "--max-time", "20", "-H", "Cookie: CID=c1", Url("/hooked.cgi?a=1")});
  EXPECT_EQ("hooked", curl.read_all());
  EXPECT_TRUE(manager->Registrations().empty());
  ASSERT_EQ(1u, manager->Offers().size());
  EXPECT_EQ(0u, manager->Offers()[0].head.find("GET /hooked.cgi?a=1 HTTP/1.1\r\n"));
}

TEST_F(Classification, ARequestLineWithoutVersionIsFollowedByANewReadPass) {
  TcpClient client(port);
  ASSERT_TRUE(client.Send("HELLO\r\nX: 1\r\n\r\n"));
  const std::string head = "GET /y.cgi HTTP/1.0\r\n\r\n";
  ASSERT_TRUE(client.Send(head));
  ASSERT_TRUE(manager->WaitRegistrations(1));
  const auto r = manager->Registrations().front();
  EXPECT_EQ("y", r.plugin);
  EXPECT_EQ(head, ReadOnce(r.stream.get()));
}

TEST_F(Classification, HeadsThatAreClosed) {
  endpoint.DelMultiChannelStream("gone-1");
  struct Row {
    const char* name;
    std::string bytes;
  };
  const std::vector<Row> rows = {
      {"RTSP", "OPTIONS rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\n\r\n"},
      {"unknown version", "GET / FOO/1.0\r\n\r\n"},
      {"head over 16 KiB", "GET /x.cgi HTTP/1.1\r\nX-Pad: " + std::string(17 * 1024, 'b') + "\r\n\r\n"},
      {"closed multi-channel session", "GET / ZKREMT_HTTPS/1.0\r\nMultiChannelSession: gone-1\r\n\r\n"},
  };
  for (const Row& row : rows) {
    TcpClient client(port);
    ASSERT_TRUE(client.connected());
    client.Send(row.bytes);
    EXPECT_TRUE(client.WaitClosed()) << row.name;
  }
  EXPECT_TRUE(manager->Registrations().empty());
  EXPECT_EQ(0u, endpoint.MultiChannelCount());
}

// Counts the completed writes of a hooked page's stream.
class CountingAnswer : public IBaseStream::IBaseHandler {
 public:
  explicit CountingAnswer(IBaseStream&) {}
  using IBaseStream::IBaseHandler::Handle;
  bool Handle(IBaseStream*, IBaseStream::NotifyType code, IBuffer*, unsigned long) override {
    if (code == IBaseStream::write_completed) ++writes;
    return true;
  }
  std::atomic<int> writes{0};
};

// A hooked page that answers once a password check had its turn, and keeps
// its connection after the answer as a keep-alive page does: its idle limit
// pauses while the check waits (the limit passes; a page beside it, armed
// just after, is closed) and runs again from the answer's write. The
// answer's write completes, and the limit looks once more, while the
// sessions still count the answer as being given: that look must not end
// the limit. The reactor's timers run on the test's clock, the sessions'
// turns on another.
TEST(PageIdleLimit, PausesWhileAPasswordCheckWaitsAndRunsAgainFromTheAnswer) {
  quorv::test::FakeClock clock;
  constexpr unsigned long kIdleMs = 1000;
  std::atomic<uint64_t> turns_clock{1000000};
  auto sessions = std::make_shared<CControllerSessions>(CControllerSessions::Settings(),
                                                        [&turns_clock] { return turns_clock.load(); });
  for (int i = 1; i <= 5; ++i) {
    sessions->CheckAccessPasswordInTurn("wrong", "right", ("10.9.0." + std::to_string(i)).c_str(),
                                        [](CControllerSessions::TurnAnswer) {});
  }
  std::mutex lock;  // guards hooked
  struct Hooked {
    CRefObj<IBaseStream> stream;
    IBaseStream::IBaseHandler* page;
  };
  std::map<std::string, Hooked> hooked;  // by path
  std::atomic<ITimer*> accept_timer{nullptr};
  CConnectManager connect_manager;
  CRefObj<TestPluginManager> manager(new TestPluginManager);
  manager->SetPlugin([](TestPluginManager&, IPluginStreamRaw*) {});
  manager->hook = [&](const CRequestHandler& request, IBaseStream& stream, IBuffer*) {
    CountingAnswer* page = StreamDecorator<CountingAnswer>(&stream);
    CRefObj<IBaseStream> held(&stream);
    auto answer = [held] {
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      held->Write(TextBuffer(reply).get(), reply.size(), kInfiniteMs);
    };
    if (request.Path() == "/checked.cgi") {
      // Runs on the sessions' thread while they still count the answer as
      // being given.
      auto answer_then_look = [answer, page, &clock, &accept_timer](CControllerSessions::TurnAnswer) {
        answer();
        // The page hears the completed write after the limit started again
        // from it; then the limit's time passes and it looks.
        ASSERT_TRUE(quorv::test::wait_until([page] { return page->writes.load() > 0; }));
        clock.Advance(kIdleMs);
        ASSERT_TRUE(quorv::test::TimerTurn(*accept_timer.load()));
      };
      sessions->CheckAccessPasswordInTurn("right", "right", stream.GetPeerName(), answer_then_look, &stream);
    } else {
      answer();
    }
    std::lock_guard<std::mutex> hold(lock);
    hooked[request.Path()] = Hooked{held, page};
    return true;
  };
  CReactor reactor;
  CRemtCtrlClient endpoint{&connect_manager};
  endpoint.SetPluginManager(CRefObj<IPluginManagerRaw>(manager.get()));
  endpoint.SetSessions(sessions);
  endpoint.SetAcceptDeadline(&reactor, 20000);
  endpoint.SetPageIdle(kIdleMs);
  accept_timer = endpoint.AcceptTimer();
  ASSERT_TRUE(reactor.Run(1));
  DeciderAcceptor acceptor{&endpoint};
  ASSERT_TRUE(acceptor.StartListen("127.0.0.1", 0, &reactor));
  // The idle limit runs once it watches the stream, over the page.
  auto limited = [&](const std::string& path) {
    std::lock_guard<std::mutex> hold(lock);
    auto it = hooked.find(path);
    return it != hooked.end() && it->second.stream->Handler() != it->second.page;
  };

  TcpClient checked(acceptor.Port());
  ASSERT_TRUE(checked.Send("GET /checked.cgi HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(quorv::test::wait_until([&] { return limited("/checked.cgi"); }));
  ASSERT_EQ(1u, sessions->WaitingChecks());
  TcpClient plain(acceptor.Port());
  ASSERT_TRUE(plain.Send("GET /plain.cgi HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_NE(std::string::npos, plain.ReceiveUntil("\r\n\r\nok").find("200 OK"));
  ASSERT_TRUE(quorv::test::wait_until([&] { return limited("/plain.cgi"); }));

  clock.Advance(kIdleMs);
  EXPECT_TRUE(plain.WaitClosed());
  std::string early;
  EXPECT_FALSE(checked.ReceiveNow(early)) << "closed while its check waited";
  turns_clock += 200;
  sessions->ClockMoved();
  EXPECT_NE(std::string::npos, checked.ReceiveUntil("\r\n\r\nok").find("200 OK"));
  // Once the answer is given, the limit's next period closes the page.
  IBaseStream* checked_stream = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock);
    checked_stream = hooked["/checked.cgi"].stream.get();
  }
  ASSERT_TRUE(quorv::test::wait_until([&] { return !sessions->Answering(checked_stream); }));
  clock.Advance(kIdleMs);
  EXPECT_TRUE(checked.WaitClosed()) << "the limit never ran again after the answer";

  {
    std::lock_guard<std::mutex> hold(lock);
    hooked.clear();
  }
  acceptor.Stop();
  manager->Stop();
  reactor.Stop();
}

TEST_F(Classification, AHeadNotCompleteByTheDeadlineIsClosed) {
  endpoint.SetAcceptDeadline(&reactor, 300);
  TcpClient silent(port);
  TcpClient partial(port);
  ASSERT_TRUE(partial.Send("GET /x.cgi HTTP/1.1\r\nHost: h"));
  TcpClient whole(port);
  ASSERT_TRUE(whole.Send("GET /z.cgi HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_TRUE(partial.WaitClosed());

  // Heads without a version start new read passes; the time still runs
  // from the accept.
  TcpClient renewing(port);
  bool closed_while_sending = false;
  for (int i = 0; i < 1000 && !closed_while_sending; ++i) {
    std::string bytes;
    closed_while_sending = !renewing.Send("GET /again\r\n\r\n") || renewing.ReceiveNow(bytes);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(closed_while_sending) << "each new read pass gave the head more time";

  // A head complete in time is not closed by the deadline.
  ASSERT_TRUE(manager->WaitRegistrations(1));
  const auto r = manager->Registrations().front();
  EXPECT_FALSE(whole.WaitClosed(900));
  EXPECT_FALSE(r.stream->IsClose());
}

// A flood of connections that the acceptor closes (refused by the address
// filter, an unknown version, a head not complete by the deadline) or hands
// on (a hooked request) writes a line or two of each kind a minute at the
// shipped mask (info, warnings, errors), not one each: with files of 2 KiB
// (and the rotated ones kept beside), the line written before the flood is
// still there after it.
TEST_F(Classification, AFloodOfConnectionsLeavesTheLineBeforeItInTheLog) {
  LogCapture capture;  // the process log in a folder of the test's
  flogger::s_logger.set_mask(LOG_LEVEL_INFO | LOG_LEVEL_WARNING | LOG_LEVEL_ERROR);
  flogger::s_logger.set_size_limit(2048);
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "the line before the flood");
  Config("[Security]\nEnable=1\nSwitch=0\nWhitelist=127.0.0.1\n");
  constexpr int kEach = 100;
  for (int i = 0; i < kEach; ++i) {
    TcpClient refused(port, "127.0.0.2");
    refused.Send("GET /x.cgi HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(refused.WaitClosed()) << "refused " << i;
    TcpClient unknown(port);
    unknown.Send("GET / FOO/1.0\r\n\r\n");
    ASSERT_TRUE(unknown.WaitClosed()) << "unknown version " << i;
    TcpClient hooked(port);
    ASSERT_TRUE(hooked.Send("GET /hooked.cgi?n=" + std::to_string(i) + " HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(hooked.WaitClosed()) << "hooked " << i;
  }
  endpoint.SetAcceptDeadline(&reactor, 100);
  {
    std::vector<std::unique_ptr<TcpClient>> silent;
    for (int i = 0; i < kEach; ++i) silent.push_back(std::make_unique<TcpClient>(port));
    for (auto& client : silent) ASSERT_TRUE(client->WaitClosed());
  }
  ASSERT_EQ(kEach, static_cast<int>(manager->Offers().size()));

  size_t files = 0;
  const std::string all = WholeLog(&files);
  auto lines = [&all](const std::string& text) { return Occurrences(all, text); };
  RecordProperty("log_files", static_cast<int>(files));
  RecordProperty("log_bytes", static_cast<int>(all.size()));
  EXPECT_EQ(1, lines("the line before the flood"));
  for (const char* kind : {"refused by the address filter", "unknown version", "request head not complete in time"}) {
    EXPECT_GE(lines(kind), 1) << kind;
    EXPECT_LE(lines(kind), 2) << kind;
  }
  for (const char* each : {"new RC HTTP connection", "request host:", "hook request ok"}) {
    EXPECT_EQ(0, lines(each)) << each << ": a line per request is for the debug level";
  }
}

// Each kind of connection that stays short of the gate, flooded on its own
// at the shipped mask with files of 2 KiB (five rotated ones kept beside):
// each line it can cause is written once or twice a minute, not once per
// connection, and the line written before the floods is still there after
// them. A page left idle is closed without a line at that mask.
TEST_F(Classification, AFloodOfEachKindShortOfTheGateWritesAFewLinesOfIt) {
  LogCapture capture;
  flogger::s_logger.set_mask(LOG_LEVEL_INFO | LOG_LEVEL_WARNING | LOG_LEVEL_ERROR);
  flogger::s_logger.set_size_limit(2048);
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "the line before the floods");
  endpoint.SetPageIdle(50);
  // The held connections below stay for the whole test.
  endpoint.SetAcceptDeadline(&reactor, 600000);
  endpoint.DelMultiChannelStream("gone-1");

  // The controllers' own listener, for room made among its connections:
  // one connection not past the gate per source, so that each connection
  // from the same source closes the one before it.
  ASSERT_NO_FATAL_FAILURE(quorv::test::StartOnLoopback(endpoint, connect_manager));
  CRemtCtrlClient::TCPAcceptor control(&endpoint);
  control.census().set_max_connections(1000);
  control.census().set_source_bounds(1, 0);
  ASSERT_TRUE(control.StartListen("127.0.0.1", 0, &reactor));
  const auto control_port = static_cast<unsigned short>(std::stoi(
      std::string(control.GetAddress()).substr(std::string(control.GetAddress()).find(':') + 1)));
  std::vector<std::unique_ptr<TcpClient>> held;  // the other sources' connections, kept open
  std::unique_ptr<TcpClient> first_channel;      // the repeated session's, kept open
  const std::string kRepeatedHead = "POST /p ZKREMT_HTTPS/1.0\r\nHost: h\r\nMultiChannelSession: repeated\r\n\r\n";
  std::unique_ptr<TcpClient> last;               // the newest from the evicting source

  // A connection (from `source`, when given) the host closes at once after
  // `bytes`.
  auto closed_after = [this](const std::string& bytes, const char* source = nullptr) {
    TcpClient client(port, source);
    ASSERT_TRUE(client.Send(bytes));
    ASSERT_TRUE(client.WaitClosed());
  };
  // A channel of a session the host has not seen, from an address of its own
  // in `network` (a made-up session logs on after the head and fails).
  auto channel_of_unknown_session = [&](const char* version, const char* network, const std::string& after_head,
                                        int i) {
    const std::string source = std::string(network) + std::to_string(i + 1);
    closed_after(std::string("POST /p ") + version + "\r\nHost: h\r\nMultiChannelSession: flood-" + network +
                     std::to_string(i) + "\r\n\r\n" + after_head + Logon("0123456789abcdef0123456789abcdef"),
                 source.c_str());
  };
  // A line a flood may cause: text it holds, and text after that; `shown`
  // when the flood causes it for certain and the shipped mask shows it.
  struct Line {
    std::string text;
    std::string after;
    bool shown = true;
  };
  struct Kind {
    const char* name;
    std::function<void()> before;  // set-up of the flood, may be empty
    std::function<void(int)> one;  // one connection of the flood
    std::vector<Line> lines;
  };
  // Reliable-UDP peers from an address of their own reach a UDP listener of
  // the endpoint's (tests/peers/rudp_peer.py).
  std::unique_ptr<DecidingWrapper> udp;
  std::unique_ptr<ControlledPeer> rudp;
  std::string udp_host;
  const std::vector<Kind> kinds = {
      {"empty plugin logon after a forward head", nullptr,
       [&](int) {
         closed_after("POST /forward ZKREMT_HTTPS/1.0\r\nHost: h\r\n\r\n" +
                      quorv::test::PluginLogonMessage("remt", ""));
       },
       {{"TCP forward connection", " connected"},
        {"TCP forward connection", " disconnected"},
        {"receive plugin stream logon message", ""},
        {"check code failed", ""},
        {"[P2P][PluginStream] disconnected with", ""}}},
      {"plugin logon with a made-up session from many addresses", nullptr,
       [&](int i) {
         TcpClient client(port, ("127.0.30." + std::to_string(i + 1)).c_str());
         ASSERT_TRUE(client.Send("POST /forward ZKREMT_HTTPS/1.0\r\nHost: h\r\n\r\n" +
                                 Logon("0123456789abcdef0123456789abcdef")));
         ASSERT_TRUE(client.WaitClosed());
       },
       // Failures from one network may refuse its later addresses.
       {{"CheckCode succeeded", ""},
        {"refused: session", "unknown or expired"},
        {"refused: too many failed attempts", "", false}}},
      {"plugin logon with a made-up session, five from each address", nullptr,
       [&](int i) {
         TcpClient client(port, ("127.0.31." + std::to_string(i / 5 + 1)).c_str());
         ASSERT_TRUE(client.Send("POST /forward ZKREMT_HTTPS/1.0\r\nHost: h\r\n\r\n" +
                                 Logon("0123456789abcdef0123456789abcdef")));
         ASSERT_TRUE(client.WaitClosed());
       },
       // Each address's fifth failure refuses it: twenty refusals.
       {{"[Security] 127.0.31.", "after 5 failures"}}},
      {"address query without a P2P server", nullptr,
       [&](int) { closed_after("GET query_remote_address?p2pmode=1 HTTP/1.1\r\n\r\n"); }, {{"p2p server is empty", ""}}},
      {"address query past the logons",
       [&] {
         quorv::P2PLogonSettings none;
         none.max_logons = 0;
         endpoint.SetP2PLogonSettings(none);
       },
       [&](int) { closed_after("GET query_remote_address?p2pmode=1 HTTP/1.1\r\n\r\n"); },
       {{"address query refused", ""}}},
      {"join of a closed session", nullptr,
       [&](int) { closed_after("GET / ZKREMT_HTTPS/1.0\r\nMultiChannelSession: gone-1\r\n\r\n"); },
       {{"GetMultiChannelStream gone-1 failed", ""}}},
      {"one session's forward head again and again",
       [&] {
         // The session's first channel, kept: each later one is a further
         // forward channel of that stream.
         ASSERT_EQ(0u, endpoint.MultiChannelCount());
         first_channel = std::make_unique<TcpClient>(port);
         ASSERT_TRUE(first_channel->Send(kRepeatedHead));
         ASSERT_TRUE(quorv::test::wait_until([&] { return endpoint.MultiChannelCount() == 1; }));
       },
       [&](int) { closed_after(kRepeatedHead); },
       {{"[MultiChannel] refused a further forward channel", ""}}},
      {"request head too long", nullptr,
       [&](int) { closed_after("GET /x.cgi HTTP/1.1\r\nX-Pad: " + std::string(17 * 1024, 'b') + "\r\n\r\n"); },
       {{"request head too long", ""}}},
      {"multi-channel heads of unknown sessions", nullptr,
       [&](int i) { channel_of_unknown_session("ZKREMT_HTTPS/1.0", "127.0.32.", "", i); },
       {{"[MultiChannel] Forward channel shake handle", ""}, {"[MultiChannel] Forward channel connected", ""}}},
      {"multi-channel direct heads of unknown sessions, handshake sent", nullptr,
       [&](int i) {
         // The handshake (12 bytes, nothing sent or read on a forward
         // channel) switches the stream to this channel at once.
         channel_of_unknown_session("ZKREMT_TCPP2P/1.0", "127.0.33.", std::string("\x0c\0\0\0\0\0\0\0\0\0\0\0", 12), i);
       },
       {{"[MultiChannel] P2P channel shake handle", ""},
        {"[MultiChannel] P2P channel connected", ""},
        {"[MultiChannel] P2P channel disconnect", ""}}},
      {"reliable-UDP channels of unknown sessions, handshake sent",
       [&] {
         udp = std::make_unique<DecidingWrapper>(&endpoint);
         ASSERT_TRUE(udp->StartListen("127.0.0.1:0", nullptr, true));
         udp_host = "127.0.0.1 " + std::to_string(udp->GetUdpPort()) + " 2";
         rudp = std::make_unique<ControlledPeer>("rudp_peer.py",
                                                 std::vector<std::string>{"--encrypt", "--bind", "127.0.34.1"});
         ASSERT_TRUE(rudp->ok());
       },
       [&](int i) {
         const std::string reply = rudp->Control("connect " + udp_host);
         ASSERT_EQ(0u, reply.find("OK ")) << reply;
         const std::string id = reply.substr(3);
         ASSERT_FALSE(rudp->Expect("CONNECTED " + id).empty());
         std::string hello(48, '\0');
         hello[4] = static_cast<char>(244);
         const std::string session = "flood-udp-" + std::to_string(i);
         std::memcpy(&hello[16], session.data(), session.size());
         for (const std::string& message : {hello, std::string("\x0c\0\0\0\0\0\0\0\0\0\0\0", 12),
                                            Logon("0123456789abcdef0123456789abcdef")}) {
           ASSERT_EQ("OK", rudp->Control("sendhex " + id + " 1 " + to_hex(message)));
         }
         ASSERT_FALSE(rudp->Expect("DISCONNECTED " + id).empty());
       },
       {{"[udpwrapper] create a new stream, accept", ""},
        {"[udpwrapper] disconnect reason", ""},
        {"[udpwrapper] Disconnect 127.0.34.1", ""}}},
      {"page left idle", nullptr, [&](int) { closed_after("GET /idle.cgi HTTP/1.1\r\n\r\n"); },
       {{"page connection idle", "", false}}},
      {"room made for a connection",
       nullptr,
       [&](int i) {
         // One from the evicting source closes its one before; then one
         // from a fresh source needs no room made.
         auto next = std::make_unique<TcpClient>(control_port, "127.0.20.1");
         ASSERT_TRUE(next->connected());
         if (last) {
           ASSERT_TRUE(last->WaitClosed());
         }
         last = std::move(next);
         const std::string fresh = "127.0.21." + std::to_string(i + 1);
         held.push_back(std::make_unique<TcpClient>(control_port, fresh.c_str()));
         // Every seat closable before the next: the next one makes room.
         ASSERT_TRUE(quorv::test::wait_until([&] {
           return control.census().unpassed(fresh) == 1 &&
                  control.census().closable() == static_cast<int>(held.size()) + 1;
         }));
       },
       {{"to make room", ""}}},
  };
  constexpr int kEach = 100;
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    if (kind.before) kind.before();
    for (int i = 0; i < kEach; ++i) ASSERT_NO_FATAL_FAILURE(kind.one(i)) << i;
  }
  EXPECT_EQ(kEach, static_cast<int>(manager->Registrations().size())) << "every idle page was handed on";

  size_t files = 0;
  const std::string all = WholeLog(&files);
  RecordProperty("log_files", static_cast<int>(files));
  EXPECT_EQ(1, Occurrences(all, "the line before the floods"));
  for (const Kind& kind : kinds) {
    for (const Line& line : kind.lines) {
      const int n = LinesHolding(all, line.text, line.after);
      if (line.shown) {
        EXPECT_GE(n, 1) << kind.name << ": " << line.text << line.after;
      }
      EXPECT_LE(n, 2) << kind.name << ": " << line.text << line.after;
    }
  }
  // Nor any line the rows do not name: no line, addresses, ports, counts and
  // times aside, was written more than twice.
  const size_t floods = all.find("the line before the floods");
  for (const auto& [shape, n] : LineShapes(all.substr(floods == std::string::npos ? 0 : floods))) {
    EXPECT_LE(n, 2) << shape;
  }
  rudp.reset();
  udp.reset();
  held.clear();
  last.reset();
  first_channel.reset();
  // The stream and its channel hold each other until it ends: end it here
  // rather than leave it to the reactor seeing the channel close before it
  // stops.
  if (CRefObj<CMultiChannelStream> multi = endpoint.GetMultiChannelStream("repeated")) multi->Disconnect(0);
  control.Stop();
  connect_manager.Stop();
  // The acceptor's waiting task ends on the reactor's thread once it sees the
  // stopped socket: the thread ends here, while `control` still lives.
  reactor.Stop();
}

TEST_F(Classification, TheAddressFilterClosesARefusedDirectController) {
  Config("[Security]\nEnable=1\nSwitch=0\nWhitelist=127.0.0.3,10.*.*.*\n");
  TcpClient refused(port, "127.0.0.2");
  ASSERT_TRUE(refused.connected());
  refused.Send("GET /x.cgi HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(refused.WaitClosed());

  TcpClient admitted(port, "127.0.0.3");
  ASSERT_TRUE(admitted.Send("GET /w.cgi HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(manager->WaitRegistrations(1));
  EXPECT_EQ("w", manager->Registrations().front().plugin);
}

// The address query's hook is in place before the reactor runs: the test's
// thread and the reactor's meet only through the client process, an order the
// race detector does not see.
class AddressQueryClassification : public Classification {
 protected:
  void SetUp() override {
    connect_manager.set_p2p_server_address("udp.example:4118;ZKSRC_HTTPS://tls.example:443");
    connect_manager.set_p2p_sid("sid-7");
    endpoint.access_address_hook = [this](unsigned int mode, const std::map<std::string, std::string>& servers,
                                          const std::string& sid, CRefObj<IBaseStream> query) {
      std::string seen = sid;
      for (const auto& s : servers) seen += " " + s.first + "=" + s.second;
      {
        std::lock_guard<std::mutex> hold(lock);
        calls.emplace_back(mode, seen);
      }
      // As a logon that failed at once: a 400 written, and no logon running.
      const std::string reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
      query->Write(TextBuffer(reply).get(), reply.size(), kInfiniteMs);
      return false;
    };
    Classification::SetUp();
  }

  std::mutex lock;  // guards calls
  std::vector<std::pair<unsigned int, std::string>> calls;
};

TEST_F(AddressQueryClassification, AnAddressQueryIsAnsweredThenClosed) {
  ChildProcess curl({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20", "--request-target",
                     "query_remote_address?p2pmode=1", Url("/")});
  EXPECT_EQ("400", curl.read_all());
  {
    std::lock_guard<std::mutex> hold(lock);
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(1u, calls[0].first);
    EXPECT_EQ("sid-7 http= https=tls.example:443 udp=udp.example:4118", calls[0].second);
  }
  EXPECT_TRUE(manager->Registrations().empty());

  // With a leading '/' it is an ordinary request.
  TcpClient client(port);
  ASSERT_TRUE(client.Send("GET /query_remote_address?p2pmode=1 HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(manager->WaitRegistrations(1));
  EXPECT_EQ("query_remote_address", manager->Registrations().front().plugin);
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(1u, calls.size());
}

TEST_F(Classification, ForwardAndTcpP2PHeadsBecomePluginStreams) {
  struct Row {
    const char* version;
    bool issued_session;
    int result;
  };
  const Row rows[] = {
      {"ZKREMT_HTTPS/1.0", true, 1},
      {"ZKSRC_HTTP/1.0", true, 1},
      {"ZKREMT_TCPP2P/1.0", true, 1},
      {"ZKREMT_HTTPS/1.0", false, 2},  // a direct connection needs a session the host issued
  };
  size_t registered = 0;
  for (const Row& row : rows) {
    TcpClient client(port);
    const std::string session = row.issued_session ? endpoint.Sessions()->Issue("127.0.0.1") : "0123456789abcdef0123456789abcdef";
    // The logon travels in the head's segment: the decider must leave it unread.
    ASSERT_TRUE(client.Send(std::string("POST /forward ") + row.version + "\r\nHost: h\r\n\r\n" + Logon(session)));
    EXPECT_EQ(row.result, LogonResult(client)) << row.version;
    if (row.result != 1) {
      EXPECT_TRUE(client.WaitClosed()) << row.version;
      continue;
    }
    ASSERT_TRUE(manager->WaitRegistrations(++registered));
    const auto r = manager->Registrations().back();
    EXPECT_EQ(PLUGIN_NETWORK_PLUGIN, r.type);
    EXPECT_EQ(session, r.session);
    EXPECT_EQ("desktop", r.plugin);
    EXPECT_EQ(client.LocalName(), r.stream->get_peer_name());
  }
}

TEST_F(Classification, APluginLogonNotCompleteByTheDeadlineIsClosed) {
  endpoint.SetAcceptDeadline(&reactor, 300);
  TcpClient silent(port);
  ASSERT_TRUE(silent.Send("GET / ZKREMT_HTTPS/1.0\r\n\r\n"));
  TcpClient logged(port);
  ASSERT_TRUE(logged.Send("GET / ZKREMT_HTTPS/1.0\r\n\r\n" + Logon(endpoint.Sessions()->Issue("127.0.0.1"))));
  EXPECT_EQ(1, LogonResult(logged));
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_FALSE(logged.WaitClosed(900));
}

TEST_F(Classification, AMultiChannelHeadBindsItsSessionsStream) {
  TcpClient client(port);
  const std::string session = endpoint.Sessions()->Issue("127.0.0.1");
  ASSERT_TRUE(client.Send("GET / ZKREMT_HTTPS/1.0\r\nMultiChannelSession: mc-7\r\n\r\n" + Logon(session)));
  EXPECT_EQ(1, LogonResult(client));
  ASSERT_TRUE(manager->WaitRegistrations(1));
  EXPECT_EQ(session, manager->Registrations().front().session);
  CRefObj<CMultiChannelStream> multi = endpoint.GetMultiChannelStream("mc-7");
  ASSERT_TRUE(multi);
  EXPECT_TRUE(multi->IsForwardOk());
  EXPECT_EQ(client.LocalName(), multi->GetForwardPeerName());
  EXPECT_EQ(1u, endpoint.MultiChannelCount());
  multi->Disconnect(0);  // the stream and its channel hold each other until it ends
}

// Where a stream came from decides whether its logon needs a session the
// host issued: only a tunnel the registration channel opened (the server
// vouched for the controller) goes without one, and for a multi-channel
// stream only when that tunnel is its forward channel.
TEST_F(Classification, EachRoadGatesTheLogonBySession) {
  using Origin = CHttpDecideTcpClientType::Origin;
  CControllerSessions::Settings settings;
  settings.max_failures = 100;  // the refused rows come from one address
  endpoint.SetSessions(std::make_shared<CControllerSessions>(settings));
  for (Origin origin : {Origin::kDirect, Origin::kRelayed, Origin::kP2PServer}) {
    roads.push_back(std::make_unique<DeciderAcceptor>(&endpoint, origin));
    ASSERT_TRUE(roads.back()->StartListen("127.0.0.1", 0, &reactor));
  }
  DeciderAcceptor* direct = roads[0].get();
  DeciderAcceptor* relayed = roads[1].get();
  DeciderAcceptor* p2p_server = roads[2].get();
  const struct {
    const char* what;
    DeciderAcceptor* road;
    const char* version;
    bool multi;
    bool issued;
    int result;
  } rows[] = {
      {"direct forward", direct, "ZKREMT_HTTPS/1.0", false, false, 2},
      {"direct forward, issued", direct, "ZKREMT_HTTPS/1.0", false, true, 1},
      {"direct tcp p2p", direct, "ZKREMT_TCPP2P/1.0", false, false, 2},
      {"direct multi-channel forward", direct, "ZKREMT_HTTPS/1.0", true, false, 2},
      {"direct multi-channel forward, issued", direct, "ZKREMT_HTTPS/1.0", true, true, 1},
      {"p2p server forward", p2p_server, "ZKSRC_HTTPS/1.0", false, false, 2},
      {"p2p server tcp p2p", p2p_server, "ZKREMT_TCPP2P/1.0", false, false, 2},
      {"p2p server multi-channel forward", p2p_server, "ZKSRC_HTTPS/1.0", true, false, 2},
      {"relayed forward", relayed, "ZKREMT_HTTPS/1.0", false, false, 1},
      {"relayed tcp p2p", relayed, "ZKREMT_TCPP2P/1.0", false, false, 1},
      {"relayed multi-channel forward", relayed, "ZKREMT_HTTPS/1.0", true, false, 1},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string id = "gate-" + std::to_string(++n);
    const std::string session = row.issued ? endpoint.Sessions()->Issue("127.0.0.1") : "";
    TcpClient client(row.road->Port());
    const std::string header = row.multi ? "MultiChannelSession: " + id + "\r\n" : "";
    ASSERT_TRUE(client.Send(std::string("POST /p ") + row.version + "\r\nHost: h\r\n" + header + "\r\n" + Logon(session)));
    EXPECT_EQ(row.result, LogonResult(client));
    if (row.result != 1) {
      EXPECT_TRUE(client.WaitClosed());
    }
    if (row.multi) {
      // The stream and its channel hold each other until it ends.
      if (CRefObj<CMultiChannelStream> multi = endpoint.GetMultiChannelStream(id.c_str())) multi->Disconnect(0);
    }
  }
}

// A relayed forward channel that joins a multi-channel stream a direct
// channel opened does not vouch for the controller: the stream's logon still
// needs a session, and one without is refused.
TEST_F(Classification, ARelayedChannelJoiningADirectlyOpenedStreamStillNeedsASession) {
  using Origin = CHttpDecideTcpClientType::Origin;
  roads.push_back(std::make_unique<DeciderAcceptor>(&endpoint, Origin::kRelayed));
  ASSERT_TRUE(roads.back()->StartListen("127.0.0.1", 0, &reactor));
  const std::string id = "mc-joined";
  // The direct channel, a P2P channel over TCP, opens the stream.
  TcpClient direct(port);
  ASSERT_TRUE(direct.Send("GET / ZKREMT_TCPP2P/1.0\r\nMultiChannelSession: " + id + "\r\n\r\n"));
  ASSERT_TRUE(quorv::test::wait_until([&] { return endpoint.MultiChannelCount() == 1; }));
  // The relayed forward channel joins and carries the logon; the handshake
  // on the direct channel then names those bytes as sent on the forward one
  // and nothing as read there, so the answer comes over the direct channel.
  const std::string logon = Logon("");
  TcpClient relayed(roads.back()->Port());
  ASSERT_TRUE(relayed.Send("POST /p ZKREMT_HTTPS/1.0\r\nHost: h\r\nMultiChannelSession: " + id + "\r\n\r\n" + logon));
  CMultiChannelStream::SHAKE_HANDLES_MSG shake{12, 0, static_cast<uint32_t>(logon.size())};
  ASSERT_TRUE(direct.Send(std::string(reinterpret_cast<const char*>(&shake), sizeof shake)));
  // The host's handshake (12 bytes) and the logon's answer may come in one
  // segment: both are read together.
  const std::string answer = direct.Receive(12 + 48);
  ASSERT_GE(answer.size(), 12u) << "the host's handshake";
  EXPECT_EQ(2, quorv::test::PluginLogonResultCode(answer.substr(12)));
  EXPECT_TRUE(relayed.WaitClosed());
  EXPECT_TRUE(direct.WaitClosed());
  EXPECT_EQ(0u, manager->Registrations().size());
  // The stream and its channels hold each other until it ends.
  if (CRefObj<CMultiChannelStream> multi = endpoint.GetMultiChannelStream(id.c_str())) multi->Disconnect(0);
}

TEST(MultiChannelRegistry, AtMost64AdmittedStreamsAndRecentlyClosedNamesRefused) {
  CRemtCtrlClient endpoint(nullptr);
  // Streams still waiting for their logon hold no place among the 64.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(endpoint.GetMultiChannelStream(("w" + std::to_string(i)).c_str()));
  for (int i = 0; i < 64; ++i) {
    const std::string name = "s" + std::to_string(i);
    ASSERT_TRUE(endpoint.GetMultiChannelStream(name.c_str()));
    endpoint.MultiChannelAdmitted(name.c_str());
  }
  EXPECT_FALSE(endpoint.GetMultiChannelStream("one-more"));
  EXPECT_TRUE(endpoint.GetMultiChannelStream("s5")) << "a live session is still answered";
  EXPECT_TRUE(endpoint.GetMultiChannelStream("w5"));
  endpoint.DelMultiChannelStream("s5");
  EXPECT_FALSE(endpoint.GetMultiChannelStream("s5")) << "recently closed";
  EXPECT_TRUE(endpoint.GetMultiChannelStream("one-more"));
  EXPECT_EQ(164u, endpoint.MultiChannelCount());
}

TEST(MultiChannelRegistry, LaterChannelsJoinOnlyFromAddressesTiedToTheController) {
  CRemtCtrlClient endpoint(nullptr);
  bool first = false;
  CRefObj<CMultiChannelStream> opened = endpoint.JoinMultiChannelStream("mc", "203.0.113.5:4000", &first);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(first);
  // The controller's own P2P request, and one from someone else.
  endpoint.NoteP2PRequest("203.0.113.5", "192.168.1.20");
  endpoint.NoteP2PRequest("198.51.100.9", "192.168.1.30");
  const struct {
    const char* from;
    bool joins;
  } rows[] = {
      {"203.0.113.5:9", true},       // the controller, another port
      {"203.0.113.5", true},         // a tunnel naming the controller
      {"192.168.1.20:5000", true},   // the local address its request named
      {"198.51.100.9:1", false},     // another requester
      {"192.168.1.30:1", false},     // ... and the local address it claimed
      {"203.0.113.6:4000", false},   // another address
      {"", false},                   // a tunnel that named nobody
      {"host.example:4000", false},  // not an address
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.from);
    CRefObj<CMultiChannelStream> joined = endpoint.JoinMultiChannelStream("mc", row.from, &first);
    EXPECT_EQ(row.joins, joined.get() == opened.get());
    EXPECT_EQ(row.joins, static_cast<bool>(joined));
    EXPECT_FALSE(first);
  }
  // A session opened by a channel with no usable address is joined by none.
  ASSERT_TRUE(endpoint.JoinMultiChannelStream("blank", "", &first));
  EXPECT_TRUE(first);
  EXPECT_FALSE(endpoint.JoinMultiChannelStream("blank", "", &first));
  EXPECT_FALSE(endpoint.JoinMultiChannelStream("blank", "203.0.113.5:1", &first));
}

TEST_F(Classification, TheFirstMessageOfAUdpPeerDecides) {
  // Reliable-UDP peers (tests/peers/rudp_peer.py) reach the endpoint's UDP
  // stack; each message they send arrives whole, so a first message is
  // exactly what the decider peeks at.
  LogCapture log;
  DecidingWrapper wrapper(&endpoint);
  ASSERT_TRUE(wrapper.StartListen("127.0.0.1:0", nullptr, true));
  struct DumpOnFailure {
    LogCapture& log;
    ~DumpOnFailure() {
      if (!::testing::Test::HasFailure()) return;
      for (const auto& m : log.Messages()) std::fprintf(stderr, "LOG %s\n", m.c_str());
    }
  } dump{log};
  const std::string host = "127.0.0.1 " + std::to_string(wrapper.GetUdpPort()) + " 2";
  ControlledPeer peer("rudp_peer.py", {"--encrypt"});
  ASSERT_TRUE(peer.ok());
  auto connect = [&](ControlledPeer& p) {
    const std::string id = p.Control("connect " + host);
    EXPECT_EQ(0u, id.find("OK ")) << id;
    EXPECT_FALSE(p.Expect("CONNECTED ").empty());
    return id.substr(3);
  };
  auto send = [](ControlledPeer& p, const std::string& id, const std::string& bytes) {
    ASSERT_EQ("OK", p.Control("sendhex " + id + " 1 " + to_hex(bytes)));
  };

  // The multi-channel hello: consumed, and the stream becomes the session's
  // P2P channel, which starts with its 12-byte handshake (nothing moved on
  // a forward channel yet).
  std::string hello(48, '\0');
  hello[4] = static_cast<char>(244);
  std::memcpy(&hello[16], "mc-udp", 6);
  const std::string p2p = connect(peer);
  send(peer, p2p, hello);
  EXPECT_FALSE(peer.Expect("RECV " + p2p, {{"len", "12"}, {"hex", "0c0000000000000000000000"}}).empty());
  CRefObj<CMultiChannelStream> multi = endpoint.GetMultiChannelStream("mc-udp");
  ASSERT_TRUE(multi);
  EXPECT_EQ("127.0.0.1:" + std::to_string(peer.port()), multi->GetP2PPeerName());
  multi->Disconnect(0);

  // Anything else: a P2P plugin stream that reads every byte itself, and
  // sends unacknowledged writes through the stream's no-ack writer.
  manager->SetPlugin([](TestPluginManager&, IPluginStreamRaw* stream) {
    unsigned long done = 0;
    stream->Write("no-ack", 6, &done, quorv::kPluginWriteNoAck);
  });
  const std::string session = endpoint.Sessions()->Issue("127.0.0.1");
  const std::string plugin = connect(peer);
  send(peer, plugin, Logon(session));
  const std::string answer = peer.Expect("RECV " + plugin, {{"len", "48"}});
  EXPECT_EQ(1, quorv::test::PluginLogonResultCode(from_hex(ControlledPeer::Field(answer, "hex"))));
  ASSERT_TRUE(manager->WaitRegistrations(1));
  EXPECT_EQ(session, manager->Registrations().front().session);
  const std::string data = peer.Expect("RECV " + plugin, {{"len", "30"}});
  EXPECT_EQ(to_hex("no-ack"), ControlledPeer::Field(data, "hex").substr(48));
  EXPECT_LE(1, wrapper.NoAckWrites());

  // A first message under 8 bytes.
  const std::string shorty = connect(peer);
  send(peer, shorty, "12345");
  EXPECT_FALSE(peer.Expect("DISCONNECTED " + shorty).empty());

  // The address filter applies to UDP peers too.
  Config("[Security]\nEnable=1\nSwitch=0\nWhitelist=127.0.0.3\n");
  ControlledPeer outsider("rudp_peer.py", {"--encrypt", "--bind", "127.0.0.2"});
  ASSERT_TRUE(outsider.ok());
  // Refused as it connects, before any message.
  const std::string refused = connect(outsider);
  EXPECT_FALSE(outsider.Expect("DISCONNECTED " + refused).empty());
  EXPECT_EQ(1u, manager->Registrations().size());
}

}  // namespace
