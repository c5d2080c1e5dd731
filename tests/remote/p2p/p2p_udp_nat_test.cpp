// The P2P server logon over reliable UDP through the NAT lab: the host in
// h1 and a controller in h2, each behind a masquerading NAT, the stand-in
// P2P server (tests/peers/p2p_server.py) in "wan". The host logs on from
// its UDP listener and learns its public address; the server passes on the
// controller's P2P request with the controller's public address as its
// reflect port saw it; the host answers and punches "rtun" hellos toward
// the controller, which punches back; then the controller's reliable-UDP
// connect from that same socket is accepted by the host's listener through
// both NATs.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "remote/endpoint/p2p_event_listener.h"
#include "remote/p2p/p2p_accepter_handler.h"
#include "remote/udp/accepting_wrapper.h"
#include "remote/udp/udp_address.h"
#include "support/controlled_peer.h"
#include "support/hex.h"
#include "support/namespace_lab.h"
#include "support/stream_collector.h"
#include "support/wait_until.h"

namespace {

using quorv::test::AcceptingWrapper;
using quorv::test::ControlledPeer;
using quorv::test::EnterNamespace;
using quorv::test::NamespaceLab;
using quorv::test::NatLab;
using quorv::test::StreamCollector;
using quorv::test::wait_until;

constexpr int kWaitMs = 30000;
constexpr int kReflectPort = 3478;

// A wrapper that remembers the hole-punch hellos reaching its socket.
class HelloRecordingWrapper : public AcceptingWrapper {
 public:
  void OnRecieveUnkownMsg(unsigned port, char* ip, const char* data, int len) override {
    if (len >= 4) {
      std::lock_guard<std::mutex> hold(lock_);
      hellos_.push_back(std::string(data, 4) + " " + ip + ":" + std::to_string(port) + " " + std::to_string(len));
    }
    AcceptingWrapper::OnRecieveUnkownMsg(port, ip, data, len);
  }
  std::vector<std::string> Hellos() {
    std::lock_guard<std::mutex> hold(lock_);
    return hellos_;
  }

 private:
  std::mutex lock_;  // guards hellos_
  std::vector<std::string> hellos_;
};

class CountingListener : public IP2PEventListener, public CReference {
 public:
  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }
  bool OnP2PLogOK(unsigned int, const char*) override { return ++oks_ > 0; }
  bool OnP2PLogFailed() override { return true; }
  bool OnP2PStreamDisconnect() override { return true; }
  int oks() const { return oks_.load(); }

 private:
  std::atomic<int> oks_{0};
};

class P2PUdpNatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NamespaceLab::Available()) GTEST_SKIP() << "network namespaces need root, ip and nft";
    ASSERT_TRUE(lab_.Build());
    EnterNamespace in(lab_.Wan());
    ASSERT_TRUE(in.entered());
    // wan is the test's own namespace: any port there is free.
    server_ = std::make_unique<ControlledPeer>(
        "p2p_server.py", std::vector<std::string>{"--bind", "0.0.0.0", "--reflect-port", std::to_string(kReflectPort)});
    ASSERT_TRUE(server_->ok());
  }
  void TearDown() override {
    if (host_stream_) host_stream_->Disconnect(0);
    host_.reset();
    controller_.reset();
  }

  // The server's control port lives in wan's loopback.
  std::string Control(const std::string& command) {
    EnterNamespace in(lab_.Wan());
    return server_->Control(command);
  }

  // A wrapper listening inside host i's namespace.
  template <class W>
  std::unique_ptr<W> Listen(int i) {
    EnterNamespace in(lab_.Host(i));
    EXPECT_TRUE(in.entered());
    auto w = std::make_unique<W>();
    EXPECT_TRUE(w->StartListen("0.0.0.0:0", nullptr, true));
    return w;
  }

  NatLab lab_{"qvp2p"};
  std::unique_ptr<ControlledPeer> server_;
  std::unique_ptr<AcceptingWrapper> host_;
  std::unique_ptr<HelloRecordingWrapper> controller_;
  CRefObj<CUDPLibStream> host_stream_;
};

