/*
 * Serves one connection of the setup web page. HandleRequest checks a request's Host, its origin
 * headers and, for a POST, the caller's admin rights, then answers with the status page, the jump
 * page or 403. BuildStatusPage fills the page from configuration values read through the site's
 * listener, the client state and the VPN view. WriteHtmlTo sends it as one HTTP/1.0 answer
 * followed by a close. HandlePost dispatches by path and hands "/account" to the site's job
 * runner, which answers later from its own thread while holding the stream.
 */
#include "service/setup/website_handler.h"

#include <strings.h>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "core/base/file_log.h"
#include "core/base/tick.h"
#include "core/buffer/mem_alloctor.h"
#include "core/codec/separater.h"
#include "core/codec/url_code.h"
#include "platform/local_admin.h"
#include "remote/accept/decide_tcp_client_type.h"

namespace {

using quorv::setup::SiteContext;

// The listener's buffers for single values (the port's is shorter).
constexpr size_t kValueBytes = 264;
constexpr size_t kPortBytes = 260;

// Reads one value into a zero-filled buffer of `size` bytes and cuts it at the first NUL. Because
// strnlen is bounded by `size`, a value that fills the buffer without a terminator keeps all its
// bytes. A missing listener or a failed read gives an empty string.
std::string Config(const SiteContext& site, const char* section, const char* key, size_t size = kValueBytes) {
  std::string out(size, '\0');
  if (!site.listener || !site.listener->GetConfig(section, key, &out[0], size)) return "";
  out.resize(strnlen(out.data(), size));
  return out;
}

std::string BuildStatusPage(const SiteContext& site, const std::string& message) {
  using quorv::setup::HtmlEscape;
  const std::string fastcode = Config(site, "base", "fastcode");
  std::string forward_ip = Config(site, "forward", "ip");
  std::string forward_port = Config(site, "forward", "port", kPortBytes);
  if (forward_ip.empty()) forward_ip = "127.0.0.1";
  if (forward_port.empty()) forward_port = "80";
  // Without a listener the state and error are 0, which the page shows as OFFLINE and OK.
  const int state = site.listener ? site.listener->getClientState() : 0;
  const int error = site.listener ? site.listener->getClientStateError() : 0;
  const quorv::setup::VpnStateView vpn = site.vpn ? site.vpn() : quorv::setup::VpnStateView();
  // Only a fast code starting with 'k' is shown, without that letter: "k123456" shows as 123456,
  // and anything else as N/A. VPNSTATE and LOGINERROR are page markup and go in unescaped; every
  // other value is escaped.
  const std::map<std::string, std::string> values = {
      {"HOSTNAME", HtmlEscape(Config(site, "base", "hostname"))},
      {"FASTCODE", !fastcode.empty() && fastcode[0] == 'k' ? HtmlEscape(fastcode.substr(1)) : "N/A"},
      {"STATUS", HtmlEscape(quorv::setup::getStatusString(state))},
      {"LASTERROR", HtmlEscape(quorv::setup::getErrorString(error))},
      // The stored password never leaves the host.
      {"VISITPASSWORD", ""},
      {"VPNSTATE", quorv::setup::VpnStateHtml(state, vpn)},
      {"FORWARD", HtmlEscape(forward_ip + ":" + forward_port)},
      {"LOGINERROR", message},
      {"LINUXVERSION", HtmlEscape(Config(site, "base", "softversion"))},
  };
  return quorv::setup::FillPlaceholders(quorv::setup::StatusTemplate(site.web_site), values);
}

// One write of the answer, then the close once it has gone out.
void WriteHtmlTo(IBaseStream& stream, const std::string& body) {
  const std::string answer = quorv::setup::HtmlAnswer(body);
  CRefObj<IBuffer> out = g_pMemAlloctor->GetFreeBuffer(static_cast<unsigned long>(answer.size()));
  if (out) {
    std::memcpy(out->GetPointer(), answer.data(), answer.size());
    out->SetSize(static_cast<unsigned long>(answer.size()));
    stream.Write(out.get(), out->GetSize(), kInfiniteMs);
  }
  // The null write is sent even when no buffer could be had, so the connection still closes,
  // without an answer.
  stream.Write(static_cast<IBuffer*>(nullptr), 0, kInfiniteMs);
}

std::string Lower(std::string text) {
  // The cast to unsigned char keeps bytes above 127 within tolower's valid range.
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// "ip:port" split; the port empty when there is none.
std::pair<std::string, std::string> SplitHostPort(const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return {text, ""};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace

CWebsiteHandler::CWebsiteHandler(IBaseStream& stream, const quorv::setup::SiteContext& site,
                                 const quorv::platform::PeerCredentials& caller)
    : CLocalControlStream(stream), m_site(site), m_caller(caller) {}

void CWebsiteHandler::HandleRequest(CCRequestHandlerWithContent& request) {
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "CWebsiteHandler request: %s, %s", request.Path().c_str(),
                              MaskLoggedSecrets(request.Query()).c_str());
  m_message.clear();
  switch (request.Method()) {
    case CRequestHandler::GET:
      // For a GET, a Host without a port skips the port check altogether, so it matches whatever
      // port the page listens on.
      if (!HostIsOwn(request, true)) {
        flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[Setup] %s: GET %s for another host name refused",
                                    m_stream.GetPeerName(), request.Path().c_str());
        Forbid();
        return;
      }
      SendStatusHtml(m_message);
      return;
    case CRequestHandler::POST: {
      flogger::s_logger.write_log(LOG_LEVEL_ERROR, "CWebsiteHandler post request: %s", request.Path().c_str());
      // The origin is checked before the admin check, so a cross-origin POST is refused even for
      // an admin.
      if (!FromThePage(request)) {
        flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[Setup] %s: POST %s from another origin refused",
                                    m_stream.GetPeerName(), request.Path().c_str());
        Forbid();
        return;
      }
      // Only the host's admins change anything; other users and other hosts read.
      if (!quorv::platform::is_local_admin(m_caller)) {
        flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[Setup] %s: POST %s refused to uid %ld: not an admin",
                                    m_stream.GetPeerName(), request.Path().c_str(),
                                    m_caller.valid ? static_cast<long>(m_caller.uid) : -1L);
        Forbid();
        return;
      }
      HandlePost(request.Path(), request.Content());
      return;
    }
    default:
      // No answer; the connection is not left open for nothing.
      m_stream.Disconnect(0);
      return;
  }
}

