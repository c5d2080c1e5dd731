// CWebsiteHandler: one connection to the setup web page. A GET of any path
// answers the status page; a POST to "/login", "/account", "/save" or
// "/visitpassword" acts and answers the jump page (or the status page with a
// login message); any other method is closed unanswered. Every answer is
// HTTP/1.0 and the connection ends after it.
//
// The page answers only its own name: a request whose Host is not localhost,
// 127.0.0.1 or the connection's own local address (with the page's port or
// none) is answered "403 Forbidden", so a rebinding name reads nothing; a
// request without Host is served. A POST acts only for the page itself, and
// only for the host's admins (platform/local_admin.h; other local users and
// other hosts read the page): its Host must name the page with its port (none
// means 80), its Origin (else its Referer), when present, that origin, and
// the connecting socket (from this host's loopback) must belong to root or a
// member of the admin group; anything else is answered "403 Forbidden" with
// nothing changed. The socket's owner is asked once, as the connection is
// accepted: a client that had already closed its socket by then (one that
// closes as soon as it has sent, on a busy service) is not identified, and
// its POST is refused.
//
// The visit password is never sent: its field is empty, and an empty
// "visitpwd" keeps the stored one.
//
// Lifetime and threading: built with StreamDecorator over the accepted
// stream, whose reactor thread delivers every notification. An "/account"
// request, which blocks for seconds, runs on the server's account worker and
// answers from there; the job holds the stream (and through it this handler).
#pragma once

#include <functional>
#include <string>

#include "core/base/reference.h"
#include "platform/peer_credentials.h"
#include "remote/client/remote_client.h"
#include "service/http/local_control_stream.h"
#include "service/listener/mac_client_event_listener.h"
#include "service/setup/setup_page.h"

namespace quorv::setup {

// What a handler needs besides its stream; the server hands the same one to
// every handler.
struct SiteContext {
  CRefObj<IRemoteClient> client;
  CRefObj<CMacClientEventListener> listener;
  // The VPN for %VPNSTATE%; none: no VPN client to ask.
  std::function<VpnStateView()> vpn;
  // The host of the maker's web site the page links to.
  std::string web_site;
  // Runs a job off the reactor thread (the account login); false when it
  // cannot be taken (the server is stopping).
  std::function<bool(std::function<void()>)> post_job;
  // Between the logout and the account login of "/account".
  unsigned long account_pause_ms = 1000;
};

}  // namespace quorv::setup

class CWebsiteHandler : public CLocalControlStream {
 public:
  // `caller`: who connected, identified as the connection was accepted (by
  // the time a request is whole its sender may have closed, and a closed
  // socket identifies nobody).
  CWebsiteHandler(IBaseStream& stream, const quorv::setup::SiteContext& site,
                  const quorv::platform::PeerCredentials& caller);

 protected:
  void HandleRequest(CCRequestHandlerWithContent& request) override;

 private:
  // The status page with the current values and `message` (page markup).
  void SendStatusHtml(const std::string& message);
  void SendJumpHtml();
  // Writes the answer and closes the stream once it has gone out.
  void WriteHtml(const std::string& body);
  // True when the request's Host names this page: its name, and its port
  // (a missing one taken as 80 unless `port_optional`); a request without
  // Host passes only when `port_optional`.
  bool HostIsOwn(const CCRequestHandlerWithContent& request, bool port_optional) const;
  // True when `request` was sent by the page itself (Host, Origin, Referer).
  bool FromThePage(const CCRequestHandlerWithContent& request) const;
  // Answers "403 Forbidden" and closes.
  void Forbid();
  void HandlePost(const std::string& path, const std::string& body);
  // "/account": both fields given: the logout, the pause and the account
  // login on the worker, which then answers.
  void Account(const std::string& account, const std::string& password);

  quorv::setup::SiteContext m_site;
  // Who connected, as the kernel's socket table told at accept.
  quorv::platform::PeerCredentials m_caller;
  std::string m_message;  // the current request's login message
};