TEST_F(P2PUdpNatTest, APeerRequestOpensADirectPathThroughBothNats) {
  host_ = Listen<AcceptingWrapper>(1);
  controller_ = Listen<HelloRecordingWrapper>(2);
  ASSERT_TRUE(host_ && controller_);
  const std::string server = std::string(NatLab::kWanAddress) + ":" + std::to_string(server_->port());

  // The host logs on from its listener's socket.
  CUDPLibStream::StreamType type;
  type.type = IBaseStream::connecting;
  host_stream_ = new CUDPLibStream(type);
  P2PAccepterHandler* handler = P2PAccepterHandler::Decorate(host_stream_.get(), *host_, 8000, server, "sid1");
  CRefObj<CountingListener> listener(new CountingListener);
  handler->SetEventListener(listener.get());
  ASSERT_TRUE(host_->Connect(host_stream_, server.c_str(), 0, nullptr, 10000));
  const std::string login = server_->Expect("LOGIN ");
  const std::string host_public = ControlledPeer::Field(login, "from");
  EXPECT_EQ(0u, host_public.rfind(std::string(NatLab::PublicAddress(1)) + ":", 0)) << login;
  // The local address is the one the routing picks toward the server.
  EXPECT_EQ(std::string(NatLab::HostAddress(1)) + ":" + std::to_string(host_->GetUdpPort()),
            ControlledPeer::Field(login, "local"));
  ASSERT_TRUE(wait_until([&] { return listener->oks() == 1; }, kWaitMs));

  // The controller's public address, as the server sees its socket.
  P2P_STUNE_MSG2 probe{};
  std::memcpy(probe.tag, quorv::udp::kPunchTag, 4);
  ASSERT_EQ(0, controller_->SendTo(&probe, sizeof probe, kReflectPort, NatLab::kWanAddress));
  const std::string seen = ControlledPeer::Field(server_->Expect("HELLO "), "from");
  const std::string controller_ip = seen.substr(0, seen.find(':'));
  const std::string controller_port = seen.substr(seen.find(':') + 1);
  EXPECT_EQ(NatLab::PublicAddress(2), controller_ip);

  const std::string id = ControlledPeer::Field(login, "id");
  ASSERT_EQ("OK", Control("p2preq " + id + " " + controller_ip + " " + controller_port + " " + NatLab::HostAddress(2) +
                          " " + std::to_string(controller_->GetUdpPort())));
  const std::string reply = server_->Expect("P2PREPLY ");
  // The reply names the host's public address as the login result gave it.
  const std::string reply_bytes = quorv::test::from_hex(ControlledPeer::Field(reply, "hex"));
  ASSERT_EQ(36u, reply_bytes.size());
  uint32_t reply_ip;
  uint16_t reply_port;
  std::memcpy(&reply_ip, reply_bytes.data() + 20, 4);
  std::memcpy(&reply_port, reply_bytes.data() + 24, 2);
  EXPECT_EQ(host_public, quorv::udp::IpText(reply_ip) + ":" + std::to_string(reply_port));

  // The controller punches back toward the host's public address; the
  // host's hellos then reach the controller's socket.
  CRefObj<CP2PHolePunchThread> back = controller_->P2PHolePunch(
      quorv::udp::IpText(reply_ip).c_str(), reply_port, NatLab::HostAddress(1), host_->GetUdpPort(), probe, 20);
  ASSERT_TRUE(back);
  ASSERT_TRUE(wait_until(
      [&] {
        for (const std::string& h : controller_->Hellos()) {
          if (h.rfind("rtun " + host_public + " 44", 0) == 0) return true;
        }
        return false;
      },
      kWaitMs));

  // The controller connects from that socket; the host's listener accepts.
  CRefObj<CUDPLibStream> out(new CUDPLibStream(CUDPLibStream::StreamType()));
  StreamCollector out_c;
  out->Handler(&out_c);
  ASSERT_TRUE(controller_->Connect(out, host_public.c_str(), 2, nullptr, 0));
  ASSERT_TRUE(out_c.WaitConnected(kWaitMs));
  ASSERT_TRUE(host_->WaitAccepted(1, kWaitMs));
  EXPECT_EQ(0u, std::string(host_->Accepted(0)->GetPeerName()).rfind(controller_ip + ":", 0));
  ASSERT_GE(out->Write("hello host", 10, kInfiniteMs), 0);
  ASSERT_TRUE(host_->Collector(0)->WaitForText("hello host", kWaitMs));
  // The write's completion (the host's acknowledgement) is the collector's
  // last notification; letting go of the handler before it arrives would not
  // stop one already on its way to a collector about to go out of scope.
  ASSERT_TRUE(wait_until([&] { return out_c.WritesCompleted() >= 1; }, kWaitMs));
  out->Handler(nullptr);
  EXPECT_TRUE(handler->LoggedOn());
}

}  // namespace
