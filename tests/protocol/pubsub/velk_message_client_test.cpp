// The pub/sub client against the Python stand-in of the pub/sub server:
// hello and session, subscribe, publish and receive with acknowledgements,
// retransmission, reconnection and replay, damaged and foreign datagrams,
// keep-alive, and refused requests. Timers run on the test clock.
#include "protocol/pubsub/velk_message_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "jingle/physical_socket_server.h"
#include "protocol/pubsub/subscriber.h"
#include "support/child_process.h"
#include "support/controlled_peer.h"
#include "support/fake_clock.h"
#include "support/hex.h"
#include "support/thread_wakeups.h"
#include "support/wait_until.h"

namespace {

// A loaded machine may take seconds to start Python; every wait is bounded.
constexpr int kWaitMs = 60000;

// "abc" as the server prints a channel list of it.
std::string ChannelListHex(const std::string& channel) {
  std::string s("\0\0\0\1", 4);
  uint32_t n = htonl(static_cast<uint32_t>(channel.size() + 1));
  s.append(reinterpret_cast<const char*>(&n), 4);
  s += channel;
  s.push_back('\0');
  return quorv::test::to_hex(s) + "00";  // and the NUL that ends the body text
}

using quorv::test::ControlledPeer;

// Whether a datagram socket asking for address reuse can bind 127.0.0.1:`port`.
bool SharedBindWorks(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

std::string Field(const std::string& line, const std::string& key) { return ControlledPeer::Field(line, key); }

// The Python pub/sub server: its printed lines and its control port.
class PubSubPeer : public ControlledPeer {
 public:
  PubSubPeer() : ControlledPeer("pubsub_server.py") {}
};

// What a listener heard, in order; tests wait on it with a bound.
class Events {
 public:
  void Record(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    cv_.notify_all();
  }

  // Waits until `event` has been heard `times` times in all.
  bool WaitFor(const std::string& event, int times = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return CountLocked(event) >= times; });
  }
  int Count(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(event);
  }

 private:
  int CountLocked(const std::string& event) const {
    int n = 0;
    for (const std::string& e : events_) n += (e == event);
    return n;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// A listener (or a subscriber, Base = CSubscriber) that records every call.
template <class Base>
class Recording : public Base, public Events {
 public:
  ~Recording() override {
    if constexpr (std::is_base_of_v<talk_base::Thread, Base>) this->Stop();
  }

  void on_connect(int code) override { Record("connect " + std::to_string(code)); }
  void on_subscribe(int code, std::vector<std::string> channels) override {
    Record("subscribe " + std::to_string(code) + " " + std::to_string(channels.size()));
  }
  void on_unsubscribe(int code, std::vector<std::string>) override { Record("unsubscribe " + std::to_string(code)); }
  void on_publish(int code, int sequence, const std::string& channel, const std::string& data) override {
    Record("publish " + std::to_string(code) + " " + std::to_string(sequence) + " [" + channel + data + "]");
  }
  void on_listen(const std::string& channel, void* data, int length) override {
    Record("listen " + quorv::test::to_hex(channel) + " " +
           std::string(static_cast<char*>(data), static_cast<size_t>(length)));
  }
  void on_keepalive(int code) override { Record("keepalive " + std::to_string(code)); }

  VelkMessageClient& client() { return this->client_; }
};

using RecordingSubscriber = Recording<CSubscriber>;

// Returns once the thread stepping `client` has handled everything that was
// due when called.
bool Sync(VelkMessageClient& client) {
  struct Marker : talk_base::MessageHandler {
    void OnMessage(talk_base::Message*) override {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      cv.notify_all();
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  } marker;
  // A zero delay sorts behind every timer that is already due.
  client.PostDelayed(0, &marker);
  std::unique_lock<std::mutex> lock(marker.mutex);
  return marker.cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return marker.done; });
}

class PubSubClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ok()); }

  // Starts the subscriber and waits for its hello to be answered.
  void Connect() {
    ASSERT_TRUE(sub_.Start("127.0.0.1", server_.port()));
    ASSERT_FALSE(server_.Expect("RECV ", {{"type", "33"}}).empty());
    ASSERT_TRUE(sub_.WaitFor("connect 0"));
  }

  // Lets the thread stepping the client finish what it is at (a timer posts
  // its next round with the time it reads), then moves the test clock.
  void Advance(uint64_t ms, VelkMessageClient* client = nullptr) {
    ASSERT_TRUE(Sync(client ? *client : sub_.client()));
    clock_.Advance(ms);
  }

  // Moves the clock on by 30 s and has a datagram arrive then, so that the
  // keep-alive timer (due 60 s after the hello) finds recent traffic and
  // sends nothing that would mix into the resends a test counts.
  void RecentTraffic(VelkMessageClient* client = nullptr) {
    Advance(30000, client);
    std::string reply = server_.Control("deliver ping 00");
    ASSERT_EQ(reply.compare(0, 7, "OK seq="), 0);
    ASSERT_FALSE(server_.Expect("RECV ", {{"type", "7"}, {"seq", reply.substr(7)}}).empty());
  }

  // Subscribes and waits for the answer (the `n`th subscribe answer in all).
  void SubscribeAnswered(const std::string& channel, int n) {
    ASSERT_TRUE(sub_.subscribe(channel));
    ASSERT_FALSE(server_.Expect("RECV ", {{"type", "3"}, {"body", ChannelListHex(channel)}}).empty());
    ASSERT_TRUE(sub_.WaitFor("subscribe 0 0", n));
  }

  quorv::test::FakeClock clock_;  // first in, last out: outlives the client's timers
  PubSubPeer server_;
  RecordingSubscriber sub_;
};

