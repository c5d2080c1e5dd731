// WebsiteNotifyServer: the setup web page's listener. Every accepted
// connection gets a CWebsiteHandler, which answers one request and closes.
//
// Use (the service's main procedure):
//   WebsiteNotifyServer page(client, listener);
//   page.SetVpnSource(...);                       // optional
//   if (!page.Start(http_listen, &reactor)) ...   // not fatal: no page
//   ...
//   page.Stop();                                  // before the reactor stops
//
// The page listens where [base] http_listen says; without a setting, on
// kDefaultListen (loopback only). Another address is honoured with a
// warning: the page shows the host's access code and changes its settings.
//
// Any local user reaches the page, so its connections are admitted as
// CAdmissionAcceptor says: a share of the process's descriptors
// (core/stream/descriptor_budget.h), the users who are not admins half of
// it, each of them kLocalPerUidConnections; such a user's connection lasts at
// most kLocalRequestTimeoutMs (SetTimeLimits; the page answers one request
// and closes).
//
// Lifetime and threading: owned by its creator (the acceptor's AddRef and
// Release do not count), which keeps it until Stop has returned and the
// reactor has stopped. Handlers run on the reactor's work thread; the
// "/account" login, which blocks for seconds, runs on one worker thread of
// the server, in order; Stop drops waiting logins (their connections are
// closed) and lets a running one finish on its own.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/reference.h"
#include "core/reactor/reactor.h"
#include "core/stream/admission_acceptor.h"
#include "remote/client/remote_client.h"
#include "service/listener/mac_client_event_listener.h"
#include "service/setup/setup_page.h"
#include "service/setup/website_handler.h"

class WebsiteNotifyServer : public CAdmissionAcceptor {
 public:
  // Where the page listens when [base] http_listen is not set.
  static constexpr char kDefaultListen[] = "127.0.0.1:30080";

  WebsiteNotifyServer(CRefObj<IRemoteClient> client, CRefObj<CMacClientEventListener> listener);
  ~WebsiteNotifyServer() override;
  WebsiteNotifyServer(const WebsiteNotifyServer&) = delete;
  WebsiteNotifyServer& operator=(const WebsiteNotifyServer&) = delete;

  // What %VPNSTATE% shows once the host is on line; without a source the
  // page says no VPN client is bound. Set before Start.
  void SetVpnSource(std::function<quorv::setup::VpnStateView()> source);
  // The pause between the logout and the account login of "/account"
  // (1 second). Set before Start.
  void SetAccountPauseMs(unsigned long ms);

  // Listens on `address` ("ip:port"; empty: kDefaultListen) with the
  // handlers on `reactor`'s work thread. False when the address is not
  // "ip:port" or cannot be bound; the service goes on without the page.
  bool Start(const std::string& address, ITCPTaskTracker* reactor);
  // Ends listening and the account worker; safe to call more than once.
  bool Stop() override;

  bool OnAccept(CRefObj<CSockStream> stream) override;

 private:
  // The account worker's state; the worker thread holds it too, so a login
  // still running when the server goes finds it alive.
  struct Worker {
    std::mutex lock;  // guards jobs, running and stopping
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;
    bool running = false;  // a thread serves the queue
    bool stopping = false;
  };
  static bool Post(const std::shared_ptr<Worker>& worker, std::function<void()> job);

  quorv::setup::SiteContext m_site;
  std::shared_ptr<Worker> m_worker;
};
