#include "core/stream/sock_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/task_bind.h"
#include "core/base/tick.h"
#include "core/reactor/reactor.h"
#include "core/stream/sock_acceptor.h"
#include "core/stream/sock_connector.h"
#include "core/stream/stream_decorator.h"
#include "core/stream/tcp_stream_task.h"
#include "support/child_process.h"
#include "support/scripted_stream.h"

namespace {

using namespace std::chrono_literals;
using quorv::test::BufferText;
using quorv::test::ChildProcess;
using quorv::test::python_peer;
using quorv::test::RecordingHandler;
using NT = IBaseStream::NotifyType;

std::atomic<int> g_liveStreams{0};

// A socket stream that counts its instances, so a test sees none outlive it.
class LiveSockStream : public CSockStream {
 public:
  using CSockStream::CSockStream;
  explicit LiveSockStream(IBaseStream::StreamType type) : CSockStream(type) { ++g_liveStreams; }
  ~LiveSockStream() override { --g_liveStreams; }
};

// Starts one of the scripted TCP peers and answers its port.
struct Peer {
  explicit Peer(const std::string& mode) : child(python_peer("tcp_behaviour_peer.py", {mode})) {
    port = std::atoi(child.wait_for("PORT ").c_str());
  }
  ChildProcess child;
  int port = 0;
};

// A blocking client socket connected to 127.0.0.1:port, or -1.
int RawConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int PortOf(const char* address) {
  const char* colon = std::strrchr(address, ':');
  return colon ? std::atoi(colon + 1) : 0;
}

class SockStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(reactor.Run(1)); }
  void TearDown() override {
    EXPECT_TRUE(reactor.Stop());
    EXPECT_EQ(0, g_liveStreams.load()) << "a stream outlived the test";
  }
  // A connecting stream with `h` as its handler, connect started.
  CRefObj<CSockStream> ConnectTo(int port, RecordingHandler& h, unsigned long connect_ms = kInfiniteMs,
                                 unsigned long io_ms = kInfiniteMs, bool* started = nullptr) {
    CRefObj<CSockStream> s(new LiveSockStream(IBaseStream::connecting));
    s->Handler(&h);
    bool ok = CSockConnector::Connect(s, ("127.0.0.1:" + std::to_string(port)).c_str(), &reactor, connect_ms,
                                      kInfiniteMs, io_ms);
    if (started) *started = ok;
    return s;
  }

  CReactor_T<CTCPSelectTaskTracker> reactor;
  // Handlers outlive the streams (the reactor may hold a stream until Stop).
  RecordingHandler handler, other;
};

TEST_F(SockStreamTest, EchoPeerRoundTrip) {
  Peer peer("echo");
  ASSERT_GT(peer.port, 0);
  CRefObj<CSockStream> s = ConnectTo(peer.port, handler);
  ASSERT_TRUE(handler.WaitFor(NT::client_connect));
  EXPECT_EQ(peer.port, PortOf(s->GetPeerName()));
  EXPECT_EQ(0, std::strncmp("127.0.0.1:", s->GetStreamName(), 10));
  EXPECT_EQ(IBaseStream::connecting, s->GetStreamType());

  // 4 MiB in 64 KiB writes, read back in one request: both directions meet
  // would-block and go through the reactor's tasks.
  std::string sent;
  for (int i = 0; i < 64; ++i) {
    std::string chunk(65536, static_cast<char>('a' + i % 26));
    sent += chunk;
    ASSERT_GE(s->Write(chunk.data(), chunk.size(), kInfiniteMs), 0);
  }
  ASSERT_GE(s->Read(nullptr, sent.size(), kInfiniteMs), 0);
  ASSERT_TRUE(handler.WaitFor(NT::read_completed, 1, 20000));
  EXPECT_EQ(64u, handler.CountOf(NT::write_completed));
  auto notices = handler.Notices();
  for (const auto& n : notices) {
    if (n.code == NT::read_completed) {
      EXPECT_EQ(sent.size(), n.count);
      EXPECT_TRUE(n.data == sent) << "echoed bytes differ";
    }
  }
  EXPECT_TRUE(s->Disconnect(0));
  EXPECT_FALSE(s->Disconnect(0));
  EXPECT_EQ(1u, handler.CountOf(NT::client_disconnect));
}