TEST_F(PubSubClientTest, HelloSubscribePublishAndReceiveWithAcknowledgement) {
  // The first hello goes unanswered: requests are refused until it is.
  ASSERT_EQ(server_.Control("drop 33 1"), "OK");
  ASSERT_TRUE(sub_.Start("localhost", server_.port()));  // a name, through the resolver
  std::string hello = server_.Expect("RECV ", {{"type", "33"}});
  ASSERT_FALSE(hello.empty());
  EXPECT_EQ(Field(hello, "session"), "0");
  EXPECT_EQ(Field(hello, "seq"), "0");
  EXPECT_EQ(Field(hello, "magic"), "6b6c6576");
  EXPECT_EQ(Field(hello, "version"), "1");
  EXPECT_EQ(Field(hello, "word"), "1");
  EXPECT_EQ(Field(hello, "arg"), "0");
  EXPECT_EQ(Field(hello, "body"), "");
  EXPECT_FALSE(sub_.subscribe("abc")) << "hello not answered yet";
  EXPECT_FALSE(sub_.Start("127.0.0.1", server_.port())) << "already running";
  // The client's port is its own: a socket that asks to share it, as any
  // local program may, cannot take the server's datagrams.
  EXPECT_FALSE(SharedBindWorks(static_cast<unsigned short>(std::stoi(Field(hello, "port")))));

  Advance(15000);
  ASSERT_FALSE(server_.Expect("RECV ", {{"type", "33"}, {"port", Field(hello, "port")}}).empty());
  ASSERT_TRUE(sub_.WaitFor("connect 0"));

  SubscribeAnswered("abc", 1);
  int sequence = -1;
  ASSERT_TRUE(sub_.publish("abc", "xyz", &sequence));
  EXPECT_EQ(sequence, 2);
  std::string pub = server_.Expect("RECV ", {{"type", "1"}});
  EXPECT_EQ(Field(pub, "session"), std::to_string(0x1234));
  EXPECT_EQ(Field(pub, "seq"), "2");
  EXPECT_EQ(Field(pub, "body"),
            "00000004" + quorv::test::to_hex("abc") + "00" + "00000003" + quorv::test::to_hex("xyz") + "00");
  ASSERT_TRUE(sub_.WaitFor("publish 0 2 []"));

  // The server hands the publication back to its subscriber: a 4-byte
  // channel text (the NUL included), 3 data bytes, acknowledged with the
  // delivery's own sequence number and the session id.
  ASSERT_TRUE(sub_.WaitFor("listen 61626300 xyz"));
  std::string ack = server_.Expect("RECV ", {{"type", "7"}});
  EXPECT_EQ(Field(ack, "seq"), "1001");
  EXPECT_EQ(Field(ack, "session"), std::to_string(0x1234));
  EXPECT_EQ(Field(ack, "body"), "");

  ASSERT_TRUE(sub_.unsubscribe("abc"));
  ASSERT_FALSE(server_.Expect("RECV ", {{"type", "5"}, {"seq", "3"}, {"body", ChannelListHex("abc")}}).empty());
  ASSERT_TRUE(sub_.WaitFor("unsubscribe 0"));
}

