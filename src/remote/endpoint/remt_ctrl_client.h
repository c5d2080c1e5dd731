// CRemtCtrlClient: the host's remote-control endpoint as its connection
// handlers see it: the connection manager it is built on, the configuration
// store and plugin manager its owner sets, the controller address filter and
// the start of the P2P logon that answers an address query.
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
#include "core/stream/stream.h"
#include "remote/client/remote_client.h"
#include "session/config/config_manager_raw.h"
#include "session/logon/weak_ref_obj.h"

class CConnectManager;
class CControllerSessions;
class CMultiChannelStream;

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
  // closed session names.
  CRefObj<CMultiChannelStream> GetMultiChannelStream(const char *session);
  // Forgets the session's stream and remembers the name as closed.
  bool DelMultiChannelStream(const char *session);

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

  // Test seam: sees every GetAccessAddress2 call and gives its answer.
  std::function<bool(unsigned int, const std::map<std::string, std::string> &,
                     const std::string &, CRefObj<IBaseStream>)>
      access_address_hook;

private:
  CConnectManager *m_manager;
  mutable std::mutex m_partsLock; // guards m_config, m_pluginManager and m_sessions
  WeakRefObj<IConfigManagerRaw> m_config;
  CRefObj<IPluginManagerRaw> m_pluginManager;
  std::shared_ptr<CControllerSessions> m_sessions;

  // Guards the multi-channel registry. Never held while a stream is called
  // back: a plugin stream's disconnect comes back here.
  std::recursive_mutex m_logonLock;
  std::map<std::string, CRefObj<CMultiChannelStream>> m_multiChannels;
  std::deque<std::string> m_closedSessions; // oldest first, at most 16
};
