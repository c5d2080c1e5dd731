/*
 * Runs the setup page's listener. Start parses an "ip:port" and binds it on the given reactor.
 * Each accepted connection that gets an admission seat gets a CWebsiteHandler sharing m_site.
 * Handlers hand slow work to post_job, which queues it on a Worker served by one detached thread
 * that holds its own shared_ptr, so the queue outlives the server. Stop marks the worker stopping,
 * drops queued jobs, then stops the acceptor.
 */
#include "service/setup/website_notify_server.h"

#include <arpa/inet.h>

#include <thread>
#include <utility>

#include "core/base/file_log.h"
#include "core/stream/descriptor_budget.h"
#include "core/stream/stream_decorator.h"
#include "session/config/builtin_hosts.h"

namespace {

// "ip:port" with a dotted IPv4 address and a port up to 65535 (0: any free one).
bool ParseListen(const std::string& text, std::string& ip, int& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size() || text.size() - colon > 6) return false;
  ip = text.substr(0, colon);
  in_addr parsed{};
  if (inet_pton(AF_INET, ip.c_str(), &parsed) != 1) return false;
  port = 0;
  for (size_t i = colon + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    port = port * 10 + (text[i] - '0');
  }
  return port <= 65535;
}

}  // namespace

WebsiteNotifyServer::WebsiteNotifyServer(CRefObj<IRemoteClient> client, CRefObj<CMacClientEventListener> listener)
    : CAdmissionAcceptor("[Setup]"), m_worker(std::make_shared<Worker>()) {
  const int cap = quorv::listener_connection_cap(quorv::ListenerShare::kSetupPage);
  census().set_max_connections(cap);
  // Users who are not admins share half the cap, so 40 seats leave them 20, each user at most
  // kLocalPerUidConnections.
  census().set_others_bounds(cap / 2, kLocalPerUidConnections);
  SetTimeLimits(kLocalRequestTimeoutMs, kWatchNoIdleRearm);
  m_site.client = std::move(client);
  m_site.listener = std::move(listener);
  m_site.web_site = GetBuiltinHost(BuiltinHost::kWebSite);
  // The poster holds only a weak reference: once no owner of the Worker is left, posting returns
  // false instead of reviving it.
  std::weak_ptr<Worker> worker = m_worker;
  m_site.post_job = [worker](std::function<void()> job) {
    const std::shared_ptr<Worker> alive = worker.lock();
    return alive && Post(alive, std::move(job));
  };
}

WebsiteNotifyServer::~WebsiteNotifyServer() { Stop(); }

void WebsiteNotifyServer::SetVpnSource(std::function<quorv::setup::VpnStateView()> source) {
  m_site.vpn = std::move(source);
}

void WebsiteNotifyServer::SetAccountPauseMs(unsigned long ms) { m_site.account_pause_ms = ms; }

bool WebsiteNotifyServer::Start(const std::string& address, ITCPTaskTracker* reactor) {
  const std::string where = address.empty() ? kDefaultListen : address;
  std::string ip;
  int port = 0;
  if (!ParseListen(where, ip, port)) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[Setup] http_listen \"%s\" is not ip:port, no setup page",
                                where.c_str());
    return false;
  }
  if (ip.compare(0, 4, "127.") != 0) {
    flogger::s_logger.write_log(LOG_LEVEL_WARNING,
                                "[Setup] the setup page listens on %s: other hosts can reach it, and it shows the "
                                "access code and changes the settings",
                                where.c_str());
  }
  if (!StartListen(ip.c_str(), port, reactor)) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[Setup] listen on %s failed, no setup page", where.c_str());
    return false;
  }
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[Setup] setup page on http://%s/", GetAddress());
  return true;
}

bool WebsiteNotifyServer::Stop() {
  {
    std::lock_guard<std::mutex> hold(m_worker->lock);
    m_worker->stopping = true;
    // Queued logins are dropped and never run; a job already running finishes on the worker
    // thread.
    m_worker->jobs.clear();
  }
  // Wakes an idle worker thread, which then sees stopping with an empty queue and ends.
  m_worker->changed.notify_all();
  return CSockAcceptor::Stop();
}

bool WebsiteNotifyServer::OnAccept(CRefObj<CSockStream> stream) {
  std::unique_ptr<quorv::ConnectionCensus::Seat> seat = TakeSeat(*stream);
  // Without a seat the connection is closed, and CSockAcceptor::OnAccept never sees it.
  if (!seat) {
    stream->Disconnect(0);
    return true;
  }
  StreamDecorator<CWebsiteHandler>(static_cast<IBaseStream*>(stream.get()), m_site, seat->caller());
  Seat(*stream, std::move(seat));
  return CSockAcceptor::OnAccept(stream);
}

bool WebsiteNotifyServer::Post(const std::shared_ptr<Worker>& worker, std::function<void()> job) {
  {
    std::lock_guard<std::mutex> hold(worker->lock);
    if (worker->stopping) return false;
    worker->jobs.push_back(std::move(job));
    if (worker->running) {
      worker->changed.notify_all();
      return true;
    }
    // Only a post made while no thread serves the queue starts one; later posts only queue and
    // notify, so jobs run one at a time in order.
    worker->running = true;
  }
  // Detached: a login may block long after the server is asked to stop; the
  // thread holds what it uses.
  std::thread([worker] {
    std::unique_lock<std::mutex> hold(worker->lock);
    for (;;) {
      worker->changed.wait(hold, [&] { return worker->stopping || !worker->jobs.empty(); });
      if (worker->jobs.empty()) break;  // stopping
      std::function<void()> next = std::move(worker->jobs.front());
      worker->jobs.pop_front();
      // The lock is released while the job runs, so Post and Stop are not held up by a long login.
      hold.unlock();
      next();
      hold.lock();
    }
    worker->running = false;
  }).detach();
  return true;
}
