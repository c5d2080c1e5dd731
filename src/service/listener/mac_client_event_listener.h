// CMacClientEventListener: the service's side of the remote client's events.
// It keeps the host's logon state for the tray and the setup page, logs the
// VPN client in and out as the host comes on line and goes off line, runs one
// parser thread per accepted "desktop" or "file" plugin stream, keeps the
// control list (which peers are connected since when), routes hooked HTTP
// requests to the peer-facing pages, and reads and writes single settings.
//
// Threading: OnStateChanged comes on the connection manager's reactor; VPN
// logins and logouts, which block for seconds, go in order to the listener's
// own worker thread so that reactor never waits. Accepted streams and hooked
// requests come on transport threads; parser threads end on their own. The
// control list and the plugin list each have one lock; a plugin's find,
// close and append are one step under the plugin lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/reference.h"
#include "core/reactor/reactor.h"
#include "remote/client/remote_client.h"
#include "service/http/control_page_host.h"
#include "service/listener/listener_config.h"
#include "service/listener/mac_query_embed_info.h"
#include "service/listener/vpn_logon.h"
#include "service/listener/vpn_view.h"
#include "service/setup/setup_page.h"

class CControllerSessions;

class CMacClientEventListener : public IRemoteClient::IEventListener, private CReference {
 public:
  // A plugin's message loop over its stream; runs on the plugin's thread and
  // returns when the stream ends.
  // How long a forwarded request waits for the web server's connection.
  static constexpr unsigned long kForwardConnectMs = 10000;
  using ParserLoop = std::function<void(IPluginStreamRaw*)>;

  CMacClientEventListener(const char* local_address, const char* configuration_path);
  ~CMacClientEventListener() override;

  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }

  void OnStateChanged(unsigned long state, unsigned long error) override;
  void OnAcceptStream(IPluginStreamRaw* stream, _PLUGIN_NETWORK_TYPE type, const char* session,
                      const char* plugin) override;
  int OnQueryLogonType() override { return 2; }
  QueryHostInfo* QueryEmbedInfoInterface() override { return &m_embedInfo; }
  bool HookHttpRequest(const CRequestHandler& request, IBaseStream& stream, IBuffer* data) override;
  // Event 2: the parser thread of the peer named `text` ended.
  void On_PluginEvent(int event, int, const char* text);

  void SetRemoteClient(IRemoteClient* client) { m_remoteClient = client; }
  IRemoteClient* RemoteClient() const { return m_remoteClient; }
  // The registry the login pages issue sessions from (the endpoint's).
  void SetSessions(std::shared_ptr<CControllerSessions> sessions);
  // The VPN client's RPC service: by default the RPC client for 127.0.0.1,
  // ports 16072 and 16073, whose events fill the VPN view; none: logins and
  // logouts are skipped.
  void SetVpnLogon(std::unique_ptr<IVpnLogon> vpn);
  // The pub/sub host handed to the VPN login; empty (the default): the VPN
  // client's built-in one, as in force at each login.
  void SetPubSubHost(const std::string& host);
  // Replaces the message loop of a plugin ("desktop", "file").
  void SetParserLoop(const std::string& plugin, ParserLoop loop);
  void set_local_ip(const char* address);
  // The reactor that connects forwarded requests to the host's web server.
  void SetReactor(ITCPTaskTracker* reactor) { m_reactor = reactor; }

  int getClientState() const;
  int getClientStateError() const;
  std::map<std::string, int64_t> getControlList() const;
  // The plugin list: plugin name and peer name of each running parser.
  std::vector<std::pair<std::string, std::string>> PluginList() const;
  // Waits (bounded) until every queued VPN call has returned.
  bool WaitVpnIdle(int ms);

  bool GetConfig(const char* section, const char* key, char* out, size_t size) const {
    return m_config.GetConfig(section, key, out, size);
  }
  // A new access password ends the sessions issued under the old one and
  // closes the plugin streams they admitted.
  bool SetConfig(const char* section, const char* key, const char* value);

  // The VPN view; the VPN client's events write it.
  VpnView& VPNView() { return m_vpnView; }
  void GetVPNInfo(char* address, size_t address_size, unsigned int& word0, unsigned int& word1, char* groups,
                  size_t groups_size) const {
    m_vpnView.GetVPNInfo(address, address_size, word0, word1, groups, groups_size);
  }
  void GetVPNMembers(unsigned int group, char* out, size_t size) const { m_vpnView.GetVPNMembers(group, out, size); }
  void ClearVPNInfo() { m_vpnView.Clear(); }
  // The VPN part of the setup page: "OFFLINE" unless on line, "Bound account
  // to use" while the VPN service has not answered, "Have no join VPN
  // Groups", else an HTML table of the groups and their members (names and
  // addresses escaped: they come from the servers).
  void GetVPNState(std::string& out) const;
  // The groups and members behind that text; not valid unless on line with
  // an answering VPN service.
  quorv::setup::VpnStateView GetVPNStateView() const;

  void DisconnectAllPlugin();
  void ClearThreadList();

 private:
  struct PluginEntry {
    std::string peer;
    std::string plugin;
    CRefObj<IPluginStreamRaw> stream;
  };
  class ParseThread;

  void CreateNewPlugin(IPluginStreamRaw* stream, const std::string& plugin);
  // A parser thread ended: its own entry (matched by stream) leaves the list.
  void OnPluginDisconnected(IPluginStreamRaw* stream, const std::string& peer);
  void RemoveControl(const std::string& peer);
  void PostVpn(std::function<void(IVpnLogon&)> call);
  void VpnWorker();
  ControlPageHost PageHost();
  // Relays a request no page takes to [forward] ip:port, the host's web
  // server, for a peer whose CID cookie is a live session; others get the
  // 400 answer and a close.
  bool EstablishProxy(const CRequestHandler& request, IBaseStream& stream, IBuffer* data);

  CMacQueryEmbedInfo m_embedInfo;
  ListenerConfig m_config;
  ITCPTaskTracker* m_reactor = nullptr;     // not owned
  IRemoteClient* m_remoteClient = nullptr;  // not owned; outlives the listener's use

  mutable std::mutex m_stateLock;  // guards the state pair, the local address, the sessions and the hosts
  int m_state = 0;
  int m_stateError = 0;
  std::string m_localAddress;
  std::shared_ptr<CControllerSessions> m_sessions;
  std::string m_pubsubHost;  // empty: the built-in one
  std::map<std::string, ParserLoop> m_loops;

  VpnView m_vpnView;

  mutable std::mutex m_controlLock;  // guards m_controlList
  std::map<std::string, int64_t> m_controlList;

  mutable std::mutex m_pluginLock;  // guards m_plugins
  std::vector<PluginEntry> m_plugins;

  mutable std::mutex m_vpnLock;  // guards the queue, m_vpn, m_vpnBusy and m_stopping
  std::condition_variable m_vpnChanged;
  std::deque<std::function<void(IVpnLogon&)>> m_vpnQueue;
  std::shared_ptr<IVpnLogon> m_vpn;
  bool m_vpnBusy = false;
  bool m_stopping = false;
  std::thread m_vpnThread;
};