TEST_F(PubSubClientTest, LostAnswerIsRetransmittedUntilAnswered) {
  Connect();
  ASSERT_EQ(server_.Control("drop 3 1"), "OK");
  ASSERT_TRUE(sub_.subscribe("news"));
  ASSERT_FALSE(server_.Expect("RECV ", {{"type", "3"}, {"seq", "1"}}).empty());
  Advance(14999);
  ASSERT_TRUE(Sync(sub_.client()));
  Advance(1);
  ASSERT_FALSE(server_.Expect("RECV ", {{"type", "3"}, {"seq", "1"}}).empty()) << "resent after 15000 ms";
  ASSERT_TRUE(sub_.WaitFor("subscribe 0 0"));

  // Answered now: the next check drops it instead of sending it again.
  Advance(15000);
  ASSERT_TRUE(Sync(sub_.client()));
  int sequence = 0;
  ASSERT_TRUE(sub_.publish("news", "x", &sequence));
  ASSERT_FALSE(server_.Expect("RECV ", {{"type", "1"}}).empty());
  EXPECT_EQ(server_.Count("RECV ", "type", "3"), 2);
  EXPECT_EQ(sub_.Count("subscribe 0 0"), 1);
}

TEST_F(PubSubClientTest, EachRequestIsResentUntilItsOwnAnswer) {
  Connect();
  // The subscribe and all four of its resends go unanswered, while a later
  // publish is answered between its resends: that answer neither ends the
  // subscribe's retransmission nor restarts its count of resends.
  ASSERT_EQ(server_.Control("drop 3 5"), "OK");
  ASSERT_TRUE(sub_.subscribe("news"));
  std::string first = server_.Expect("RECV ", {{"type", "3"}, {"seq", "1"}});
  ASSERT_FALSE(first.empty());
  Advance(15000);
  ASSERT_FALSE(server_.Expect("RECV ", {{"type", "3"}, {"seq", "1"}}).empty()) << "resend 1";
  int sequence = 0;
  ASSERT_TRUE(sub_.publish("other", "x", &sequence));
  EXPECT_EQ(sequence, 2);
  ASSERT_FALSE(server_.Expect("RECV ", {{"type", "1"}, {"seq", "2"}}).empty());
  ASSERT_TRUE(sub_.WaitFor("publish 0 2 []"));
  for (int resend = 2; resend <= 4; ++resend) {
    Advance(15000);
    ASSERT_FALSE(server_.Expect("RECV ", {{"type", "3"}, {"seq", "1"}, {"port", Field(first, "port")}}).empty())
        << "resend " << resend;
  }
  // Its fourth resend reconnects; the channel is then subscribed and answered.
  std::string hello = server_.Expect("RECV ", {{"type", "33"}});
  ASSERT_FALSE(hello.empty()) << "no reconnection right after the subscribe's fourth resend";
  EXPECT_NE(Field(hello, "port"), Field(first, "port"));
  ASSERT_TRUE(sub_.WaitFor("connect 0", 2));
  std::string again = server_.Expect("RECV ", {{"type", "3"}, {"port", Field(hello, "port")}});
  EXPECT_EQ(Field(again, "body"), ChannelListHex("news"));
  ASSERT_TRUE(sub_.WaitFor("subscribe 0 0"));
  EXPECT_EQ(server_.Count("RECV ", "type", "1"), 1) << "the answered publish is not resent";
}

