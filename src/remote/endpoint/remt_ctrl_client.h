// CRemtCtrlClient: the host's remote-control endpoint as its connection
// handlers see it: the connection manager it is built on, the configuration
// store and plugin manager its owner sets, the controller sessions, the
// controller address filter, the start of the P2P logon that answers an
// address query, the multi-channel streams of the peers by session name, the
// current registration handler and the deadline by which an accepted stream
// must have said what it is.
// Threading: the setters are called by the owner before the endpoint serves
// streams; the rest runs on the threads of the streams' handlers.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/reference.h"
#include "core/base/task.h"
#include "core/reactor/reactor.h"
#include "core/stream/stream.h"
#include "remote/client/remote_client.h"
#include "remote/endpoint/remt_ctrl_handler.h"
#include "session/config/config_manager_raw.h"
#include "session/logon/weak_ref_obj.h"

class CAcceptDeadline;
class CConnectManager;
class CSockAcceptor;
class P2PAcceptor_TCP;
struct PROXY_INFO;
class CUDPLibWrapper;
class CControllerSessions;
class CMultiChannelStream;

namespace quorv {
// How the endpoint's P2P logons run. The defaults are the service's; tests
// scale the times down.
struct P2PLogonSettings {
  // Concurrent P2P logons (address queries being answered or whose logon
  // lasts); a further query is refused with 400 at once.
  size_t max_logons = 16;
  unsigned long udp_keep_alive_ms = 60002;        // silence that ends a UDP logon
  unsigned long tcp_keep_alive_outer_ms = 60008;  // the two keep-alives of a TCP logon
  unsigned long tcp_keep_alive_inner_ms = 60001;
  unsigned long connect_ms = 10000;  // TCP connects of logons and their tunnels
  // Where a logon looks for the local address facing the network ("ip:port");
  // empty: the P2P server's own address.
  std::string local_target;
  // The proxy settings the logons go by; unset: GetProxyInfo.
  std::function<PROXY_INFO()> proxy_info;
};
// Live multi-channel streams at most; a further session is refused.
constexpr size_t kMaxMultiChannelStreams = 64;
// An accepted stream whose head or plugin logon is not complete this long
// after connecting is closed.
constexpr unsigned long kAcceptDeadlineMs = 30000;
}  // namespace quorv

class CRemtCtrlClient {
public:
  // `manager` (may be null in tests) outlives the endpoint.
  explicit CRemtCtrlClient(CConnectManager *manager);
  virtual ~CRemtCtrlClient();
  CRemtCtrlClient(const CRemtCtrlClient &) = delete;
  CRemtCtrlClient &operator=(const CRemtCtrlClient &) = delete;

  CConnectManager *Manager() const { return m_manager; }

  void SetConfig(IConfigManagerRaw *store);
  // A strong reference for one use, or null when none is set or it is gone.
  CRefObj<IConfigManagerRaw> Config() const;
  void SetPluginManager(const CRefObj<IPluginManagerRaw> &manager);
  CRefObj<IPluginManagerRaw> PluginManager() const;

  // The sessions issued to controllers, against which plugin logons are
  // checked. Built with the endpoint; the owner may replace them before the
  // endpoint serves streams (times and clock are its settings).
  std::shared_ptr<CControllerSessions> Sessions() const;
  void SetSessions(std::shared_ptr<CControllerSessions> sessions);

  // The multi-channel stream of a peer session, created on first use with
  // the plugin stream that sits on it; null for one of the 16 most recently
  // closed session names, and for a new session while
  // quorv::kMaxMultiChannelStreams are live.
  CRefObj<CMultiChannelStream> GetMultiChannelStream(const char *session);
  // Forgets the session's stream and remembers the name as closed.
  bool DelMultiChannelStream(const char *session);
  size_t MultiChannelCount();

  // The handler of the current registration channel, or null.
  CRefObj<CRemtCtrlHandler> RegistrationHandler();
  void SetRegistrationHandler(CRemtCtrlHandler *handler);

  // Where accepted streams' deadlines run and how long they are (the
  // connection manager's first reactor and quorv::kAcceptDeadlineMs unless
  // set; no timer: no deadline).
  void SetAcceptDeadline(ITimer *timer, unsigned long ms);
  ITimer *AcceptTimer() const;
  unsigned long AcceptDeadlineMs() const;
  // The live deadlines, cancelled when the endpoint goes.
  void KeepDeadline(CAcceptDeadline *deadline);
  void ForgetDeadline(CAcceptDeadline *deadline);

  // The controller filter of section [Security]: true when a controller at
  // `address` (a port after ':' does not matter) may be served.
  bool CheckControlClientIP(const char *address);

  // Starts the P2P server logon that answers an address query on `query`
  // (HTTP 200 with the access-address text, or 400). False when no logon
  // could start (or quorv::P2PLogonSettings::max_logons are running); then
  // the 400 refusal has been written to `query`.
  virtual bool
  GetAccessAddress2(unsigned int mode,
                    const std::map<std::string, std::string> &servers,
                    const std::string &sid, CRefObj<IBaseStream> query);

  // ---- P2P logons that answer address queries (p2p_logons.cpp) ----
  class CP2PStreamListener;

