// CBaseVpnClient: the VPN session client: the logon (the host's identity and
// group list from the web API, retried until Logout), the keep-alive passes,
// the group refreshes and the logout; the hooks through which it reports
// what happens in the VPN (a subclass overrides them), and its group half:
// the reactor that carries every group's router connection and timer, the
// embedded P2P acceptor, the shared card, and the map of groups with their
// router connections (JoinGroup, RunClientRouter, RemoveGroup, FindGroup).
// Until the VPN logon sets the host's identity, SetSession does (tests).
//
// Group changes arrive as pub/sub pushes on the topic "dv_vpn_notify_" + the
// remote id ("join", "leave" and "update" lists of group ids); the pushes
// reach the OnEvent_* hooks on the subscriber's thread, and the base hooks
// hand the work to the reactor: "leave" closes the named groups, and every
// push then refreshes the group list once.
//
// Threading: the member lists call OnMemberStatusChange_ and OnMemberJoin_
// (and OnMemberLeave) on the thread that merges a member-list message, with
// the member-list lock held; hooks must not call back into that list's
// writers. Router connections call RemoveGroup, RefreshGroups and the hooks
// on the reactor thread, which also runs the logon, refresh and keep-alive
// tasks (the logon holds m_lock through its web-API calls); a group's send
// thread is joined there, or by StopGroups once the reactor has stopped. m_lock guards the session, the logged-on flag, the
// group map, the shared card and the refresh task; it may be taken again by
// its owner. Lock order: a member-list lock, then this lock. A subclass calls
// StopGroups in its own destructor, before its hooks go.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/mutex_lock.h"
#include "core/base/reference.h"
#include "core/base/task.h"
#include "core/reactor/reactor.h"
#include "core/stream/sock_stream.h"
#include "protocol/pubsub/subscriber.h"
#include "vpn/base/vpn_settings.h"
#include "vpn/card/global_eth_driver.h"
#include "vpn/p2p/base_p2p_acceptor.h"
#include "vpn/router/router_sock_stream.h"
#include "vpn/webapi/vpn_records.h"

class CClientRouterHandler;

// The pub/sub server's port when its address names none.
constexpr int kPubSubPort = 3000;

class CBaseVpnClient {
 public:
  // One group's router connection: the handler (alive while its stream's
  // decorator chain is) and the TCP stream under the TLS decorator.
  struct GROUP {
    CClientRouterHandler* handler = nullptr;
    CRefObj<CSockStream> stream;
  };

  // A log line written when the object goes: `line() << ...`.
  class WriteLogHelper {
   public:
    explicit WriteLogHelper(int level) : m_level(level) {}
    ~WriteLogHelper();
    std::ostringstream& line() { return m_text; }

   private:
    int m_level;
    std::ostringstream m_text;
  };

  // The subscriber of the client's topic: subscribes it once the server
  // answers and hands the pushes on that topic to the client.
  class CVPNSubscriber : public CSubscriber {
   public:
    explicit CVPNSubscriber(CBaseVpnClient* client) : m_client(client) {}
    ~CVPNSubscriber() override;
    void SetTopic(const std::string& topic);
    std::string Topic();
    void on_connect(int code) override;
    // The channel arrives with its NUL as the last character: it is
    // compared as the C text it holds.
    void on_listen(const std::string& channel, void* data, int length) override;
    // The pieces of `text` between "|" separators, empty ones dropped.
    static void split(std::vector<std::string>& values, const std::string& text);

   private:
    CBaseVpnClient* m_client;
    std::mutex m_topicLock;  // guards m_topic
    std::string m_topic;
  };

  // `version` is sent as the group-list request's "ver".
  explicit CBaseVpnClient(const std::string& version);
  virtual ~CBaseVpnClient();
  CBaseVpnClient(const CBaseVpnClient&) = delete;
  CBaseVpnClient& operator=(const CBaseVpnClient&) = delete;

  // Hooks, all empty here.
  virtual void OnJoinGroup(CClientRouterHandler* group) {}
  virtual void OnLeaveGroup(CClientRouterHandler* group) {}
  virtual void OnDisconnectGroup(CClientRouterHandler* group) {}
  virtual void OnClientStatusChange(unsigned long status) {}
  virtual void OnGroupStatusChange(unsigned long group, unsigned long status) {}
  virtual void OnMemberStatusChange(unsigned long member, unsigned long group, unsigned long status) {}
  virtual void OnMemberJoin(unsigned long member, unsigned long group) {}
  virtual void OnMemberLeave(unsigned long member, unsigned long group) {}
  virtual void OnVPNLogin(const VpnClientSession& session) {}
  virtual void OnVPNLoginError(const std::string& error) {}
  virtual void OnGroupInfoUpdate(const std::vector<VpnGroupItem>& groups) {}
  virtual void OnGroupMemberInfoUpdate(CClientRouterHandler* group) {}
  // Pushed group changes, on the subscriber's thread. Join and update
  // refresh the group list; leave first closes the named groups (ids in
  // decimal; a text that is no number reads as 0).
  virtual void OnEvent_LeaveGroup(std::vector<std::string> groups);
  virtual void OnEvent_JoinGroup(std::vector<std::string> groups);
  virtual void OnEvent_UpdateGroup(std::vector<std::string> groups);

  // One push of the topic ("key:value" pairs separated by ";"), as the
  // subscriber hands it over.
  void OnNotify(const std::string& text);

  // Raised by a group's member list: a member reported its status, a member
  // appeared. The group's P2P link to that member and its request time are
  // forgotten, then OnMemberStatusChange and OnMemberJoin are raised.
  void OnMemberStatusChange_(unsigned long member, unsigned long group, unsigned long status);
  void OnMemberJoin_(unsigned long member, unsigned long group);