TEST_F(PubSubClientTest, FourthResendReconnectsAndSubscribesAgainOneAtATime) {
  Connect();
  SubscribeAnswered("a", 1);
  SubscribeAnswered("a", 2);  // twice: two requests, one entry
  RecentTraffic();
  // "b" is never answered: the original and four resends are lost.
  ASSERT_EQ(server_.Control("drop 3 5"), "OK");
  ASSERT_TRUE(sub_.subscribe("b"));
  std::string first = server_.Expect("RECV ", {{"type", "3"}, {"body", ChannelListHex("b")}});
  ASSERT_FALSE(first.empty());
  for (int resend = 1; resend <= 4; ++resend) {
    Advance(15000);
    ASSERT_FALSE(
        server_.Expect("RECV ", {{"type", "3"}, {"seq", Field(first, "seq")}, {"port", Field(first, "port")}}).empty())
        << "resend " << resend;
  }
  // Right after the fourth resend: a new socket, a new hello, session 0.
  std::string hello = server_.Expect("RECV ", {{"type", "33"}});
  ASSERT_FALSE(hello.empty());
  EXPECT_NE(Field(hello, "port"), Field(first, "port"));
  EXPECT_EQ(Field(hello, "session"), "0");
  EXPECT_EQ(Field(hello, "seq"), "0");
  ASSERT_TRUE(sub_.WaitFor("connect 0", 2));

  // Replayed in the order first subscribed, each after the previous answer,
  // with the session id of the new hello and sequence numbers from 1.
  std::string a = server_.Expect("RECV ", {{"type", "3"}, {"port", Field(hello, "port")}});
  std::string b = server_.Expect("RECV ", {{"type", "3"}, {"port", Field(hello, "port")}});
  EXPECT_EQ(Field(a, "body"), ChannelListHex("a"));
  EXPECT_EQ(Field(a, "seq"), "1");
  EXPECT_EQ(Field(a, "session"), std::to_string(0x1234));
  EXPECT_EQ(Field(b, "body"), ChannelListHex("b"));
  EXPECT_EQ(Field(b, "seq"), "2");
  ASSERT_TRUE(sub_.WaitFor("subscribe 0 0", 4));
  ASSERT_TRUE(Sync(sub_.client()));
  EXPECT_EQ(server_.Count("RECV ", "port", Field(hello, "port")), 3) << "hello and two subscribes, nothing more";
}

TEST_F(PubSubClientTest, SessionChangeReconnectsAndReplaysWithTheNewSession) {
  Connect();
  SubscribeAnswered("one", 1);
  SubscribeAnswered("two", 2);

  ASSERT_EQ(server_.Control("session 0x5678"), "OK");
  ASSERT_EQ(server_.Control("nudge"), "OK");  // a datagram of another session
  std::string hello = server_.Expect("RECV ", {{"type", "33"}});
  ASSERT_FALSE(hello.empty());
  EXPECT_EQ(Field(hello, "session"), "0") << "the old session id is dropped before the new hello";
  ASSERT_TRUE(sub_.WaitFor("connect 0", 2));
  std::string one = server_.Expect("RECV ", {{"type", "3"}, {"port", Field(hello, "port")}});
  std::string two = server_.Expect("RECV ", {{"type", "3"}, {"port", Field(hello, "port")}});
  EXPECT_EQ(Field(one, "body"), ChannelListHex("one"));
  EXPECT_EQ(Field(two, "body"), ChannelListHex("two"));
  EXPECT_EQ(Field(one, "session"), std::to_string(0x5678));
  EXPECT_EQ(Field(two, "session"), std::to_string(0x5678));
  ASSERT_TRUE(sub_.WaitFor("subscribe 0 0", 4));

  // The client is settled in the new session: a delivery is taken.
  ASSERT_EQ(server_.Control("deliver one 4142"), "OK seq=1001");
  ASSERT_TRUE(sub_.WaitFor("listen 6f6e6500 AB"));
  EXPECT_EQ(sub_.Count("connect 0"), 2) << "no further reconnection";
}

TEST_F(PubSubClientTest, DamagedOversizedAndForeignDatagramsAreDroppedUnacknowledged) {
  Connect();
  std::vector<std::string> bad_sequences;
  for (const char* how : {"badcrc", "short", "big", "spoof"}) {
    std::string reply = server_.Control(std::string("deliver ch 6e6f ") + how);
    ASSERT_EQ(reply.compare(0, 7, "OK seq="), 0) << how;
    bad_sequences.push_back(reply.substr(7));
  }
  std::string good = server_.Control("deliver ch 796573");
  ASSERT_EQ(good, "OK seq=1005");
  ASSERT_FALSE(server_.Expect("RECV ", {{"type", "7"}, {"seq", "1005"}}).empty());
  ASSERT_TRUE(sub_.WaitFor("listen 636800 yes"));
  for (const std::string& seq : bad_sequences) EXPECT_EQ(server_.Count("RECV ", "seq", seq), 0) << seq;
  EXPECT_EQ(sub_.Count("listen 636800 no"), 0);
}

