// Hole punching through the NAT lab: two hosts behind masquerading NATs
// (one of them mapping to other ports), each with a wrapper that learns its
// public address from the P2P server's reflect port (tests/peers/
// p2p_server.py) in "wan". Punching from both sides lets either host
// connect to the other's public address; the punch threads stop early, on
// the peer's hello or on the connection. Without the peer's punches the
// connect times out and the punch thread runs all its rounds.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jingle/time_utils.h"
#include "remote/rudp/recording_stack.h"
#include "remote/udp/accepting_wrapper.h"
#include "remote/udp/udp_address.h"
#include "support/child_process.h"
#include "support/fake_clock.h"
#include "support/namespace_lab.h"
#include "support/wait_until.h"

namespace {

using quorv::test::AcceptingWrapper;
using quorv::test::ChildProcess;
using quorv::test::EnterNamespace;
using quorv::test::FakeClock;
using quorv::test::NamespaceLab;
using quorv::test::NatLab;
using quorv::test::Pattern;
using quorv::test::StreamCollector;
using quorv::test::wait_until;

constexpr int kWaitMs = 60000;

struct Address {
  std::string ip;
  unsigned port = 0;
  std::string text() const { return ip + ":" + std::to_string(port); }
};

class UdpLibWrapperNatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NamespaceLab::Available()) GTEST_SKIP() << "network namespaces need root, ip and nft";
    ASSERT_TRUE(lab_.Build());
    std::vector<std::string> argv = {"ip", "netns", "exec", lab_.Wan()};
    for (const std::string& a :
         quorv::test::python_peer("p2p_server.py", {"--bind", "0.0.0.0", "--reflect-port", "0"})) {
      argv.push_back(a);
    }
    server_ = std::make_unique<ChildProcess>(argv);
    std::istringstream ready(server_->wait_for("REFLECT "));
    ready >> server_port_;
    ASSERT_NE(server_port_, 0u);
  }
  void TearDown() override {
    for (auto& w : wrappers_) w.reset();
    clock_.reset();
  }

  // Host i's wrapper, listening inside h<i>; learns its public address
  // from the reflect port.
  void Open(int i) {
    {
      EnterNamespace in(lab_.Host(i));
      ASSERT_TRUE(in.entered());
      wrappers_[i] = std::make_unique<AcceptingWrapper>();
      ASSERT_TRUE(wrappers_[i]->StartListen("0.0.0.0:0", nullptr, true));
    }
    local_[i] = {NatLab::HostAddress(i), wrappers_[i]->GetUdpPort()};
    P2P_STUNE_MSG2 hello = Hello(i);
    ASSERT_EQ(wrappers_[i]->SendTo(&hello, sizeof hello, server_port_, NatLab::kWanAddress), 0);
    const std::string line = server_->wait_for("HELLO ");
    const size_t from = line.find("from=");
    ASSERT_NE(from, std::string::npos) << line;
    const std::string text = line.substr(from + 5, line.find(' ', from) - from - 5);
    public_[i] = {text.substr(0, text.find(':')), unsigned(std::stoul(text.substr(text.find(':') + 1)))};
    EXPECT_EQ(public_[i].ip, NatLab::PublicAddress(i)) << line;
  }

  // Host i's hello, with what it knows of itself.
  P2P_STUNE_MSG2 Hello(int i) {
    P2P_STUNE_MSG2 m{};
    std::memcpy(m.tag, quorv::udp::kPunchTag, 4);
    std::memcpy(m.text, quorv::udp::kPunchText, sizeof m.text);
    m.local_ip = m.tcp_ip = address2ip(local_[i].ip.c_str());
    m.local_port = local_[i].port;
    m.public_ip = address2ip(public_[i].ip.c_str());
    m.public_port = public_[i].port;
    return m;
  }

  // Host i punches toward host j.
  CRefObj<CP2PHolePunchThread> Punch(int i, int j, unsigned rounds) {
    return wrappers_[i]->P2PHolePunch(public_[j].ip.c_str(), public_[j].port, local_[j].ip.c_str(), local_[j].port,
                                      Hello(i), rounds);
  }

  NatLab lab_{"qvnat"};
  std::unique_ptr<FakeClock> clock_;  // before the wrappers: their stacks' timers read it
  std::unique_ptr<ChildProcess> server_;
  unsigned server_port_ = 0;
  std::unique_ptr<AcceptingWrapper> wrappers_[3];
  Address local_[3], public_[3];
};

