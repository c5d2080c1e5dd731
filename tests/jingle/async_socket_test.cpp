// Datagram sockets of the poll-based socket server: read signals driven by an
// outside sender, sends from other threads, address reuse, destruction while
// a signal runs, and socket addresses.
#include "jingle/async_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jingle/physical_socket_server.h"
#include "jingle/thread.h"
#include "support/child_process.h"

namespace {

using talk_base::AsyncSocket;
using talk_base::SocketAddress;
using talk_base::Thread;

// Port 0 lets the system choose a free port, which GetLocalAddress reports after Bind.
const SocketAddress kLoopbackAnyPort("127.0.0.1", 0);

// Reads every waiting datagram on each read signal, as the layer's users do.
class Reader : public sigslot::has_slots {
 public:
  explicit Reader(AsyncSocket* s) { s->SignalReadEvent.connect(this, &Reader::OnRead); }

  // Drains every waiting datagram. A negative result for which IsBlocking reports true ends the
  // drain quietly; any other failure is counted in errors.
  void OnRead(AsyncSocket* s) {
    char buf[2048];
    SocketAddress from;
    for (;;) {
      int n = s->RecvFrom(buf, sizeof buf, &from);
      if (n < 0) {
        if (!s->IsBlocking()) ++errors;
        return;
      }
      // got is read from the test thread, and count is updated under the same lock so it never
      // runs ahead of got.
      std::lock_guard<std::mutex> lock(mutex);
      got.emplace_back(from, std::string(buf, static_cast<size_t>(n)));
      count.store(got.size());
    }
  }

  std::mutex mutex;
  std::vector<std::pair<SocketAddress, std::string>> got;
  std::atomic<size_t> count{0};
  std::atomic<int> errors{0};
};

// Generous bounds: a loaded machine may take seconds to start a Python child.
constexpr int kPeerTimeoutMs = 60000;

// Runs the thread's message loop on the calling thread in 10 ms slices, so socket signals fire
// only here. Returns false if done is still false at the deadline.
bool PumpUntil(Thread& thread, const std::function<bool()>& done, int timeout_ms = kPeerTimeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    thread.ProcessMessages(10);
  }
  return true;
}

// For example, i = 0 gives "dgram 0 " padded with "xx" to 10 bytes, and i = 3 gives 31 bytes. From
// i = 199 on, every datagram is 1400 bytes.
std::string Expected(int i) {
  std::string s = "dgram " + std::to_string(i) + " ";
  size_t size = std::min(10 + 7 * i, 1400);
  if (s.size() < size) s.append(size - s.size(), 'x');
  return s;
}

TEST(AsyncSocketTest, OutsideSenderDrivesTheReadSignal) {
  Thread thread;
  auto socket = thread.socketserver()->CreateAsyncSocket(SOCK_DGRAM);
  ASSERT_TRUE(socket);
  ASSERT_EQ(socket->Bind(kLoopbackAnyPort), 0);
  SocketAddress local = socket->GetLocalAddress();
  ASSERT_NE(local.port(), 0);
  EXPECT_EQ(local.IPAsString(), "127.0.0.1");
  Reader reader(socket.get());

  constexpr int kCount = 120;
  quorv::test::ChildProcess sender({QUORV_PYTHON, "-u", QUORV_SOURCE_DIR "/tests/support/udp_sender.py",
                                    std::to_string(local.port()), std::to_string(kCount)});
  // The reported port is the sender's source port, which each datagram's from address must match.
  std::string sender_port = sender.wait_for("PORT ", kPeerTimeoutMs);
  ASSERT_FALSE(sender_port.empty());
  ASSERT_TRUE(PumpUntil(thread, [&] { return reader.count.load() >= kCount; }));

  // The datagrams must arrive in the order they were sent, because they are compared by index.
  ASSERT_EQ(reader.got.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(reader.got[i].second, Expected(i)) << "datagram " << i;
    EXPECT_EQ(reader.got[i].first.ToString(), "127.0.0.1:" + sender_port);
  }
  EXPECT_EQ(reader.errors.load(), 0);
}

TEST(AsyncSocketTest, SendToFromOtherThreadsWhileTheOwnerReads) {
  Thread thread;
  auto socket = thread.socketserver()->CreateAsyncSocket(SOCK_DGRAM);
  ASSERT_EQ(socket->Bind(kLoopbackAnyPort), 0);
  const SocketAddress self = socket->GetLocalAddress();
  Reader reader(socket.get());
  // From here the owner thread reads while the senders below call SendTo from their own threads.
  ASSERT_TRUE(thread.Start());

  constexpr int kSenders = 4, kEach = 300, kWindow = 64;
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (int i = 0; i < kEach && std::chrono::steady_clock::now() < deadline;) {
        // Stay within a window so that loopback never drops for want of buffer.
        if (sent.load() - static_cast<int>(reader.count.load()) >= kWindow) {
          std::this_thread::yield();
          continue;
        }
        std::string msg = std::to_string(t) + ":" + std::to_string(i);
        // Only a full send counts; after a failed one the same i is tried again.
        if (socket->SendTo(msg.data(), msg.size(), self) == static_cast<int>(msg.size())) {
          ++sent;
          ++i;
        }
      }
    });
  }
  for (auto& s : senders) s.join();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (reader.count.load() < kSenders * kEach && std::chrono::steady_clock::now() < deadline) Thread::SleepMs(1);
  thread.Stop();

  std::map<int, int> next;
  std::lock_guard<std::mutex> lock(reader.mutex);
  ASSERT_EQ(reader.got.size(), static_cast<size_t>(kSenders * kEach));
  // The map starts each sender at 0, so each sender's datagrams must come back in the order it
  // sent them.
  for (auto& [from, text] : reader.got) {
    EXPECT_EQ(from, self);
    int t = std::stoi(text.substr(0, text.find(':')));
    EXPECT_EQ(std::stoi(text.substr(text.find(':') + 1)), next[t]++) << "sender " << t;
  }
}