TEST_F(SockStreamTest, PeerClosingOrResettingDisconnectsTheStream) {
  struct Case {
    const char* mode;
    std::string before;  // bytes the read sees before the stream closes
  } cases[] = {{"halfclose", "bye"}, {"reset", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Peer peer(c.mode);
    RecordingHandler h;
    {
      CRefObj<CSockStream> s = ConnectTo(peer.port, h);
      ASSERT_TRUE(h.WaitFor(NT::client_connect));
      ASSERT_GE(s->Read(nullptr, 100, kInfiniteMs), 0);
      s->Write("!", 1, kInfiniteMs);  // the reset peer waits for a first byte
      ASSERT_TRUE(h.WaitFor(NT::client_disconnect));
      EXPECT_EQ(0u, h.CountOf(NT::read_completed));
      std::string seen;
      for (const auto& n : h.Notices())
        if (n.code == NT::read_tranf) seen = n.data;
      EXPECT_EQ(c.before, seen);
      EXPECT_EQ(-1, s->Write("late", 4, kInfiniteMs)) << "a write on the closed stream";
      EXPECT_EQ(1u, h.CountOf(NT::client_disconnect));
    }
    ASSERT_TRUE(reactor.Stop());  // drop any task that still holds the stream
    ASSERT_TRUE(reactor.Run(1));
  }
}

TEST_F(SockStreamTest, WritesToASlowReaderAllComplete) {
  Peer peer("slowread");
  CRefObj<CSockStream> s = ConnectTo(peer.port, handler);
  ASSERT_TRUE(handler.WaitFor(NT::client_connect));
  const size_t kChunk = 256 * 1024, kChunks = 8;
  for (size_t i = 0; i < kChunks; ++i) {
    std::string chunk(kChunk, 'x');
    ASSERT_GE(s->Write(chunk.data(), chunk.size(), kInfiniteMs), 0);
  }
  ASSERT_TRUE(handler.WaitFor(NT::write_completed, kChunks, 30000));
  s->Write(static_cast<IBuffer*>(nullptr), 0, kInfiniteMs);  // close once written
  ASSERT_TRUE(handler.WaitFor(NT::client_disconnect));
  EXPECT_EQ(std::to_string(kChunk * kChunks), peer.child.wait_for("READ ", 30000));
}

TEST_F(SockStreamTest, DataTimeOutClosesAStalledWrite) {
  Peer peer("stall");
  CRefObj<CSockStream> s = ConnectTo(peer.port, handler, 10000, 300);
  ASSERT_TRUE(handler.WaitFor(NT::client_connect));
  std::string big(32 * 1024 * 1024, 'z');  // more than the socket buffers hold
  ASSERT_GE(s->Write(big.data(), big.size(), kInfiniteMs), 0);
  ASSERT_TRUE(handler.WaitFor(NT::client_disconnect, 1, 20000));
  EXPECT_EQ(0u, handler.CountOf(NT::write_completed));
}

TEST_F(SockStreamTest, RefusedConnectIsADisconnectNeverAConnect) {
  int port = quorv::test::free_tcp_port();
  bool started = false;
  CRefObj<CSockStream> s = ConnectTo(port, handler, 10000, kInfiniteMs, &started);
  if (started) {
    ASSERT_TRUE(handler.WaitFor(NT::client_disconnect));
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(0u, handler.CountOf(NT::client_connect));
  EXPECT_FALSE(s->HadConnected());
}

TEST_F(SockStreamTest, ConnectTimeOutAgainstAFullBacklog) {
  // A listener that never accepts, with a backlog of 0: once its queue is
  // full the kernel drops further SYNs, so a connect stays in progress.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, ::listen(listener, 0));
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  bool full = false;
  for (int i = 0; i < 16 && !full; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    fillers.push_back(fd);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    pollfd p{fd, POLLOUT, 0};
    full = ::poll(&p, 1, 200) == 0;
  }
  ASSERT_TRUE(full) << "the backlog never filled";

  bool started = false;
  CRefObj<CSockStream> s = ConnectTo(ntohs(addr.sin_port), handler, 300, kInfiniteMs, &started);
  ASSERT_TRUE(started);
  EXPECT_TRUE(handler.WaitFor(NT::client_disconnect, 1, 10000));
  EXPECT_EQ(0u, handler.CountOf(NT::client_connect));
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST_F(SockStreamTest, ConnectArgumentsThatCannotWork) {
  CRefObj<CSockStream> s(new LiveSockStream(IBaseStream::connecting));
  EXPECT_FALSE(CSockConnector::Connect(s, "127.0.0.1", &reactor, kInfiniteMs, kInfiniteMs, kInfiniteMs)) << "no ':'";
  EXPECT_FALSE(CSockConnector::Connect(s, "no-such-host.invalid", 80, &reactor, kInfiniteMs, kInfiniteMs, kInfiniteMs));
  EXPECT_EQ(-1, s->GetSocket());
}

// Serves one canned HTTP reply on every accepted connection.
class CannedHttp : public IBaseStream::IBaseHandler {
 public:
  explicit CannedHttp(IBaseStream&) {}
  bool Handle(IBaseStream* s, NT code, IBuffer* buffer, unsigned long) override {
    if (code == NT::client_connect || code == NT::read_completed) {
      if (buffer) m_request += BufferText(buffer);
      if (m_request.find("\r\n\r\n") != std::string::npos) {
        static const char kReply[] =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 17\r\nConnection: close\r\n\r\n"
            "hello from quorv\n";
        s->Write(quorv::test::TextBuffer(kReply), sizeof kReply - 1, kInfiniteMs);
        s->Write(static_cast<IBuffer*>(nullptr), 0, kInfiniteMs);
      } else {
        s->Read(nullptr, 1, kInfiniteMs);
      }
    }
    return true;
  }

 private:
  std::string m_request;
};

class CannedHttpAcceptor : public CSockAcceptor {
 public:
  bool OnAccept(CRefObj<CSockStream> stream) override {
    ++accepted;
    StreamDecorator<CannedHttp>(stream.get());
    return CSockAcceptor::OnAccept(stream);
  }
  bool CreateStream(CRefObj<CSockStream>& stream, IBaseStream::StreamType type) override {
    stream = new LiveSockStream(type);
    return true;
  }
  using CSockAcceptor::CreateStream;
  std::atomic<int> accepted{0};
};

TEST_F(SockStreamTest, AcceptorServesCurl) {
  if (!quorv::test::have_program("curl")) GTEST_SKIP() << "curl is not installed";
  CannedHttpAcceptor acceptor;
  ASSERT_TRUE(acceptor.StartListen("127.0.0.1:0", &reactor));
  std::string url = "http://" + std::string(acceptor.GetAddress()) + "/";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ("hello from quorv\n", quorv::test::run_program({"curl", "-s", "--max-time", "10", url}, 15000));
  }
  EXPECT_EQ(3, acceptor.accepted.load());
  acceptor.Stop();
  reactor.Stop();  // the pending accept task goes before the acceptor
}

TEST_F(SockStreamTest, OnAcceptAnsweringFalseEndsAccepting) {
  struct Once : CannedHttpAcceptor {
    bool OnAccept(CRefObj<CSockStream> stream) override {
      ++accepted;
      return false;
    }
  } acceptor;
  ASSERT_TRUE(acceptor.StartListen("127.0.0.1", 0, &reactor));
  int port = PortOf(acceptor.GetAddress());
  int a = RawConnect(port), b = RawConnect(port);  // both complete in the backlog
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  for (int i = 0; i < 500 && acceptor.accepted.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(1, acceptor.accepted.load());
  ::close(a);
  ::close(b);
  acceptor.Stop();
  reactor.Stop();
}

TEST(InitSocket, SigpipeIsIgnoredBeforeTheMainProcedure) {
  struct sigaction current {};
  ASSERT_EQ(0, ::sigaction(SIGPIPE, nullptr, &current));
  EXPECT_EQ(SIG_IGN, current.sa_handler);
}

TEST(SockAcceptor, ListenAddressTexts) {
  struct Case {
    const char* text;
    bool ok;
    const char* address_prefix;
  } cases[] = {
      {"127.0.0.1:0", true, "127.0.0.1:"}, {"0,0,0,0:0", true, "0.0.0.0:"}, {":0", true, "0.0.0.0:"},
      {"0.0.0.0:0", true, "0.0.0.0:"},     {"no colon", false, ""},         {"localhost:0", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CSockAcceptor acceptor;
    EXPECT_EQ(c.ok, acceptor.StartListen(c.text, nullptr));
    if (c.ok) {
      EXPECT_EQ(0, std::strncmp(c.address_prefix, acceptor.GetAddress(), std::strlen(c.address_prefix)));
      EXPECT_GT(PortOf(acceptor.GetAddress()), 0);
    }
  }
  CSockAcceptor acceptor;
  EXPECT_EQ(1, acceptor.AddRef());
  EXPECT_EQ(0, acceptor.Release());
  EXPECT_EQ(0, acceptor.Release()) << "Release never deletes an acceptor";
  ASSERT_TRUE(acceptor.StartListen("127.0.0.1:0", nullptr));
  EXPECT_DEBUG_DEATH(acceptor.StartListen("127.0.0.1:0", nullptr), "m_bStart");
}

// Records socket tasks instead of watching them.
class FakeTracker : public ITCPTaskTracker {
 public:
  bool AddTask(const CTCPTask& task) override {
    tasks.push_back(task);
    return true;
  }
  std::vector<CTCPTask> tasks;
};

TEST(SockStream, PendingReceivePostsOneTaskForTwoReads) {
  int sv[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv));
  FakeTracker tracker;
  RecordingHandler h;
  {
    CRefObj<CSockStream> s(new CSockStream(&tracker, sv[0], IBaseStream::accepted, true));
    s->Handler(&h);
    EXPECT_EQ(0, s->Read(nullptr, 4, kInfiniteMs));
    EXPECT_EQ(0, s->Read(nullptr, 4, kInfiniteMs));
    ASSERT_EQ(1u, tracker.tasks.size()) << "one receive task while one is pending";
    EXPECT_EQ(eRead, tracker.tasks[0]->Op());
    EXPECT_EQ(0, tracker.tasks[0]->WriteInterest());
    ASSERT_EQ(8, ::write(sv[1], "abcdefgh", 8));
    tracker.tasks[0]->Done();
    EXPECT_EQ(2u, h.CountOf(NT::read_completed));
    EXPECT_EQ(1u, tracker.tasks.size());

    // The task's own time-out closes the stream.
    EXPECT_EQ(0, s->Read(nullptr, 4, 20));
    ASSERT_EQ(2u, tracker.tasks.size());
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(tracker.tasks[1]->timeout());
    tracker.tasks[1]->Done();
    EXPECT_EQ(1u, h.CountOf(NT::client_disconnect));
    tracker.tasks.clear();
    s->Handler(nullptr);
  }
  ::close(sv[1]);
}

TEST(SockStream, WithoutATrackerThePeekWaitsAndStaysAPeek) {
  int sv[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv));
  RecordingHandler h;
  CRefObj<CSockStream> s(new CSockStream(nullptr, sv[0], IBaseStream::accepted, true));
  s->Handler(&h);
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(5, ::write(sv[1], "peek!", 5));
  });
  EXPECT_EQ(5, s->Peek(nullptr, 10, 5000)) << "the calling thread waited and peeked";
  writer.join();
  EXPECT_EQ(5, s->Read(nullptr, 5, 5000));
  auto notices = h.Notices();
  ASSERT_EQ(3u, notices.size());
  EXPECT_EQ(NT::peek_tranf, notices[0].code);
  EXPECT_EQ("peek!", notices[0].data);
  EXPECT_EQ("peek!", notices[2].data);
  s->Handler(nullptr);
  s = nullptr;
  ::close(sv[1]);
}

