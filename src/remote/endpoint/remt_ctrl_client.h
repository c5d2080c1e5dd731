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

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/reference.h"
#include "core/base/task.h"
#include "core/stream/stream.h"
#include "remote/client/remote_client.h"
#include "remote/endpoint/remt_ctrl_handler.h"
#include "session/config/config_manager_raw.h"
#include "session/logon/weak_ref_obj.h"

class CAcceptDeadline;
class CConnectManager;
class CUDPLibWrapper;
class CControllerSessions;
class CMultiChannelStream;

namespace quorv {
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
  // could start; then nothing is written to `query`.
  virtual bool
  GetAccessAddress2(unsigned int mode,
                    const std::map<std::string, std::string> &servers,
                    const std::string &sid, CRefObj<IBaseStream> query);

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

  std::mutex m_deadlineLock; // guards m_deadlines; taken after a deadline's lock
  std::map<CAcceptDeadline *, CRefObj<CAcceptDeadline>> m_deadlines;
};
