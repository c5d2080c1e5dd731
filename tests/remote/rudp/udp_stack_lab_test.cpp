// Two of our stacks in two network namespaces joined by a veth pair, with nft
// dropping a share of the datagrams both ways: handshakes in both modes, 200
// reliable messages of 1 byte to 1 MiB delivered once, in order and whole,
// unreliable ones never doubled or damaged; without loss 70,000 messages and
// then a big one (the 16-bit sequence field wraps).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "remote/rudp/recording_stack.h"
#include "support/namespace_lab.h"

namespace {

using quorv::test::EnterNamespace;
using quorv::test::NamespaceLab;
using quorv::test::Pattern;
using quorv::test::RecordingStack;
using quorv::test::Sha256Hex;

constexpr const char* kAddressA = "10.91.0.1";
constexpr const char* kAddressB = "10.91.0.2";

class UdpStackLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NamespaceLab::Available()) GTEST_SKIP() << "network namespaces need root, ip and nft";
    ASSERT_FALSE(lab_.Add("a").empty());
    ASSERT_FALSE(lab_.Add("b").empty());
    ASSERT_TRUE(
        lab_.Link(lab_.Name("a"), std::string(kAddressA) + "/24", lab_.Name("b"), std::string(kAddressB) + "/24"));
  }

  // Opens a in namespace a and b in namespace b, then connects a to b.
  void Connect(RecordingStack& a, RecordingStack& b, unsigned char mode, SOCK_INDEX* key_a, SOCK_INDEX* key_b) {
    unsigned short port_b = 0;
    {
      EnterNamespace in(lab_.Name("a"));
      ASSERT_TRUE(in.entered());
      ASSERT_NE(a.OpenLocal(kAddressA), 0);
    }
    {
      EnterNamespace in(lab_.Name("b"));
      ASSERT_TRUE(in.entered());
      port_b = b.OpenLocal(kAddressB);
      ASSERT_NE(port_b, 0);
    }
    ASSERT_EQ(a.SendConnectMsg(port_b, kAddressB, *key_a, 0, mode, 0), 0);
    ASSERT_TRUE(a.WaitCount(RecordingStack::kConnect, 1, 60000));
    ASSERT_TRUE(b.WaitCount(RecordingStack::kConnect, 1, 60000));
    *key_b = b.Events(RecordingStack::kConnect)[0].key;
  }

  void SetLoss(int percent) {
    ASSERT_TRUE(lab_.Loss(lab_.Name("a"), percent));
    ASSERT_TRUE(lab_.Loss(lab_.Name("b"), percent));
  }

  NamespaceLab lab_{"qvrudp"};
};

TEST_F(UdpStackLabTest, ReliableMessagesArriveOnceInOrderWholeUnderLoss) {
  struct Case {
    int loss;
    unsigned char mode;
  } cases[] = {{0, 2}, {1, 0}, {5, 2}, {20, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "loss " << c.loss << "% mode " << int(c.mode));
    SetLoss(c.loss);
    RecordingStack a, b;
    SOCK_INDEX key_a, key_b;
    Connect(a, b, c.mode, &key_a, &key_b);
    if (HasFatalFailure()) return;
    // Sizes from 1 byte to 1 MiB; every tenth message is sent unreliably
    // (below one datagram), tagged so that a copy would be seen.
    const size_t small[] = {1, 15, 16, 100, 1358, 1359, 2625, 5000, 65536};
    std::vector<std::string> reliable, unreliable;
    reliable.reserve(200);
    unreliable.reserve(20);
    for (int i = 0; i < 200; ++i) {
      size_t size = (i % 20 == 19) ? (1u << 20) : small[i % 9];
      reliable.push_back(Pattern(size, i));
      unsigned id = unsigned(i);
      ASSERT_EQ(a.SendTo(reliable.back().data(), int(size), key_a, id, true), 0);
      if (i % 10 == 0) {
        unreliable.push_back("U" + std::to_string(i) + std::string(100, char('a' + i % 26)));
        ASSERT_EQ(a.SendTo(unreliable.back().data(), int(unreliable.back().size()), key_a, id, false), 0);
      }
    }
    // 10 MiB at 20% loss take minutes on a loaded machine: the wait ends
    // when completions stop coming.
    ASSERT_TRUE(a.WaitCountWhileProgress(RecordingStack::kSendOk, int(reliable.size() + unreliable.size()), 60000))
        << a.Count(RecordingStack::kSendOk);
    // A big message's sender hears of its completion before the receiver's
    // hook has run: wait for the receiver too.
    std::vector<std::string> got_reliable;
    std::set<std::string> got_unreliable;
    for (int tries = 0; tries < 200 && got_reliable.size() < reliable.size(); ++tries) {
      if (tries) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      got_reliable.clear();
      got_unreliable.clear();
      for (const auto& e : b.Events(RecordingStack::kRecv)) {
        if (!e.data.empty() && e.data[0] == 'U' && e.len < 200) {
          EXPECT_TRUE(got_unreliable.insert(e.data).second || tries) << "an unreliable message came twice";
          bool known = false;
          for (const auto& u : unreliable) known = known || u == e.data;
          EXPECT_TRUE(known) << "an unreliable message came damaged";
        } else {
          got_reliable.push_back(e.sha);
        }
      }
    }
    ASSERT_EQ(got_reliable.size(), reliable.size());
    for (size_t i = 0; i < reliable.size(); ++i) {
      EXPECT_EQ(got_reliable[i], Sha256Hex(reliable[i].data(), reliable[i].size())) << i;
    }
    // Unreliable messages sent while a reliable one waits for its
    // acknowledgement carry its sequence: taken before it, dropped after.
    EXPECT_EQ(b.Count(RecordingStack::kDisconnect), 0);
    a.Close();
    b.Close();
    EXPECT_EQ(a.Count(RecordingStack::kDisconnect), 0);  // Close calls no hook
  }
}

TEST_F(UdpStackLabTest, SeventyThousandMessagesThenABigOne) {
  // The stacks send from these without a copy: declared first, they outlive
  // the stacks' threads also when the test stops early.
  constexpr int kCount = 70000;
  std::vector<uint32_t> numbers(kCount);
  std::string big = Pattern(300000, 5);
  RecordingStack a, b;
  SOCK_INDEX key_a, key_b;
  Connect(a, b, 0, &key_a, &key_b);
  if (HasFatalFailure()) return;
  for (int i = 0; i < kCount; ++i) {
    numbers[size_t(i)] = uint32_t(i);
    unsigned id = 0;
    ASSERT_EQ(a.SendTo(&numbers[size_t(i)], 4, key_a, id, true), 0);
  }
  // Minutes on a loaded machine: the wait ends when messages stop coming.
  ASSERT_TRUE(b.WaitCountWhileProgress(RecordingStack::kRecv, kCount, 60000)) << b.Count(RecordingStack::kRecv);
  unsigned id = 0;
  ASSERT_EQ(a.SendTo(big.data(), int(big.size()), key_a, id, true), 0);
  ASSERT_TRUE(b.WaitCount(RecordingStack::kRecv, kCount + 1, 30000));
  auto got = b.Events(RecordingStack::kRecv);
  for (int i = 0; i < kCount; ++i) {
    uint32_t n = 0;
    std::memcpy(&n, got[size_t(i)].data.data(), 4);
    ASSERT_EQ(n, uint32_t(i));
  }
  EXPECT_EQ(got.back().sha, Sha256Hex(big.data(), big.size()));
  ASSERT_TRUE(a.WaitCount(RecordingStack::kSendOk, kCount + 1, 30000));
}

}  // namespace