bool CWebsiteHandler::HostIsOwn(const CCRequestHandlerWithContent& request, bool port_optional) const {
  const char* host_header = request.HeaderNoCase("Host");
  if (!host_header) return port_optional;
  const auto local = SplitHostPort(m_stream.GetStreamName());
  const auto asked = SplitHostPort(Lower(host_header));
  // The port a browser leaves out of Host is 80.
  if (!(port_optional && asked.second.empty()) && (asked.second.empty() ? "80" : asked.second) != local.second) {
    return false;
  }
  return asked.first == "localhost" || asked.first == "127.0.0.1" || asked.first == local.first;
}

void CWebsiteHandler::Forbid() {
  WriteText(quorv::setup::kForbiddenAnswer);
  CloseAfterWrites();
}

bool CWebsiteHandler::FromThePage(const CCRequestHandlerWithContent& request) const {
  // HostIsOwn with port_optional false fails on a missing Host, so the header read next is never
  // null.
  if (!HostIsOwn(request, false)) return false;
  const std::string host = Lower(request.HeaderNoCase("Host"));

  const std::string origin = "http://" + host;
  if (const char* given = request.HeaderNoCase("Origin")) return Lower(given) == origin;
  if (const char* referer = request.HeaderNoCase("Referer")) {
    const std::string from = Lower(referer);
    if (from.compare(0, origin.size(), origin) != 0) return false;
    return from.size() == origin.size() || from[origin.size()] == '/' || from[origin.size()] == '?' ||
           from[origin.size()] == '#';
  }
  return true;
}

void CWebsiteHandler::HandlePost(const std::string& path, const std::string& body) {
  // Decoded as a whole, then split: an encoded '&' or '=' splits too.
  const CValueSeparater_T<char> fields(url_decode(body), '&', '=');
  if (path == "/login") {
    const std::string& action = fields.Value("login");
    if (action == "Login") {
      // A failed login, or no client at all, answers the status page with the login error instead
      // of the jump page. A logout's result is not checked.
      if (!m_site.client || !m_site.client->Login()) {
        SendStatusHtml(quorv::setup::kLoginError);
        return;
      }
    } else if (action == "Logout") {
      if (m_site.client) m_site.client->Logout();
    }
  } else if (path == "/account") {
    const std::string& account = fields.Value("account");
    const std::string& password = fields.Value("password");
    if (account.empty() || password.empty()) {
      SendStatusHtml(quorv::setup::kLoginInfoEmpty);
      return;
    }
    Account(account, password);
    return;
  } else if (path == "/save") {
    const std::string& value = fields.Value("port");
    const size_t colon = value.find(':');
    if (colon != std::string::npos && m_site.listener) {
      m_site.listener->SetConfig("forward", "ip", value.substr(0, colon).c_str());
      m_site.listener->SetConfig("forward", "port", value.substr(colon + 1).c_str());
    }
  } else if (path == "/visitpassword") {
    // The page never shows the stored password, so an empty field means
    // "unchanged", not "none".
    const std::string& value = fields.Value("visitpwd");
    if (!value.empty() && m_site.listener) m_site.listener->SetConfig("base", "password", value.c_str());
  }
  SendJumpHtml();
}

void CWebsiteHandler::Account(const std::string& account, const std::string& password) {
  // The stream reference and the copied context keep everything the job uses alive after this call
  // returns and the reactor moves on.
  CRefObj<IBaseStream> stream(&m_stream);
  const SiteContext site = m_site;
  auto job = [stream, site, account, password] {
    bool ok = false;
    if (site.client) {
      site.client->Logout();
      std::this_thread::sleep_for(std::chrono::milliseconds(site.account_pause_ms));
      // LoginWithAccount may block while the exchange is retried, so running it here keeps the
      // reactor thread free. Without a client, ok stays false and the status page with the error
      // is sent.
      ok = site.client->LoginWithAccount(account.c_str(), password.c_str());
    }
    WriteHtmlTo(*stream,
                ok ? std::string(quorv::setup::kJumpPage) : BuildStatusPage(site, quorv::setup::kLoginInfoError));
  };
  // When the job runner is absent or refuses, the job and its stream reference are dropped and the
  // connection closes without an answer.
  if (!m_site.post_job || !m_site.post_job(job)) {
    flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[Setup] account login not started: the page is stopping");
    m_stream.Disconnect(0);
  }
}

void CWebsiteHandler::SendStatusHtml(const std::string& message) {
  m_message = message;
  WriteHtml(BuildStatusPage(m_site, m_message));
}

void CWebsiteHandler::SendJumpHtml() { WriteHtml(quorv::setup::kJumpPage); }

void CWebsiteHandler::WriteHtml(const std::string& body) { WriteHtmlTo(m_stream, body); }
