// Two of our stacks on the loopback interface: handshakes in both modes,
// messages across the one-datagram and big-packet sizes, reliable order,
// mode negotiation when one side has no encryption, and Close without hooks;
// an acknowledgement that came while the network thread was held is read
// before the overdue resends run out.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "remote/rudp/recording_stack.h"
#include "remote/rudp/udp_stack_params.h"
#include "support/fake_clock.h"
#include "support/wait_until.h"

namespace {

using quorv::test::FakeClock;
using quorv::test::Pattern;
using quorv::test::RecordingStack;
using quorv::test::Sha256Hex;
using quorv::test::wait_until;

struct Pair {
  explicit Pair(bool encrypt_a = true, bool encrypt_b = true) : a(encrypt_a), b(encrypt_b) {
    port_a = a.OpenLocal();
    port_b = b.OpenLocal();
  }
  // Connects a to b; true when both report the connection.
  bool Connect(unsigned char mode) {
    if (a.SendConnectMsg(port_b, "127.0.0.1", key_a, 0, mode, 0) != 0) return false;
    if (!a.WaitCount(RecordingStack::kConnect, 1) || !b.WaitCount(RecordingStack::kConnect, 1)) return false;
    key_b = b.Events(RecordingStack::kConnect)[0].key;
    return true;
  }
  RecordingStack a, b;
  unsigned short port_a = 0, port_b = 0;
  SOCK_INDEX key_a, key_b;
};

TEST(UdpStackPairTest, KeysDescribeBothEndsOfOneConnection) {
  Pair p;
  ASSERT_TRUE(p.port_a && p.port_b);
  ASSERT_TRUE(p.Connect(2));
  EXPECT_EQ(p.a.Events(RecordingStack::kConnect)[0].arg, 0u);
  EXPECT_EQ(p.b.Events(RecordingStack::kConnect)[0].arg, 1u);
  EXPECT_EQ(p.key_a.ip, htonl(0x7F000001));
  EXPECT_EQ(p.key_a.local_port, p.port_a);
  EXPECT_EQ(p.key_a.peer_port, p.port_b);
  EXPECT_EQ(p.key_b.local_port, p.port_b);
  EXPECT_EQ(p.key_b.peer_port, p.port_a);
  EXPECT_EQ(p.key_b.index, 0u);
}

// The key handed to `entered` is the one the connection's hooks report,
// given before any of them; a refused connect never calls it.
TEST(UdpStackPairTest, AConnectHandsItsKeyOverBeforeAnyHook) {
  Pair p;
  std::vector<SOCK_INDEX> entered;
  size_t hooks_before = 1;
  auto record = [&](const SOCK_INDEX& key) {
    entered.push_back(key);
    hooks_before = p.a.Count(RecordingStack::kConnect) + p.b.Count(RecordingStack::kConnect);
  };
  SOCK_INDEX refused;
  EXPECT_EQ(p.a.SendConnectMsg(0, "127.0.0.1", refused, 0, 2, 0, record), 0x20006);
  EXPECT_TRUE(entered.empty());
  SOCK_INDEX key;
  ASSERT_EQ(p.a.SendConnectMsg(p.port_b, "127.0.0.1", key, 0, 2, 0, record), 0);
  ASSERT_EQ(entered.size(), 1u);
  EXPECT_EQ(hooks_before, 0u);
  ASSERT_TRUE(p.a.WaitCount(RecordingStack::kConnect, 1));
  EXPECT_EQ(entered[0], key);
  EXPECT_EQ(p.a.Events(RecordingStack::kConnect)[0].key, key);
}

TEST(UdpStackPairTest, MessagesOfEverySizeArriveWholeInBothModes) {
  for (unsigned char mode : {0, 2}) {
    SCOPED_TRACE(mode);
    Pair p;
    ASSERT_TRUE(p.Connect(mode));
    const std::vector<size_t> sizes = {1, 15, 16, 1358, 1359, 2624, 2625, 100000, 0xD22000 - 1};
    std::vector<std::string> msgs;
    for (size_t i = 0; i < sizes.size(); ++i) msgs.push_back(Pattern(sizes[i], int(i)));
    for (auto& m : msgs) {
      unsigned id = 7;
      ASSERT_EQ(p.a.SendTo(m.data(), int(m.size()), p.key_a, id, true), 0);
    }
    ASSERT_TRUE(p.b.WaitCount(RecordingStack::kRecv, int(msgs.size()), 60000)) << p.b.Count(RecordingStack::kRecv);
    auto got = p.b.Events(RecordingStack::kRecv);
    for (size_t i = 0; i < msgs.size(); ++i) {
      EXPECT_EQ(got[i].len, msgs[i].size());
      EXPECT_EQ(got[i].sha, Sha256Hex(msgs[i].data(), msgs[i].size())) << i;
    }
    ASSERT_TRUE(p.a.WaitCount(RecordingStack::kSendOk, int(msgs.size())));
    auto done = p.a.Events(RecordingStack::kSendOk);
    for (size_t i = 0; i < msgs.size(); ++i) EXPECT_EQ(done[i].buf, msgs[i].data());
    unsigned long long rx = 0, tx = 0;
    ASSERT_TRUE(p.b.GetTotalTraffic(p.key_b, rx, tx));
    size_t total = 0;
    for (auto& m : msgs) total += m.size();
    EXPECT_EQ(rx, total);
  }
}

TEST(UdpStackPairTest, SideWithoutEncryptionMakesBothPlain) {
  for (bool a_encrypts : {false, true}) {
    Pair p(a_encrypts, !a_encrypts);
    ASSERT_TRUE(p.Connect(2));
    std::string m = Pattern(3000);
    unsigned id = 1;
    ASSERT_EQ(p.a.SendTo(m.data(), int(m.size()), p.key_a, id, false), 0);
    ASSERT_TRUE(p.b.WaitCount(RecordingStack::kRecv, 1));
    EXPECT_EQ(p.b.Events(RecordingStack::kRecv)[0].data, m);
  }
}

TEST(UdpStackPairTest, DisconnectEndsBothSidesWithTheirReasons) {
  Pair p;
  ASSERT_TRUE(p.Connect(0));
  EXPECT_EQ(p.a.Disconnect(p.key_a), 0);
  ASSERT_TRUE(p.b.WaitCount(RecordingStack::kDisconnect, 1));
  ASSERT_TRUE(p.a.WaitCount(RecordingStack::kDisconnect, 1));
  EXPECT_EQ(p.b.Events(RecordingStack::kDisconnect)[0].arg, 2u);
  EXPECT_EQ(p.a.Events(RecordingStack::kDisconnect)[0].arg, 1u);
  unsigned id = 0;
  char byte = 1;
  EXPECT_EQ(p.a.SendTo(&byte, 1, p.key_a, id, true), 0x20006);
}

TEST(UdpStackPairTest, AnUnreliableMessageSentFromTheAcknowledgementArrives) {
  // The owner of a stream sends its next message from inside OnSendOk; an
  // unreliable one must already carry the sequence the peer expects.
  for (size_t first : {size_t(10), size_t(5000)}) {
    SCOPED_TRACE(first);
    Pair p;
    ASSERT_TRUE(p.Connect(2));
    static const char kNext[] = "next";
    p.a.on_send_ok = [&](CSockItem* item, unsigned id, const char*) {
      if (id != 1) return;
      unsigned next_id = 2;
      p.a.SendTo(const_cast<char*>(kNext), 4, item->index, next_id, false);
    };
    std::string m = Pattern(first, 1);
    unsigned id = 1;
    ASSERT_EQ(p.a.SendTo(m.data(), int(m.size()), p.key_a, id, true), 0);
    ASSERT_TRUE(p.b.WaitCount(RecordingStack::kRecv, 2));
    EXPECT_EQ(p.b.Events(RecordingStack::kRecv)[1].data, "next");
    // The hook stays set: the network thread may still call it until the
    // stack closes with the pair.
  }
}

// An owner's hook, or a scheduler that gives the thread no processor, can
// keep the network thread away for longer than the whole resend schedule.
// The acknowledgement that came meanwhile is read before the overdue resends
// run: the message is reported sent and the connection stays.
TEST(UdpStackPairTest, AnAcknowledgementThatCameWhileTheThreadWasAwayIsReadFirst) {
  FakeClock clock;  // before the stacks: their timers read it
  RecordingStack a, b;
  quorv::rudp::UdpStackParams params;
  params.datagrams_per_pass = 1;  // the held pass ends with the hook, as a long pass ends at its limit
  a.SetParams(params);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  a.on_foreign = [released](const char* data, int len) {
    if (std::string(data, size_t(len)) == "hold") released.wait();
  };
  // Declared after the stacks: the thread is let go before they close.
  struct Unhold {
    std::promise<void>& release;
    bool done = false;
    void operator()() {
      if (!done) release.set_value();
      done = true;
    }
    ~Unhold() { (*this)(); }
  } unhold{release};

  const unsigned short port_a = a.OpenLocal(), port_b = b.OpenLocal();
  ASSERT_TRUE(port_a && port_b);
  SOCK_INDEX key_a;
  ASSERT_EQ(a.SendConnectMsg(port_b, "127.0.0.1", key_a, 0, 2, 0), 0);
  ASSERT_TRUE(a.WaitCount(RecordingStack::kConnect, 1));
  ASSERT_TRUE(b.WaitCount(RecordingStack::kConnect, 1));

  // a's thread is held; the message goes out from this thread.
  char hold[] = "hold";
  ASSERT_EQ(b.SendTo(hold, 4, port_a, "127.0.0.1"), 0);
  ASSERT_TRUE(a.WaitCount(RecordingStack::kForeign, 1));
  const std::string m = Pattern(100, 3);
  unsigned id = 7;
  ASSERT_EQ(a.SendTo(const_cast<char*>(m.data()), int(m.size()), key_a, id, true), 0);
  ASSERT_TRUE(b.WaitCount(RecordingStack::kRecv, 1));
  // b acknowledges before it reads its next datagram: once it has read this
  // one, the acknowledgement waits in a's socket.
  char mark[] = "mark";
  ASSERT_EQ(a.SendTo(mark, 4, port_b, "127.0.0.1"), 0);
  ASSERT_TRUE(b.WaitCount(RecordingStack::kForeign, 1));
  // Past the whole schedule (902 x 10 ms after a quick handshake).
  clock.Advance(10000);
  unhold();
  ASSERT_TRUE(
      wait_until([&] { return a.Count(RecordingStack::kSendOk) + a.Count(RecordingStack::kSendFailed) > 0; }, 20000));
  EXPECT_EQ(a.Count(RecordingStack::kSendOk), 1);
  EXPECT_EQ(a.Count(RecordingStack::kSendFailed), 0);
  EXPECT_EQ(a.Count(RecordingStack::kDisconnect), 0);
}

TEST(UdpStackPairTest, CloseDropsConnectionsWithoutHooks) {
  Pair p;
  ASSERT_TRUE(p.Connect(2));
  std::string big = Pattern(1 << 20);
  unsigned id = 1;
  ASSERT_EQ(p.a.SendTo(big.data(), int(big.size()), p.key_a, id, true), 0);
  p.a.Close();
  p.b.Close();
  EXPECT_EQ(p.a.Count(RecordingStack::kDisconnect), 0);
  EXPECT_EQ(p.b.Count(RecordingStack::kDisconnect), 0);
  EXPECT_EQ(p.a.ConnectionCount(), 0u);
  EXPECT_EQ(p.a.SendTo(big.data(), 10, p.key_a, id, true), 0x20006);
  SOCK_INDEX key;
  EXPECT_EQ(p.a.SendConnectMsg(p.port_b, "127.0.0.1", key, 0, 0, 0), 0x20006);
}

TEST(UdpStackPairTest, RefusesBadArguments) {
  Pair p;
  SOCK_INDEX key;
  EXPECT_EQ(p.a.SendConnectMsg(p.port_b, "localhost", key, 0, 0, 0), 0x20006);
  EXPECT_EQ(p.a.SendConnectMsg(0, "127.0.0.1", key, 0, 0, 0), 0x20006);
  ASSERT_TRUE(p.Connect(0));
  unsigned id = 0;
  std::string m(16, 'x');
  EXPECT_EQ(p.a.SendTo(nullptr, 5, p.key_a, id, true), 0x20003);
  EXPECT_EQ(p.a.SendTo(m.data(), 0, p.key_a, id, true), 0x20003);
  EXPECT_EQ(p.a.SendTo(m.data(), 0xD22001, p.key_a, id, true), 0x10012);
  SOCK_INDEX other = p.key_a;
  other.index += 1;
  EXPECT_EQ(p.a.SendTo(m.data(), 16, other, id, true), 0x20006);
  EXPECT_EQ(p.a.Disconnect(other), 0x20006);
  EXPECT_EQ(p.a.SendTo(m.data(), 16, 9, "0.0.0.0"), 0x20006);
  EXPECT_EQ(p.a.SendTo(m.data(), 16, 0, "127.0.0.1"), 0x20006);
}

TEST(UdpStackPairTest, EncryptedStackRefusesItsLargestPlainMessage) {
  Pair p;
  ASSERT_TRUE(p.Connect(2));
  std::string m(0xD22000, 'x');
  unsigned id = 0;
  EXPECT_EQ(p.a.SendTo(m.data(), int(m.size()), p.key_a, id, true), 0x10012);
}

}  // namespace