TEST(AsyncSocketTest, ReuseAddressOptionLetsTwoSocketsShareAPort) {
  talk_base::PhysicalSocketServer server;
  auto first = server.CreateAsyncSocket(SOCK_DGRAM);
  ASSERT_EQ(first->SetOption(AsyncSocket::OPT_REUSEADDR, 1), 0);
  int value = 0;
  ASSERT_EQ(first->GetOption(AsyncSocket::OPT_REUSEADDR, &value), 0);
  EXPECT_NE(value, 0);
  ASSERT_EQ(first->Bind(kLoopbackAnyPort), 0);
  const SocketAddress bound = first->GetLocalAddress();

  auto without = server.CreateAsyncSocket(SOCK_DGRAM);
  // Without the option the same address is refused with EADDRINUSE.
  EXPECT_EQ(without->Bind(bound), -1);
  EXPECT_EQ(without->GetError(), EADDRINUSE);

  auto with = server.CreateAsyncSocket(SOCK_DGRAM);
  ASSERT_EQ(with->SetOption(AsyncSocket::OPT_REUSEADDR, 1), 0);
  EXPECT_EQ(with->Bind(bound), 0) << "error " << with->GetError();
}

TEST(AsyncSocketTest, OnlyDatagramSocketsAreMade) {
  talk_base::PhysicalSocketServer server;
  EXPECT_EQ(server.CreateAsyncSocket(SOCK_STREAM), nullptr);
  auto s = server.CreateAsyncSocket(SOCK_DGRAM);
  ASSERT_TRUE(s);
  s->Close();
  char c = 0;
  // After Close, a send fails with EBADF. A name that was never resolved is refused too.
  EXPECT_EQ(s->SendTo(&c, 1, SocketAddress("127.0.0.1", 9)), -1);
  EXPECT_EQ(s->GetError(), EBADF);
  EXPECT_EQ(s->SendTo(&c, 1, SocketAddress("unresolved.invalid", 9)), -1);
}

// Holds the read signal until told, then touches its socket again.
class SlowReader : public sigslot::has_slots {
 public:
  // Signals entry, spins until released, then sleeps 30 ms so that the socket's destruction on the
  // test thread is under way before RecvFrom touches the socket again.
  void OnRead(AsyncSocket* s) {
    inside.store(true);
    while (!release.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    char buf[64];
    s->RecvFrom(buf, sizeof buf, nullptr);
    done.store(true);
  }
  std::atomic<bool> inside{false}, release{false}, done{false};
};

TEST(AsyncSocketTest, DestroyingASocketWaitsForItsRunningSignal) {
  Thread thread;
  auto socket = thread.socketserver()->CreateAsyncSocket(SOCK_DGRAM);
  ASSERT_EQ(socket->Bind(kLoopbackAnyPort), 0);
  SlowReader reader;
  socket->SignalReadEvent.connect(&reader, &SlowReader::OnRead);
  ASSERT_TRUE(thread.Start());
  char c = 'x';
  ASSERT_EQ(socket->SendTo(&c, 1, socket->GetLocalAddress()), 1);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!reader.inside.load() && std::chrono::steady_clock::now() < deadline) Thread::SleepMs(1);
  ASSERT_TRUE(reader.inside.load());
  reader.release.store(true);
  // done is checked right after the reset, so the reset must have waited for the slot to finish.
  socket.reset();  // must not free the socket under the running slot
  EXPECT_TRUE(reader.done.load());
  thread.Stop();
}

TEST(SocketAddressTest, TextForms) {
  struct Case {
    const char* text;
    bool unresolved;
    bool any;
    const char* shown;
  };
  const Case cases[] = {
      {"10.1.2.3", false, false, "10.1.2.3:80"},
      {"0.0.0.0", false, true, "0.0.0.0:80"},
      {"pubsub.example.invalid", true, false, "pubsub.example.invalid:80"},
      {"1.2.3", true, false, "1.2.3:80"},  // not a dotted quad: a name to look up
      {"256.1.1.1", true, false, "256.1.1.1:80"},
  };
  for (const Case& c : cases) {
    SocketAddress a(c.text, 80);
    EXPECT_EQ(a.IsUnresolved(), c.unresolved) << c.text;
    EXPECT_EQ(a.IsAnyIP(), c.any) << c.text;
    EXPECT_EQ(a.ToString(), c.shown) << c.text;
  }
  SocketAddress named("pubsub.example.invalid", 3000);
  named.SetResolvedIP(0x7F000001);
  EXPECT_FALSE(named.IsUnresolved());
  EXPECT_EQ(named, SocketAddress("127.0.0.1", 3000));
  EXPECT_NE(named, SocketAddress("127.0.0.1", 3001));

  sockaddr_in sa;
  // The highest port, 65535, survives the round trip through sockaddr_in.
  SocketAddress("192.168.7.9", 65535).ToSockAddr(&sa);
  SocketAddress back;
  ASSERT_TRUE(back.FromSockAddr(sa));
  EXPECT_EQ(back.ToString(), "192.168.7.9:65535");
}

}  // namespace