TEST(SockStream, DescriptorZeroIsAValidSocket) {
  int saved = ::fcntl(0, F_DUPFD_CLOEXEC, 10);
  int sv[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv));
  ASSERT_EQ(0, ::dup2(sv[0], 0));
  ::close(sv[0]);
  {
    CRefObj<CSockStream> s(new CSockStream(nullptr, 0, IBaseStream::accepted, true));
    EXPECT_EQ(0, s->GetSocket());
    EXPECT_EQ(2, s->Write("hi", 2, 1000));
    char buf[2];
    EXPECT_EQ(2, ::read(sv[1], buf, 2));
  }
  EXPECT_EQ(-1, ::fcntl(0, F_GETFD)) << "the stream closed descriptor 0";
  if (saved >= 0) {
    ::dup2(saved, 0);
    ::close(saved);
  }
  ::close(sv[1]);
}

// Runs in a child process; its exit status says which step failed.
// Keeps every accepted stream, untouched, for the life of the process.
class KeepingAcceptor : public CSockAcceptor {
 public:
  bool OnAccept(CRefObj<CSockStream> stream) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_streams.push_back(stream);
    ++accepted;
    return true;
  }
  std::atomic<int> accepted{0};

 private:
  std::mutex m_lock;
  std::vector<CRefObj<CSockStream>> m_streams;
};