TEST_F(PubSubClientTest, KeepAliveOnlyAfterSixtySecondsOfSilence) {
  Connect();
  Advance(30000);
  ASSERT_EQ(server_.Control("deliver ch 01"), "OK seq=1001");
  ASSERT_FALSE(server_.Expect("RECV ", {{"type", "7"}}).empty());
  Advance(30000);  // the timer runs, 30 s after the last datagram
  ASSERT_TRUE(Sync(sub_.client()));
  int sequence = 0;
  ASSERT_TRUE(sub_.publish("ch", "x", &sequence));
  ASSERT_FALSE(server_.Expect("RECV ", {{"type", "1"}}).empty());
  EXPECT_EQ(server_.Count("RECV ", "type", "9"), 0) << "keep-alive although datagrams kept arriving";
  ASSERT_TRUE(sub_.WaitFor("publish 0 " + std::to_string(sequence) + " []"));

  // Its answer was the last datagram; 60 s later the keep-alive goes out.
  Advance(60000);
  std::string keepalive = server_.Expect("RECV ", {{"type", "9"}});
  ASSERT_FALSE(keepalive.empty());
  EXPECT_EQ(Field(keepalive, "seq"), std::to_string(sequence + 1));
  EXPECT_EQ(Field(keepalive, "body"), "");
  ASSERT_TRUE(sub_.WaitFor("keepalive 0"));
}

TEST_F(PubSubClientTest, OversizedRequestsAreRefusedAndSendNothing) {
  Connect();
  int sequence = -1;
  EXPECT_FALSE(sub_.publish("c", std::string(600, 'p'), &sequence));
  // Channel data of "c": 4 + 2 + 4 bytes and the data; 487 bytes at most.
  EXPECT_FALSE(sub_.publish("c", std::string(478, 'p'), &sequence));
  EXPECT_FALSE(sub_.subscribe(std::string(479, 's')));  // channel list: 4 + 4 + 479 + 1 = 488
  EXPECT_EQ(sequence, -1);
  ASSERT_TRUE(sub_.publish("c", std::string(477, 'p'), &sequence));
  EXPECT_EQ(sequence, 1) << "refused requests take no sequence number";
  std::string pub = server_.Expect("RECV ", {{"type", "1"}});
  EXPECT_EQ(Field(pub, "body").size(), 2u * 488u);
  ASSERT_TRUE(sub_.subscribe(std::string(478, 's')));
  EXPECT_EQ(server_.Count("RECV ", "type", "1"), 1);
}

TEST_F(PubSubClientTest, DisconnectDropsPendingRetransmissionsAndTimers) {
  Connect();
  ASSERT_EQ(server_.Control("drop 3 1"), "OK");
  ASSERT_TRUE(sub_.subscribe("quiet"));
  ASSERT_FALSE(server_.Expect("RECV ", {{"type", "3"}}).empty());
  ASSERT_TRUE(sub_.disconnect());
  EXPECT_FALSE(sub_.subscribe("other")) << "state 0 refuses requests";
  Advance(60000);
  ASSERT_TRUE(Sync(sub_.client()));
  // The socket stays open: a delivery is still acknowledged, and nothing
  // (resend, keep-alive) went out before that acknowledgement.
  ASSERT_EQ(server_.Control("deliver quiet 00"), "OK seq=1001");
  ASSERT_FALSE(server_.Expect("RECV ", {{"type", "7"}}).empty());
  EXPECT_EQ(server_.Count("RECV ", "type", "3"), 1);
  EXPECT_EQ(server_.Count("RECV ", "type", "9"), 0);
}

TEST_F(PubSubClientTest, AnIdleSubscriberSleepsUntilADatagramAndStopWakesIt) {
  Connect();
  SubscribeAnswered("calm", 1);
  ASSERT_TRUE(Sync(sub_.client()));
  // Nothing falls due on the test clock, so the worker blocks in its socket
  // wait. What may wake this process meanwhile: this thread's own sleep, and
  // a sanitizer's thread (ThreadSanitizer's every 100 ms: 20 in 2 s); a
  // worker that polled every millisecond would wake some 2000 times.
  const std::map<int, long> before = quorv::test::ThreadSwitches();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::string by_thread;
  EXPECT_LE(quorv::test::WakeupsSince(before, 0, &by_thread), 40) << "thread id:wake-ups" << by_thread;

  // A datagram wakes it: the delivery is heard and acknowledged.
  ASSERT_EQ(server_.Control("deliver calm 6869").compare(0, 7, "OK seq="), 0);
  ASSERT_TRUE(sub_.WaitFor("listen 63616c6d00 hi"));
  ASSERT_FALSE(server_.Expect("RECV ", {{"type", "7"}}).empty());

  // With no timer due, nothing but Stop can end the worker's wait.
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    sub_.Stop();
    stopped = true;
  });
  const bool prompt = quorv::test::wait_until([&] { return stopped.load(); }, kWaitMs);
  if (!prompt) sub_.client().Quit();  // lets a worker that Stop missed end, so the test can
  stopper.join();
  EXPECT_TRUE(prompt) << "Stop did not reach the sleeping worker";
  EXPECT_FALSE(sub_.IsRunning());
}