  // One logon over reliable UDP to `udp_server`, with `http_server` as the
  // TCP fallback; false (nothing left running) when it cannot start.
  bool login_p2p_server_udp(const std::string &udp_server,
                            const std::string &http_server,
                            const std::string &sid, int mode,
                            CRefObj<IBaseStream> query);
  // One logon over TCP (TLS when mode bit 2 is set); false (nothing left
  // running) when it cannot start.
  bool login_p2p_server_https(const std::string &server,
                              const std::string &sid, int mode,
                              CRefObj<IBaseStream> query);
  // The TCP listener's port (0 without a listener).
  unsigned short GetTcpPort() const;
  // The TCP listener for controllers (not owned; null: none).
  void SetTcpListener(CSockAcceptor *listener);
  // Where P2P logons and their tunnels run: the connection manager's first
  // reactor unless set.
  void SetReactor(CReactor *reactor);
  CReactor *Reactor() const;
  void SetP2PLogonSettings(const quorv::P2PLogonSettings &settings);
  quorv::P2PLogonSettings P2PSettings() const;
  // Logons in the two maps (queries with a TCP logon, with a UDP logon).
  size_t TcpP2PLogonCount();
  size_t UdpP2PLogonCount();
  // The logon of `query` ended: forgets its TCP and UDP logons.
  void EraseP2PLogons(IBaseStream *query);

  // The UDP listener for controllers (not owned; null: none): its port goes
  // into the registration request and forward rules handshake from it.
  void SetUdpListener(CUDPLibWrapper *listener);
  CUDPLibWrapper *UdpListener() const;

  // Opens a forward tunnel for the registration channel: `server` host:port,
  // `query` for the forward preamble, `controller` the name its accepted
  // streams get. Answers the tunnel's outermost layer, which the handler
  // keeps until it ends, or null. Unset: requests are logged and dropped.
  std::function<CRefObj<IBaseStream>(const std::string &server,
                                     const std::string &query,
                                     const std::string &controller)>
      forward_tunnel_opener;

  // Test seam: sees every GetAccessAddress2 call and gives its answer.
  std::function<bool(unsigned int, const std::map<std::string, std::string> &,
                     const std::string &, CRefObj<IBaseStream>)>
      access_address_hook;

private:
  CConnectManager *m_manager;
  mutable std::mutex m_partsLock; // guards m_config, m_pluginManager,
                                  // m_sessions, m_udpListener and the
                                  // deadline settings
  WeakRefObj<IConfigManagerRaw> m_config;
  CRefObj<IPluginManagerRaw> m_pluginManager;
  std::shared_ptr<CControllerSessions> m_sessions;
  ITimer *m_acceptTimer = nullptr; // not owned
  CUDPLibWrapper *m_udpListener = nullptr; // not owned
  unsigned long m_acceptDeadlineMs = quorv::kAcceptDeadlineMs;

  // Guards the multi-channel registry and the registration handler. Never
  // held while a stream is called back: a plugin stream's disconnect comes
  // back here.
  std::recursive_mutex m_logonLock;
  std::map<std::string, CRefObj<CMultiChannelStream>> m_multiChannels;
  std::deque<std::string> m_closedSessions; // oldest first, at most 16
  CRefObj<CRemtCtrlHandler> m_handler;

  // Starts the logons of one query; `answered` is shared by the query's
  // logons so that it gets one answer.
  bool StartUdpLogon(const std::string &udp_server,
                     const std::string &http_server, const std::string &sid,
                     int mode, CRefObj<IBaseStream> query,
                     std::shared_ptr<std::atomic<bool>> answered);
  bool StartTcpLogon(const std::string &server, const std::string &sid,
                     int mode, CRefObj<IBaseStream> query,
                     std::shared_ptr<std::atomic<bool>> answered);
  // Writes the refusal on `query` unless `answered` says it was answered.
  static void RefuseQuery(IBaseStream *query,
                          const std::shared_ptr<std::atomic<bool>> &answered);

  CSockAcceptor *m_tcpListener = nullptr; // not owned; guarded by m_partsLock
  CReactor *m_reactor = nullptr;          // not owned; guarded by m_partsLock
  quorv::P2PLogonSettings m_p2pSettings;  // guarded by m_partsLock

  // The P2P logon lock: guards the two maps only; no stream, client or
  // listener is called or released while it is held. Keyed by the query
  // stream, whose reference the entry holds.
  std::mutex m_p2pLock;
  struct TcpP2PLogon {
    CRefObj<IBaseStream> query;
    CRefObj<P2PAcceptor_TCP> acceptor;
  };
  struct UdpP2PLogon {
    CRefObj<IBaseStream> query;
    CRefObj<IBaseStream> stream; // the logon's reliable-UDP stream
  };
  std::map<IBaseStream *, TcpP2PLogon> m_tcpP2PLogons;
  std::map<IBaseStream *, UdpP2PLogon> m_udpP2PLogons;

  std::mutex m_deadlineLock; // guards m_deadlines; taken after a deadline's lock
  std::map<CAcceptDeadline *, CRefObj<CAcceptDeadline>> m_deadlines;
};