[[noreturn]] void DescriptorExhaustionScenario() {
  CReactor_T<CTCPSelectTaskTracker> reactor;
  if (!reactor.Run(1)) std::_Exit(10);
  KeepingAcceptor acceptor;
  acceptor.SetDescriptorRetryMs(50);
  if (!acceptor.StartListen("127.0.0.1:0", &reactor)) std::_Exit(11);
  int port = PortOf(acceptor.GetAddress());
  std::atomic<bool> ran{false};
  auto mark = [&] { ran = true; };
  // One round of everything before descriptors run out: UBSan's type checks
  // read memory through a pipe on their first use of a type, which cannot
  // be opened later.
  int first = RawConnect(port);
  reactor.SetTimer(ITaskBind(mark), 0, true);
  for (int i = 0; i < 5000 && (acceptor.accepted.load() == 0 || !ran.load()); ++i) std::this_thread::sleep_for(1ms);
  if (acceptor.accepted.load() != 1 || first < 0) std::_Exit(18);
  ran = false;
  std::this_thread::sleep_for(100ms);  // the next accept task is being watched
  // Use up every descriptor but one, which the client takes.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = 256;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) std::_Exit(12);
  std::vector<int> fillers;
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  if (fillers.empty()) std::_Exit(13);
  ::close(fillers.back());
  fillers.pop_back();
  int client = RawConnect(port);
  if (client < 0) std::_Exit(14);
  // The accept fails now and is tried again on a timer; meanwhile posted
  // work still runs on the reactor's thread.
  std::this_thread::sleep_for(200ms);
  if (acceptor.accepted.load() != 1) std::_Exit(15);
  reactor.SetTimer(ITaskBind(mark), 0, true);
  for (int i = 0; i < 2000 && !ran.load(); ++i) std::this_thread::sleep_for(1ms);
  if (!ran.load()) std::_Exit(16);
  for (int fd : fillers) ::close(fd);
  for (int i = 0; i < 5000 && acceptor.accepted.load() == 1; ++i) std::this_thread::sleep_for(1ms);
  if (acceptor.accepted.load() != 2) std::_Exit(17);
  acceptor.Stop();
  reactor.Stop();
  std::_Exit(0);
}

