#include "service/startup/service_host.h"

#include <cstdio>
#include <memory>

#include "core/base/file_log.h"
#include "core/reactor/reactor.h"
#include "protocol/rpc/rpc_server_default.h"
#include "protocol/wire_constants.h"
#include "service/arg_values.h"
#include "service/ipc/listener_tray_backend.h"
#include "service/ipc/remote_service.h"
#include "service/listener/mac_client_event_listener.h"
#include "service/setup/website_notify_server.h"
#include "service/startup/main_proc.h"
#include "service/startup/remote_client_factory.h"
#include "service/startup/startup_config.h"
#include "session/config/config_manager_raw.h"
#include "session/config/tls_settings.h"
#include "vpn/rpc/vpn_client_rpc_service.h"

namespace quorv {

namespace {

// The VPN client's RPC server and service: started once, never stopped; they
// live until the process ends.
bool StartVpnRpcServer(unsigned long request_ms, unsigned long idle_ms) {
  auto* server = new rpc::server_default;
  server->set_time_limits(request_ms, idle_ms);
  auto* service = new VPNClientRpcService;
  server->add_service(service);
  service->install();
  return server->start(kRpcListenAddress, kVpnRpcCallPort, kVpnRpcEventPort);
}

}  // namespace

int RunServiceMode(DORVANEL_ARG_VALUES& args, CIniDocument& document, CIniDocument::LoadResult loaded) {
  if (!SaveServiceMarks(document, args.config_path, loaded)) {
    std::printf("config file write test failed.");
    std::fflush(stdout);
    return kExitFailed;
  }
  // Extra trusted CAs for every TLS client, before the first connection.
  ApplyTlsSettings(ConfigManagerRaw2::create(args.config_path).get());

  std::shared_ptr<CControllerSessions> sessions;
  CRefObj<IRemoteClient> client = CreateServiceRemoteClient(args.config_path, &sessions);
  if (!client) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[Main] create remote client failed.");
    return kExitFailed;
  }

  CReactor reactor;
  CRefObj<CMacClientEventListener> listener(new CMacClientEventListener("", args.config_path.c_str()));
  listener->SetReactor(&reactor);
  if (sessions) listener->SetSessions(sessions);
  reactor.Run(1);
  listener->SetRemoteClient(client);
  client->SetEventListener(listener);  // hands back the previous one: none
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "remoteclient initialize done.");

  client->Start();
  client->Login();
  {
    // The local servers' time limits for users who are not admins.
    const unsigned long request_ms =
        args.local_request_timeout_ms != 0 ? args.local_request_timeout_ms : kLocalRequestTimeoutMs;
    const unsigned long idle_ms = args.local_idle_timeout_ms != 0 ? args.local_idle_timeout_ms : kLocalIdleTimeoutMs;
    CDorvanelRemoteService tray(std::make_shared<CRemoteClientLogin>(client),
                                std::make_shared<CListenerTrayBackend>(listener));
    if (args.local_request_timeout_ms != 0) tray.set_packet_timeout_ms(args.local_request_timeout_ms);
    if (args.local_idle_timeout_ms != 0) tray.set_idle_timeout_ms(args.local_idle_timeout_ms);
    // Not fatal: the service runs on without its page.
    WebsiteNotifyServer page(client, listener);
    page.SetVpnSource([listener] { return listener->GetVPNStateView(); });
    page.SetTimeLimits(request_ms, kWatchNoIdleRearm);
    if (page.Start(args.listen_address, &reactor)) {
      flogger::s_logger.write_log(LOG_LEVEL_INFO, "http listen on %s ok.", args.listen_address.c_str());
    } else {
      flogger::s_logger.write_log(LOG_LEVEL_ERROR, "http listen on %s failed.", args.listen_address.c_str());
    }

    // The accept loop ends only on a failure. Tear-down: the page's handlers
    // run on the reactor, so the page stops listening and the reactor stops
    // before the page goes.
    if (tray.Open(kIpcServicePath) && StartVpnRpcServer(request_ms, idle_ms)) tray.loop();
    // The tray's connections end first: their requests reach the listener,
    // which works on the reactor.
    tray.Stop();
    page.Stop();
    reactor.Stop();
  }
  // The remote client keeps the listener, so it must not keep the stopped
  // reactor. The client is neither stopped nor logged out here.
  listener->SetReactor(nullptr);
  return kExitFailed;
}

}  // namespace quorv
