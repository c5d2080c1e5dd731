// CRemtCtrlClient: the host's remote-control endpoint as its connection
// handlers see it: the connection manager it is built on, the configuration
// store and plugin manager its owner sets, the controller address filter and
// the start of the P2P logon that answers an address query.
// Threading: the setters are called by the owner before the endpoint serves
// streams; the rest runs on the threads of the streams' handlers.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/base/reference.h"
#include "core/stream/stream.h"
#include "remote/client/remote_client.h"
#include "session/config/config_manager_raw.h"
#include "session/logon/weak_ref_obj.h"

class CConnectManager;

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
  mutable std::mutex m_partsLock; // guards m_config and m_pluginManager
  WeakRefObj<IConfigManagerRaw> m_config;
  CRefObj<IPluginManagerRaw> m_pluginManager;
};