TEST_F(UdpLibWrapperNatTest, BothSidesPunchThenEitherConnectsToThePublicAddress) {
  // Host 2's NAT maps to other ports: when it connects, the connection's
  // key at host 1 carries its local port while its datagrams come from the
  // public one, which is what punching toward it is keyed by. When only
  // host 1 punches, the connection alone stops it.
  struct Case {
    int connector;
    bool connector_punches;
  } cases[] = {{1, true}, {2, true}, {2, false}};
  for (const Case& c : cases) {
    const int connector = c.connector, acceptor = 3 - connector;
    SCOPED_TRACE(testing::Message() << "h" << connector << " connects, punching " << c.connector_punches);
    Open(1);
    Open(2);
    if (HasFatalFailure()) return;
    EXPECT_NE(public_[2].port, local_[2].port);
    CRefObj<CP2PHolePunchThread> t[3];
    t[acceptor] = Punch(acceptor, connector, 20);
    if (c.connector_punches) t[connector] = Punch(connector, acceptor, 20);
    ASSERT_TRUE(t[acceptor]);
    CRefObj<CUDPLibStream> out(new CUDPLibStream(CUDPLibStream::StreamType()));
    StreamCollector out_c;
    out->Handler(&out_c);
    ASSERT_TRUE(wrappers_[connector]->Connect(out, public_[acceptor].text().c_str(), 2, nullptr, 0));
    ASSERT_TRUE(out_c.WaitConnected(kWaitMs));
    ASSERT_TRUE(wrappers_[acceptor]->WaitAccepted(1, kWaitMs));
    CRefObj<CUDPLibStream> in = wrappers_[acceptor]->Accepted(0);
    StreamCollector* in_c = wrappers_[acceptor]->Collector(0);
    EXPECT_EQ(std::string(in->GetPeerName()).rfind(public_[connector].ip + ":", 0), 0u) << in->GetPeerName();

    // 1 MiB each way, in writes of several sizes, some unacknowledged.
    const std::string there = Pattern(1 << 20, connector), back = Pattern(1 << 20, acceptor + 10);
    const size_t sizes[] = {1, 1000, 1359, 65536, 300000};
    for (size_t off = 0, k = 0; off < there.size(); ++k) {
      const size_t n = std::min(sizes[k % 5], there.size() - off);
      if (k % 3 == 1) {
        ASSERT_GE(out->WriteNoAck(there.data() + off, n), 0);
        ASSERT_GE(in->WriteNoAck(back.data() + off, n), 0);
      } else {
        ASSERT_GE(out->Write(there.data() + off, n, kInfiniteMs), 0);
        ASSERT_GE(in->Write(back.data() + off, n, kInfiniteMs), 0);
      }
      off += n;
    }
    ASSERT_TRUE(in_c->WaitForBytes(there.size(), kWaitMs));
    ASSERT_TRUE(out_c.WaitForBytes(back.size(), kWaitMs));
    EXPECT_TRUE(in_c->Data() == there);
    EXPECT_TRUE(out_c.Data() == back);

    // The threads ended before their rounds ran out.
    for (const auto& thread : t) {
      if (!thread) continue;
      EXPECT_TRUE(wait_until([&] { return !thread->IsRunning(); }, kWaitMs));
      EXPECT_GT(thread->RoundsLeft(), 0u);
    }
    out->Handler(nullptr);
    wrappers_[1].reset();
    wrappers_[2].reset();
  }
}

TEST_F(UdpLibWrapperNatTest, WithoutThePeersPunchesTheConnectTimesOut) {
  clock_ = std::make_unique<FakeClock>();
  Open(1);
  Open(2);
  if (HasFatalFailure()) return;
  CRefObj<CP2PHolePunchThread> t1 = Punch(1, 2, 3);
  ASSERT_TRUE(t1);
  CRefObj<CUDPLibStream> out(new CUDPLibStream(CUDPLibStream::StreamType()));
  StreamCollector out_c;
  out->Handler(&out_c);
  ASSERT_TRUE(wrappers_[1]->Connect(out, public_[2].text().c_str(), 2, nullptr, 0));
  ASSERT_TRUE(wait_until([&] { return !t1->IsRunning(); }, kWaitMs));
  EXPECT_EQ(t1->RoundsLeft(), 0u);
  // The request is resent until 902 x 50 ms after it went out.
  for (int step = 0; step < 1000 && !out_c.Disconnected(); ++step) {
    clock_->Advance(50);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(out_c.WaitDisconnected(kWaitMs));
  EXPECT_FALSE(out_c.Connected());
  EXPECT_FALSE(wrappers_[2]->WaitAccepted(1, 0));
  EXPECT_EQ(wrappers_[1]->StreamCount(), 0u);
  out->Handler(nullptr);
  wrappers_[1].reset();
  wrappers_[2].reset();
}

}  // namespace
