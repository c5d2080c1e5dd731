// The registration channel against the stand-in logon server: a test owner
// logs on (as the host service does), then opens the channel as a virtual
// stream of the logged-on connection with the handler attached, and the
// stand-in records what the host sends and pushes the server's messages.
// The tunnel list is tested apart with scripted streams.
#include "remote/endpoint/remt_ctrl_handler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logged_on_host.h"
#include "remote/endpoint/remt_ctrl_client.h"
#include "remote/udp/udp_lib_wrapper.h"
#include "session/config/builtin_hosts.h"
#include "session/config/config_manager_raw.h"
#include "support/connect_owner.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "support/logon_server_peer.h"
#include "support/scripted_stream.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "support/wait_until.h"
#include "support/web_api_peer.h"
#include "tunnel_field.h"

namespace {

using quorv::test::TunnelField;

using quorv::test::FromHex;
using quorv::test::LogonServerPeer;
using quorv::test::TempDir;
using quorv::test::TestConnectOwner;
using quorv::test::WebApiPeer;

// Little-endian bytes of an integer.
template <class T>
std::string Le(T v) {
  std::string out(sizeof(T), '\0');
  std::memcpy(&out[0], &v, sizeof(T));
  return out;
}

// The registration request as the wire must carry it.
std::string ExpectedRequest(uint32_t local_ipv4, uint16_t udp_port, const std::string& query) {
  return Le<uint32_t>(0) + Le<uint32_t>(0x1040) + Le<uint32_t>(32 + query.size()) + Le<uint32_t>(0x60001) +
         Le<uint32_t>(0) + Le<uint32_t>(local_ipv4) + Le<uint16_t>(udp_port) + Le<uint16_t>(0) +
         Le<uint32_t>(query.size()) + query;
}

// Opens the registration channel with the handler of the given credentials.
struct RegistrationHook : IBaseStream::IInitHook {
  CRemtCtrlClient* endpoint = nullptr;
  unsigned int local_ipv4 = 0;
  std::string account, password, fast_code, fast_password;
  CRefObj<CRemtCtrlHandler> handler;
  void OnInitialize(IBaseStream* stream) override {
    handler = CRemtCtrlHandler::Decorate(stream, endpoint, local_ipv4, account, password, fast_code, fast_password);
  }
};

// What the endpoint's tunnel opener was asked for.
struct OpenedTunnel {
  std::string server, query, controller;
};

class RegistrationChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quorv::test::have_program("openssl")) GTEST_SKIP() << "needs openssl";
    // Controllers from 10.9.9.* may not open tunnels.
    ASSERT_TRUE(host_.Start("[Security]\nEnable=1\nSwitch=1\nBlacklist=10.9.9.*\n"));
    logon_ = host_.logon.get();
    store_ = host_.store;
    owner_ = host_.owner.get();
    // The request carries the local address, which the manager learns on a
    // reactor of its own after the logon: wait for it, or a channel opened
    // first carries 0 and the next one the address.
    ASSERT_TRUE(quorv::test::wait_until([&] { return owner_->LocalAddress() != 0; }, 10000));

    endpoint_ = std::make_unique<CRemtCtrlClient>(owner_);
    endpoint_->SetConfig(store_.get());
    endpoint_->forward_tunnel_opener = [this](const std::string& server, const std::string& query,
                                              const std::string& controller) {
      std::lock_guard<std::mutex> hold(lock_);
      opened_.push_back({server, query, controller});
      changed_.notify_all();
      return CRefObj<IBaseStream>();
    };
  }

  void TearDown() override {
    if (owner_) owner_->Stop();
    endpoint_.reset();
  }

  // Opens a registration channel; false when the manager would not.
  bool Open(RegistrationHook& hook) {
    hook.endpoint = endpoint_.get();
    hook.local_ipv4 = owner_->LocalAddress();
    return owner_->Connect(nullptr, &hook);
  }

  std::vector<OpenedTunnel> WaitOpened(size_t n) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_for(hold, std::chrono::seconds(10), [&] { return opened_.size() >= n; });
    return opened_;
  }

  std::string Hex(const std::string& bytes) { return quorv::test::ToHex(bytes); }

  quorv::test::LoggedOnHost host_;
  LogonServerPeer* logon_ = nullptr;
  CRefObj<ConfigManagerRaw2> store_;
  TestConnectOwner* owner_ = nullptr;
  std::unique_ptr<CRemtCtrlClient> endpoint_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<OpenedTunnel> opened_;
};

