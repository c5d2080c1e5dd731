// The relayed road: the host's connection to a forward server (the
// stand-in tests/peers/forward_relay.py) carries controllers' virtual
// streams; CMultiplexAcceptor classifies each like a direct connection,
// named after the controller the registration named, marked as vouched for
// by the maker's server (no session, no address filter), and the
// registration handler forgets the connection when it ends.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/base/tick.h"
#include "core/reactor/reactor.h"
#include "core/stream/sock_connector.h"
#include "core/stream/sock_stream.h"
#include "core/stream/stream_decorator.h"
#include "remote/accept/multiplex_acceptor.h"
#include "remote/endpoint/remt_ctrl_client.h"
#include "remote/endpoint/remt_ctrl_handler.h"
#include "session/config/config_manager_raw.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/tcp_client.h"
#include "support/temp_dir.h"
#include "support/test_plugin_manager.h"
#include "support/wait_until.h"
#include "support/wire_bytes.h"

namespace {

using quorv::test::ChildProcess;
using quorv::test::python_peer;
using quorv::test::TcpClient;
using quorv::test::TestPluginManager;

constexpr char kController[] = "198.51.100.7:5000";

int LogonResult(TcpClient& client) { return quorv::test::PluginLogonResultCode(client.Receive(48)); }

TEST(RelayedRoad, TunnelsOfAForwardServerAreClassifiedAsTheNamedController) {
  quorv::test::LogCapture log;
  quorv::test::TempDir dir;
  // A whitelist without the relay's address: the filter is not for relayed streams.
  std::ofstream(dir.file("quorvad.conf")) << "[Security]\nEnable=1\nSwitch=0\nWhitelist=10.1.1.1\n";
  CRefObj<ConfigManagerRaw2> store = ConfigManagerRaw2::create(dir.file("quorvad.conf"));

  CRefObj<TestPluginManager> manager(new TestPluginManager);
  manager->SetPlugin([](TestPluginManager&, IPluginStreamRaw*) {});  // the test writes itself
  CReactor reactor;
  CRemtCtrlClient endpoint(nullptr);
  endpoint.SetConfig(store.get());
  endpoint.SetPluginManager(CRefObj<IPluginManagerRaw>(manager.get()));
  endpoint.SetAcceptDeadline(&reactor, 20000);
  // A registration channel that never opens: only its tunnel list is used.
  CRefObj<CSockStream> channel(new CSockStream(IBaseStream::connecting));
  CRefObj<CRemtCtrlHandler> registration(
      CRemtCtrlHandler::Decorate(channel.get(), &endpoint, 0, "", "", "", ""));
  endpoint.SetRegistrationHandler(registration.get());
  ASSERT_TRUE(reactor.Run(1));

  ChildProcess relay(python_peer("forward_relay.py", {"--frame-max", "333"}));
  const std::string ready = relay.wait_for("READY ");
  ASSERT_FALSE(ready.empty());
  const std::string host_port = ready.substr(0, ready.find(' '));
  const unsigned short controller_port = static_cast<unsigned short>(std::stoi(ready.substr(ready.find(' ') + 1)));

  CRefObj<CSockStream> carrier(new CSockStream(IBaseStream::connecting));
  CMultiplexAcceptor* acceptor = StreamDecorator<CMultiplexAcceptor>(static_cast<IBaseStream*>(carrier.get()));
  acceptor->SetName(kController);
  acceptor->SetEndpoint(&endpoint);
  registration->AddStream(carrier.get());
  ASSERT_TRUE(CSockConnector::Connect(carrier, ("127.0.0.1:" + host_port).c_str(), &reactor, 10000, 0, kInfiniteMs));
  ASSERT_FALSE(relay.wait_for("HOST-CONNECTED ").empty());

  // A plugin stream whose logon names no session: the server vouched.
  TcpClient plugin(controller_port);
  ASSERT_TRUE(plugin.Send("POST /forward ZKREMT_HTTPS/1.0\r\n\r\n" +
                          quorv::test::PluginLogonMessage("remt", "Host:ZKSRC://abc/desktop\nSession:\n")));
  EXPECT_EQ(1, LogonResult(plugin));
  ASSERT_TRUE(manager->WaitRegistrations(1));
  auto r = manager->Registrations().back();
  EXPECT_EQ(PLUGIN_NETWORK_PLUGIN, r.type);
  EXPECT_EQ("desktop", r.plugin);
  EXPECT_STREQ(kController, r.stream->get_peer_name());

  // Plain HTTP over the tunnel: a raw HTTP stream under the same name.
  TcpClient http(controller_port);
  ASSERT_TRUE(http.Send("GET /x.cgi HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(manager->WaitRegistrations(2));
  r = manager->Registrations().back();
  EXPECT_EQ(PLUGIN_NETWORK_RAW_HTTP, r.type);
  EXPECT_EQ("x", r.plugin);
  EXPECT_STREQ(kController, r.stream->get_peer_name());
  unsigned long wrote = 0;
  EXPECT_EQ(0u, r.stream->Write("hello", 5, &wrote, 0));
  EXPECT_EQ("hello", http.Receive(5));

  // The forward server goes: the registration handler forgets the connection.
  EXPECT_EQ(1u, registration->StreamCount());
  relay.stop();
  EXPECT_TRUE(quorv::test::wait_until([&] { return registration->StreamCount() == 0; }));
  EXPECT_TRUE(log.WaitFor(std::string("[Acceptor] TCP forward server ") + carrier->GetPeerName() + " disconnected"));

  manager->Stop();
  reactor.Stop();
}

}  // namespace
