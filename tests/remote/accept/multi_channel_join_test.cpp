// Who may join a multi-channel session. The controlling peer stand-in
// (tests/peers/controller_peer.py --control) opens a session's forward
// channel over direct TCP from 127.0.0.1 with a session the host issued; a
// peer at 127.0.0.2 then names the same session (the name travels in clear)
// on a P2P channel over reliable UDP and over TCP, and is refused while the
// session runs on; the controller's own P2P channel over reliable UDP from
// its address joins, takes the switch and carries the plugin data, which the
// echo plugin sends back. The host side is the endpoint's classification
// behind a TCP listener and a reliable-UDP listener, as the endpoint installs
// it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/reactor/reactor.h"
#include "core/stream/stream_decorator.h"
#include "remote/accept/decide_udp_client_type.h"
#include "remote/endpoint/controller_sessions.h"
#include "remote/endpoint/remt_ctrl_client.h"
#include "remote/multichannel/multi_channel_stream.h"
#include "remote/udp/udp_lib_wrapper.h"
#include "support/controlled_peer.h"
#include "support/decider_acceptor.h"
#include "support/log_capture.h"
#include "support/logon_server_peer.h"
#include "support/test_plugin_manager.h"

namespace {

using quorv::test::ControlledPeer;

// The endpoint's UDP listener without its started test: every accepted
// stream gets the UDP decider and its no-ack writer.
class UdpListener : public CUDPLibWrapper {
 public:
  explicit UdpListener(CRemtCtrlClient* endpoint) : m_endpoint(endpoint) {}
  ~UdpListener() override { Close(); }
  void OnAccept(CRefObj<CUDPLibStream> stream) override {
    CRefObj<CRemtCtrlClient::NoAckImpl> no_ack(new CRemtCtrlClient::NoAckImpl(stream.get()));
    stream->AddProperty(no_ack.get());
    StreamDecorator<CHttpDecideUdpClientType>(static_cast<IBaseStream*>(stream.get()), m_endpoint,
                                              static_cast<IWriteNoAck*>(no_ack.get()));
    CUDPLibWrapper::OnAccept(stream);
  }

 private:
  CRemtCtrlClient* m_endpoint;
};

std::string Shake() { return std::string("\x0c\0\0\0\0\0\0\0\0\0\0\0", 12); }

std::string Hello(const std::string& session) {
  std::string hello(48, '\0');
  hello[4] = static_cast<char>(0xF4);
  std::memcpy(&hello[16], session.data(), session.size());
  return hello;
}

TEST(MultiChannelJoin, OnlyTheControllersOwnP2PChannelJoinsItsSession) {
  quorv::test::LogCapture log;
  CRefObj<quorv::test::TestPluginManager> manager(new quorv::test::TestPluginManager);
  CReactor reactor;
  {
    CRemtCtrlClient endpoint(nullptr);
    endpoint.SetPluginManager(CRefObj<IPluginManagerRaw>(manager.get()));
    endpoint.SetAcceptDeadline(&reactor, 30000);
    ASSERT_TRUE(reactor.Run(1));
    quorv::test::DeciderAcceptor tcp(&endpoint);
    ASSERT_TRUE(tcp.StartListen("127.0.0.1", 0, &reactor));
    UdpListener udp(&endpoint);
    ASSERT_TRUE(udp.StartListen("127.0.0.1:0", nullptr, true));
    const std::string tcp_address = tcp.GetAddress();
    const std::string udp_address = "127.0.0.1:" + std::to_string(udp.GetUdpPort());
    ControlledPeer peer("controller_peer.py", {"--control"});
    ASSERT_TRUE(peer.ok());

    const std::string session = endpoint.Sessions()->Issue("127.0.0.1");
    const std::string forward = "POST /p ZKREMT_HTTPS/1.0\r\nMultiChannelSession: mc-1\r\n\r\n";
    ASSERT_EQ(0u, peer.Control("mcforward mc " + tcp_address + " " + quorv::test::ToHex(forward) + " 127.0.0.1")
                      .find("OK"));
    ASSERT_EQ("OK", peer.Control("logon mc host=ZKSRC://abc/desktop session=" + session));
    ASSERT_EQ("1", ControlledPeer::Field(peer.Expect("RESULT", {{"conn", "mc"}}), "code"));

    // Another address naming the session on a P2P channel, before the
    // controller's own: refused, over either road.
    const struct {
      const char* name;
      const char* road;
    } intruders[] = {{"over-udp", "udp"}, {"over-tcp", "tcp"}};
    for (const auto& intruder : intruders) {
      SCOPED_TRACE(intruder.name);
      const std::string name = intruder.name;
      if (std::string(intruder.road) == "udp") {
        ASSERT_EQ("OK", peer.Control("road " + name + " udp " + udp_address + " source=127.0.0.2"));
        const std::string road = peer.Expect("ROAD", {{"conn", name}, {"road", "udp"}});
        ASSERT_EQ(std::string::npos, road.find("error=")) << road;
        ASSERT_EQ("OK", peer.Control("raw " + name + " " + quorv::test::ToHex(Hello("mc-1") + Shake())));
      } else {
        ASSERT_EQ(0u, peer.Control("connect " + name + " " + tcp_address + " 127.0.0.2").find("OK"));
        const std::string head = "GET / ZKREMT_TCPP2P/1.0\r\nMultiChannelSession: mc-1\r\n\r\n" + Shake();
        ASSERT_EQ("OK", peer.Control("raw " + name + " " + quorv::test::ToHex(head)));
      }
      EXPECT_FALSE(peer.Expect("CLOSED", {{"conn", name}}).empty());
    }
    EXPECT_TRUE(log.AnyHolds("channel from 127.0.0.2:"));

    // The controller's own P2P channel over reliable UDP joins and carries
    // the session from now on.
    ASSERT_EQ("OK", peer.Control("mcudp mc " + udp_address + " mc-1"));
    EXPECT_FALSE(peer.Expect("SWITCHED", {{"conn", "mc"}}).empty());
    ASSERT_EQ("OK", peer.Control("echo mc 300000 5"));
    EXPECT_EQ("ECHOED conn=mc bytes=300000 exact=1", peer.Expect("ECHOED", {{"conn", "mc"}}, 60000));
    const std::string channels = peer.Control("channels mc");
    // Stream bytes, message heads included: the data went both ways over P2P.
    EXPECT_LE(300000, std::stol("0" + ControlledPeer::Field(channels, "p2p_in"))) << channels;
    EXPECT_LE(300000, std::stol("0" + ControlledPeer::Field(channels, "p2p_out"))) << channels;
    ASSERT_TRUE(manager->WaitRegistrations(1));
    EXPECT_EQ(1u, manager->Registrations().size());
    EXPECT_EQ(session, manager->Registrations()[0].session);

    if (HasFailure()) {
      for (const auto& m : log.Messages()) std::fprintf(stderr, "LOG %s\n", m.c_str());
    }
    peer.Control("quit");
    manager->Stop();
    tcp.Stop();
    // The reactor's thread may still be taking the listener's socket out of
    // its watch set: it stops before the listener closes that socket.
    reactor.Stop();
  }
}

}  // namespace