TEST_F(RegistrationChannelTest, RequestCarriesTheCredentialsAsStored) {
  struct Case {
    const char* account;
    const char* password;
    const char* fast_code;
    const char* fast_password;
    const char* query;
  } cases[] = {
      {"", "", "987654321", "fp", "fastcode=987654321&fastpwd=fp"},
      {"ann", "pw", "987654321", "fp", "code=ann&psw=pw&fastcode=987654321&fastpwd=fp"},
      {"ann", "", "", "", "code=ann&psw="},
      {"", "secret", "", "", ""},
      {"a&b=c", "p&q", "", "", "code=a&b=c&psw=p&q"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    RegistrationHook hook;
    hook.account = c.account;
    hook.password = c.password;
    hook.fast_code = c.fast_code;
    hook.fast_password = c.fast_password;
    ASSERT_TRUE(Open(hook));
    const std::string event = logon_->WaitEvent("REG ", ++n);
    ASSERT_FALSE(event.empty());
    EXPECT_EQ(event, "REG " + Hex(ExpectedRequest(owner_->LocalAddress(), 0, c.query)));
    hook.handler->Stream().Disconnect(0);
  }
}

TEST_F(RegistrationChannelTest, ForwardRulesAndTunnelRequests) {
  quorv::test::LogCapture log;
  RegistrationHook hook;
  hook.account = "ann";
  ASSERT_TRUE(Open(hook));
  ASSERT_FALSE(logon_->WaitEvent("REG ").empty());
  const int closes = logon_->CountEvents("MUX-CLOSE");

  // A whole rule (and bytes past it) is handled; the channel stays.
  std::string rule = Le<uint32_t>(7) + std::string("\x0a\x00\x00\x05", 4) + Le<uint16_t>(0) + Le<uint16_t>(4000) +
                     std::string(36, 'h') + "extra";
  ASSERT_EQ("OK", logon_->Command("rule " + Hex(rule)));
  EXPECT_TRUE(log.WaitFor("[RemoteControl] connecting forward server 10.0.0.5:4000..."));

  // Too short a tunnel request is ignored.
  ASSERT_EQ("OK", logon_->Command("tunnel " + Hex(std::string(127, 'x'))));
  EXPECT_TRUE(log.WaitFor("[RemoteControl] receive invalid FORWARD_TUNNEL_REQUEST_MESSAGE"));

  // 150 bytes: no controller field; the tunnel is named after the channel's
  // peer, the logon server, and no filter is asked.
  ASSERT_EQ("OK", logon_->Command("tunnel " +
                                  Hex(TunnelField("10.0.0.6:443") + TunnelField("id=1") + std::string(22, '\0'))));
  auto opened = WaitOpened(1);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].server, "10.0.0.6:443");
  EXPECT_EQ(opened[0].query, "id=1");
  const char* peer = hook.handler->Stream().GetPeerName();
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(opened[0].controller, peer);
  EXPECT_FALSE(opened[0].controller.empty());

  // Refused: a blacklisted controller, and texts that would change the
  // forward preamble. Each gets exactly one refusal and no tunnel.
  const std::string refused[] = {
      TunnelField("10.0.0.6:443") + TunnelField("id=2") + TunnelField("10.9.9.9:5000"),
      TunnelField("10.0.0.6:443") + TunnelField("id=3\r\nX: y") + TunnelField("10.1.1.1:5000"),
      TunnelField("10.0.0.6:443 x") + TunnelField("id=4") + TunnelField("10.1.1.1:5000"),
      TunnelField("10.0.0.6:443") + TunnelField(std::string("id=\x01", 4)) + TunnelField("10.1.1.1:5000"),
  };
  int n = 0;
  for (const std::string& body : refused) {
    ASSERT_EQ("OK", logon_->Command("tunnel " + Hex(body)));
    EXPECT_EQ(logon_->WaitEvent("TUNNEL-REFUSED", ++n), "TUNNEL-REFUSED 1");
  }
  EXPECT_TRUE(log.AnyHolds("10.9.9.9:5000 is not permitted"));

  // A 64-byte server field without NUL is taken whole; a permitted
  // controller names the tunnel.
  const std::string long_server = std::string(58, 'f') + ":44300";
  ASSERT_EQ("OK", logon_->Command("tunnel " +
                                  Hex(long_server + TunnelField("id=5") + TunnelField("10.1.1.1:5000") + "tail")));
  opened = WaitOpened(2);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1].server, long_server);
  EXPECT_EQ(opened[1].controller, "10.1.1.1:5000");
  EXPECT_EQ(logon_->CountEvents("TUNNEL-REFUSED"), 4);
  EXPECT_EQ(logon_->CountEvents("MUX-CLOSE"), closes);

  // A rule one byte short ends the channel.
  ASSERT_EQ("OK", logon_->Command("rule " + Hex(rule.substr(0, 47))));
  EXPECT_FALSE(logon_->WaitEvent("MUX-CLOSE", closes + 1).empty());
  EXPECT_TRUE(quorv::test::wait_until([&] { return log.AnyHolds("[RemoteControl] disconnected server("); }));
}