  const std::string& version() const { return m_version; }

  // Starts the VPN logon for the host (its remote id, logon code and auth)
  // against `webApiHost` (empty: the built-in host): false at once for an
  // empty id or one starting with "k", or when the reactor cannot start.
  // The logon runs on the reactor; its outcome comes through the hooks, and
  // a failed one is retried until Logout.
  bool Logon(const std::string& id, const std::string& code, const std::string& auth,
             const std::string& webApiHost);
  // Nothing to do: Logon starts the reactor.
  bool Run() { return true; }
  // Ends the session completely: timers, groups, card, acceptor, reactor.
  void Stop();
  // Ends the session and stops retrying; false when not logged on.
  bool Logout();
  // Forgets the last group list.
  void ClearVPNGrps();
  // The last group list read, in reply order.
  std::vector<VpnGroupItem> Groups();
  // The members of each group as the last group list gave them.
  VpnGroupMembers WebApiMembers();
  bool LoggedOn();
  // "dv_vpn_notify_" + the remote id, once a logon attempt ran.
  std::string Topic();

  // The host's VPN identity; marks the client logged on, starts its reactor
  // and hands the identity's own P2P server to the acceptor. The logon does
  // this once it exists; tests do it directly.
  bool SetSession(const VpnClientSession& session);
  VpnClientSession Session();
  // Settings for the router connections made from now on and the acceptor.
  void SetSettings(const VpnSettings& settings);
  VpnSettings Settings();

  // Opens the group's router connection on the reactor thread.
  void JoinGroup(const VpnGroupItem& group);
  // Opens the group's router connection unless the group has one; false
  // without a card or when the connect cannot start.
  bool RunClientRouter(const VpnGroupItem& group);
  // Removes the group's entry (the connection is not closed here).
  void RemoveGroup(unsigned int group_id);
  // Removes the entry only while it holds `handler`: a stale connection's end
  // never removes its successor.
  void RemoveGroup(unsigned int group_id, CClientRouterHandler* handler);
  CRefObj<CClientRouterHandler> FindGroup(unsigned int group_id);
  std::vector<unsigned int> GroupIds();
  // The shared card, made and started on first need; none when it cannot start.
  CRefObj<CGlobalEthDriver> GetEthDriver();
  // Arms the group refresh `delay` ms from now; false while not logged on.
  bool RefreshGroups(int delay);
  int LastRefreshDelay();
  int RefreshesArmed();

  // Closes every group's connection, the shared card and the acceptor's
  // stack, stops the reactor and joins every send thread still running.
  void StopGroups();

  // A group's send thread starts: the client holds `handler` for it until
  // DropSender, which only the thread that joined it calls.
  void AddSender(CClientRouterHandler* handler);
  void DropSender(CClientRouterHandler* handler);

  // Test seams, set before the first group is joined. The socket stream under
  // each new router connection's TLS layer (unset: a CRouterSockStream).
  std::function<CRefObj<CRouterSockStream>()> router_stream_factory;
  // Runs on a group's send thread after each pass of its loop.
  std::function<void(CClientRouterHandler*)> send_pass_hook;

  CBaseP2PAcceptor& P2PAcceptor() { return m_acceptor; }
  ITimer* Timer() { return &m_reactor; }
  CReactor_T<CTCPSelectTaskTracker>& Reactor() { return m_reactor; }

 protected:
  // Reads the group list again; on failure arms the next refresh.
  virtual bool RefreshGroupsTask(int retry);
  void JoinGroupImpl(VpnGroupItem group);

  bool LogonImpl();
  bool LogoutImpl();
  bool GetVPNInfoImpl();
  bool GetGroupListImpl(std::vector<VpnGroupItem>& groups);
  bool RefreshGroupsImpl();
  bool KeepAliveTask();
  void DoRetry(int delay);
  // Closes and forgets every group not in `ids`.
  void CheckGroupList(const std::list<unsigned int>& ids);
  void ClearAllTask();
  // Arms one refresh at 0 ms on the reactor for the pushes that arrived
  // before it runs, closing the groups in `leave` first.
  void ArmPushRefresh(const std::vector<unsigned int>& leave);
  void PushRefreshImpl();
  // Takes the group's entry out and closes its connection.
  void CloseGroup(unsigned int group_id);
  void StopSubscriber();

  CMutexLock m_lock;  // the client's lock; taken after a member-list lock

 private:
  std::string m_version;
  VpnClientSession m_session;
  VpnSettings m_settings;
  bool m_loggedOn = false;
  std::map<unsigned int, GROUP> m_groups;
  CRefObj<CGlobalEthDriver> m_ethDriver;
  CRefObj<ITask> m_refreshTask;
  CRefObj<ITask> m_logonTask;
  CRefObj<ITask> m_keepAliveTask;
  bool m_logonWanted = false;
  std::string m_remoteId, m_code, m_auth, m_webApiHost, m_topic;
  std::vector<VpnGroupItem> m_groupList;
  VpnGroupMembers m_webApiMembers;
  int m_lastRefreshDelay = -1;
  int m_refreshesArmed = 0;
  std::mutex m_pushLock;  // guards the two fields below; never held with m_lock
  bool m_pushArmed = false;
  std::vector<unsigned int> m_pushLeave;
  // Handlers whose send thread runs or has not been joined yet (a disconnect
  // posted to a reactor that stopped first leaves them to StopGroups).
  std::mutex m_sendersLock;  // guards m_senders; never held while joining or with m_lock
  std::vector<CRefObj<CClientRouterHandler>> m_senders;
  CBaseP2PAcceptor m_acceptor;
  CReactor_T<CTCPSelectTaskTracker> m_reactor;  // stopped before the fields above go
  CVPNSubscriber m_subscriber;                   // last: its thread stops first
};