TEST(SockAcceptor, RunningOutOfDescriptorsRetriesWithoutBlockingTheReactor) {
  // In a child process: a low descriptor limit makes accept fail with
  // EMFILE; the reactor must keep running posted work, and the connection is
  // accepted once a descriptor is free again.
  EXPECT_EXIT(DescriptorExhaustionScenario(), ::testing::ExitedWithCode(0), "");
}

// Peers that connect again as soon as they are served keep the listening
// socket readable: one call of Accept takes a bounded number of the waiting
// connections, so that the reactor's timers (and its other sockets) have
// their turn between calls.
TEST(SockAcceptor, ConnectionsWaitingBeyondOneTurnLeaveTheReactorsTimersTheirTurn) {
  CReactor_T<CTCPSelectTaskTracker> reactor;
  ASSERT_TRUE(reactor.Run(1));
  // On its first connection the acceptor sets a timer due at once, which
  // notes how many connections had been accepted when it ran.
  struct TimedAcceptor : KeepingAcceptor {
    explicit TimedAcceptor(ITimer& timer) : timer(timer) {}
    bool OnAccept(CRefObj<CSockStream> stream) override {
      const bool first = accepted.load() == 0;
      KeepingAcceptor::OnAccept(stream);
      if (first) timer.SetTimer(ITaskBind([this] { accepted_when_timer_ran = accepted.load(); }), 0, true);
      return true;
    }
    ITimer& timer;
    std::atomic<int> accepted_when_timer_ran{-1};
  } acceptor(reactor);
  struct Stop {
    CSockAcceptor& acceptor;
    CReactor_T<CTCPSelectTaskTracker>& reactor;
    ~Stop() {
      acceptor.Stop();
      reactor.Stop();  // before the acceptor goes, with its task
    }
  } stop{acceptor, reactor};
  ASSERT_TRUE(acceptor.StartListen("127.0.0.1:0", &reactor));

  // The reactor's thread is held while the connections queue up, so that they
  // all wait in the backlog when the accept task runs.
  std::promise<void> held, release;
  std::shared_future<void> released = release.get_future().share();
  reactor.SetTimer(ITaskBind([&held, released] {
                     held.set_value();
                     released.wait_for(10s);
                   }),
                   0, true);
  struct Release {
    std::promise<void>& release;
    ~Release() { release.set_value(); }
  };
  std::vector<int> clients;
  {
    Release let_go{release};
    ASSERT_EQ(held.get_future().wait_for(10s), std::future_status::ready);
    for (int i = 0; i < 3 * kMaxAcceptsPerTurn; ++i) {
      clients.push_back(RawConnect(PortOf(acceptor.GetAddress())));
      ASSERT_GE(clients.back(), 0) << i;
    }
  }
  for (int i = 0;
       i < 10000 && (acceptor.accepted.load() < 3 * kMaxAcceptsPerTurn || acceptor.accepted_when_timer_ran.load() < 0);
       ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(acceptor.accepted.load(), 3 * kMaxAcceptsPerTurn);
  EXPECT_GE(acceptor.accepted_when_timer_ran.load(), 1);
  EXPECT_LE(acceptor.accepted_when_timer_ran.load(), kMaxAcceptsPerTurn);
  for (int fd : clients) ::close(fd);
}

}  // namespace