TEST_F(RegistrationChannelTest, UdpListenerPortInTheRequestAndTheRuleHandshakesFromIt) {
  quorv::udp::UdpWrapperParams params;
  params.handshake_pause_ms = 20;
  CUDPLibWrapper listener(params);
  ASSERT_TRUE(listener.StartListen("127.0.0.1:0", nullptr, true));
  endpoint_->SetUdpListener(&listener);

  // The forward server: a plain UDP socket of this test.
  const int server = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(server, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
  socklen_t at_len = sizeof(at);
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&at), &at_len), 0);
  timeval wait{5, 0};
  setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));

  RegistrationHook hook;
  hook.fast_code = "55";
  hook.fast_password = "x";
  ASSERT_TRUE(Open(hook));
  EXPECT_EQ(logon_->WaitEvent("REG "),
            "REG " + Hex(ExpectedRequest(owner_->LocalAddress(), listener.GetUdpPort(), "fastcode=55&fastpwd=x")));

  std::string block;
  for (int i = 0; i < 36; ++i) block += static_cast<char>(0x40 + i);
  const std::string rule =
      Le<uint32_t>(0) + std::string("\x7f\x00\x00\x01", 4) + Le<uint16_t>(0) + Le<uint16_t>(ntohs(at.sin_port)) + block;
  ASSERT_EQ("OK", logon_->Command("rule " + Hex(rule)));
  char got[128];
  sockaddr_in from{};
  socklen_t from_len = sizeof(from);
  const ssize_t n = recvfrom(server, got, sizeof(got), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  ASSERT_EQ(n, 36);
  EXPECT_EQ(std::string(got, 36), block);
  EXPECT_EQ(ntohs(from.sin_port), listener.GetUdpPort());
  // Answered: the handshake ends by itself.
  sendto(server, "ok", 2, 0, reinterpret_cast<sockaddr*>(&from), from_len);
  close(server);
  hook.handler->Stream().Disconnect(0);
  listener.Stop();
}

TEST_F(RegistrationChannelTest, ServerClosingTheChannelLeavesTheTunnels) {
  RegistrationHook hook;
  ASSERT_TRUE(Open(hook));
  ASSERT_FALSE(logon_->WaitEvent("REG ").empty());
  CRefObj<quorv::test::ScriptedStream> tunnel(new quorv::test::ScriptedStream);
  hook.handler->AddStream(tunnel.get());
  ASSERT_EQ("OK", logon_->Command("regclose"));
  ASSERT_TRUE(quorv::test::wait_until([&] { return !hook.handler->Stream().IsConnect(); }));
  EXPECT_EQ(hook.handler->StreamCount(), 1u);
  EXPECT_EQ(tunnel->DisconnectCode(), -1);
}

// A tunnel whose disconnect waits for another thread that reads the
// handler's list, as a keep-alive on another reactor does: with the tunnel
// lock held during a disconnect, that thread would never get it.
class CrossThreadTunnel : public quorv::test::ScriptedStream {
 public:
  CRemtCtrlHandler* handler = nullptr;
  bool other_thread_done = false;
  bool Disconnect_impl(int code) override {
    auto other = std::async(std::launch::async, [this] { return handler->StreamCount(); });
    other_thread_done = other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    return ScriptedStream::Disconnect_impl(code);
  }
};

TEST(RegistrationTunnels, DisconnectAllAndEraseCallTunnelsOutsideTheLock) {
  CRefObj<quorv::test::ScriptedStream> channel(new quorv::test::ScriptedStream);
  CRefObj<CRemtCtrlHandler> handler(CRemtCtrlHandler::Decorate(channel.get(), nullptr, 0, "", "", "", ""));
  std::vector<CRefObj<CrossThreadTunnel>> tunnels;
  for (int i = 0; i < 4; ++i) {
    tunnels.emplace_back(new CrossThreadTunnel);
    tunnels.back()->handler = handler.get();
    handler->AddStream(tunnels.back().get());
  }
  CRefObj<quorv::test::ScriptedStream> stranger(new quorv::test::ScriptedStream);
  handler->EraseStream(stranger.get());
  EXPECT_EQ(handler->StreamCount(), 4u);
  EXPECT_EQ(stranger->DisconnectCode(), -1);

  // One tunnel ends by itself: removed and closed, the lock already free.
  handler->EraseStream(tunnels[3].get());
  EXPECT_TRUE(tunnels[3]->other_thread_done);
  EXPECT_EQ(tunnels[3]->DisconnectCode(), 0);
  EXPECT_EQ(handler->StreamCount(), 3u);

  // Logout closes the other three; each leaves the list when its end is
  // reported back.
  handler->DisconnectAllStream();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(tunnels[i]->other_thread_done);
    EXPECT_EQ(tunnels[i]->DisconnectCode(), 0);
    handler->EraseStream(tunnels[i].get());
  }
  EXPECT_EQ(handler->StreamCount(), 0u);
}

}  // namespace