TEST_F(PubSubClientTest, AStoppedSubscriberStartsAgainAndHearsItsServer) {
  Connect();
  sub_.Stop();
  ASSERT_TRUE(sub_.Start("127.0.0.1", server_.port()));
  ASSERT_FALSE(server_.Expect("RECV ", {{"type", "33"}}).empty());
  ASSERT_TRUE(sub_.WaitFor("connect 0", 2)) << "the worker of the second start handled nothing";
}

// A socket server that can be told to make no more sockets.
class FailingSocketServer : public talk_base::SocketServer {
 public:
  std::unique_ptr<talk_base::AsyncSocket> CreateAsyncSocket(int type) override {
    return fail.load() ? nullptr : real_.CreateAsyncSocket(type);
  }
  bool Wait(int cms, bool process_io) override { return real_.Wait(cms, process_io); }
  void WakeUp() override { real_.WakeUp(); }

  std::atomic<bool> fail{false};

 private:
  talk_base::PhysicalSocketServer real_;
};

// Steps a client on a thread of its own for the life of the object.
class Stepper {
 public:
  explicit Stepper(VelkMessageClient* client)
      : thread_([this, client] {
          while (running_.load()) client->step(1);
        }) {}
  ~Stepper() {
    running_.store(false);
    thread_.join();
  }

 private:
  std::atomic<bool> running_{true};
  std::thread thread_;
};

TEST_F(PubSubClientTest, ReconnectionThatCannotOpenASocketIsTriedAgain) {
  FailingSocketServer ss;
  Recording<velk_message_event_listener> events;
  VelkMessageClient client(true, &ss);
  client.set_listener(&events);
  ASSERT_TRUE(client.connect("127.0.0.1", static_cast<unsigned short>(server_.port())));
  Stepper stepper(&client);
  ASSERT_FALSE(server_.Expect("RECV ", {{"type", "33"}}).empty());
  ASSERT_TRUE(events.WaitFor("connect 0"));
  ASSERT_TRUE(client.subscribe("keep"));
  ASSERT_TRUE(events.WaitFor("subscribe 0 0"));
  RecentTraffic(&client);

  ASSERT_EQ(server_.Control("mute 1"), "OK");
  ASSERT_TRUE(client.subscribe("lost"));
  std::string first = server_.Expect("RECV ", {{"type", "3"}, {"body", ChannelListHex("lost")}});
  for (int resend = 1; resend <= 3; ++resend) {
    Advance(15000, &client);
    ASSERT_FALSE(server_.Expect("RECV ", {{"type", "3"}, {"seq", Field(first, "seq")}}).empty());
  }
  ss.fail.store(true);
  Advance(15000, &client);  // fourth resend, then a reconnection without a socket
  ASSERT_FALSE(server_.Expect("RECV ", {{"type", "3"}, {"seq", Field(first, "seq")}}).empty());
  ASSERT_TRUE(Sync(client));
  EXPECT_EQ(client.state(), 0);
  EXPECT_FALSE(client.subscribe("meanwhile"));

  ss.fail.store(false);
  ASSERT_EQ(server_.Control("mute 0"), "OK");
  Advance(15000, &client);
  std::string hello = server_.Expect("RECV ", {{"type", "33"}});
  ASSERT_FALSE(hello.empty()) << "the client gave up after one failed reconnection";
  EXPECT_NE(Field(hello, "port"), Field(first, "port"));
  ASSERT_TRUE(events.WaitFor("connect 0", 2));
  std::string keep = server_.Expect("RECV ", {{"type", "3"}, {"port", Field(hello, "port")}});
  EXPECT_EQ(Field(keep, "body"), ChannelListHex("keep"));
}

TEST(PubSubClientStartTest, UnresolvableHostStartsNoThread) {
  CSubscriber sub;
  EXPECT_FALSE(sub.Start("", 3000));
  EXPECT_FALSE(sub.IsRunning());
  EXPECT_FALSE(sub.subscribe("x"));
}

}  // namespace
