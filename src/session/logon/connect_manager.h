// CConnectManager: the service's one persistent logon to the logon server and
// everything that hangs on it. It opens a TLS connection to the logon server,
// has CLogonHandler log the host on, opens the on-line channel as a tunnel of
// the logged-on connection behind a keep-alive decorator, offers further
// tunnels to the remote-control transport (Connect), retries after failures,
// watches the local network adapter, fetches the fast code from the web API
// and uploads the host's status and information.
//
// Threading. Three reactors, one work thread each:
//  - the first runs every state change: the Logon/Logout tasks, the retry
//    timer, the logon connection's notifications (OnLogon, OnOnline,
//    OnDisconnect) and the on-line channel's keep-alive timer. Reports that
//    arrive on another thread (the login time-out, a notification on a
//    caller's thread) are handed over to it, and so is Stop's logout. The
//    state, the error code, the logon-wanted flag and the handler sets are
//    touched only there (or after the reactors have stopped);
//  - the second runs the login time-out, the web-API calls (the fast-code
//    request of each logon attempt, whose outcome is posted back to the first
//    reactor, and the asynchronous uploads);
//  - the third runs the local-address check and the network watch.
// The owner's and the transport's threads call Logon, Logout, Stop, Connect,
// SendLog, update_remote_info and the accessors. Texts handed out by the
// logon server sit behind m_textLock, the logged-on handler behind
// m_handlerLock, the on-line handler behind m_onlineLock; none is held while
// a handler, a hook or the store runs.
// The hooks (OnStateChanged, OnInfoUpdate) run on the thread that caused
// them: OnStateChanged on the first reactor's, OnInfoUpdate on the second's
// (after a fast code was fetched) or the first's (a name update).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "core/base/mutex_lock.h"
#include "core/base/reference.h"
#include "core/base/task.h"
#include "core/mux/multiplex_handler.h"
#include "core/proxy/proxy_info.h"
#include "core/reactor/reactor.h"
#include "core/stream/stream.h"
#include "session/config/config_manager_raw.h"
#include "session/logon/logon_owner.h"
#include "session/logon/weak_ref_obj.h"
#include "session/webapi/http_call_events.h"

class CLogonHandler;
class COnlineHandler;
class QueryHostInfo;

// The state codes reported to the owner.
enum _RC_STATUS : int32_t {
  RC_STATUS_BEGIN = 0,           // "off-line"
  RC_STATUS_LOGED = 1,           // "on-line"
  RC_STATUS_LOGING = 2,          // "loginning"
  RC_STATUS_RECONNECT_IDLE = 3,  // "re-login"
};

// The error code reported with a state: 0 none, 1 the server could not be
// reached or the connection ended (retried), 2 the credentials were refused
// (not retried), or the non-zero result of a logon that still succeeded.
using _RC_ERROR_CODE = int32_t;
enum : _RC_ERROR_CODE {
  RC_ERROR_NONE = 0,
  RC_ERROR_CONNECT = 1,
  RC_ERROR_REFUSED = 2,
};

class CConnectManager : public ILogonOwner {
 public:
  // A reactor that can tell whether the calling thread is its work thread.
  class CManagerReactor : public CReactor {
   public:
    using CReactor::OnWorkThread;
  };

  // The timings of the manager. The defaults are those of the service; tests
  // scale them down. Set before Start.
  struct Timings {
    unsigned long retry_ms = 120000;           // from a failure to the next attempt
    unsigned long online_timeout_ms = 120000;  // silence that closes the on-line channel
    unsigned long login_timeout_ms = 1800000;  // from connect to a completed logon
    unsigned long net_watch_ms = 5000;         // period of the adapter check
    unsigned long connect_timeout_ms = 10000;  // TCP connect to the logon server
    unsigned long data_timeout_ms = 1800000;   // every request on the logon connection
  };

  // The state interface; each state object answers the Logon and Logout
  // tasks. The interface's own operations do nothing and answer false.
  class IState {
   public:
    explicit IState(CConnectManager* manager) : m_manager(manager) {}
    virtual ~IState() = default;
    virtual bool Logon() { return false; }
    virtual bool Logout() { return false; }
    virtual int StateCode() const = 0;

   protected:
    CConnectManager* m_manager;  // the owner of the state object
  };

  class STATE_BEGIN : public IState {
   public:
    using IState::IState;
    bool Logon() override;
    int StateCode() const override { return RC_STATUS_BEGIN; }
  };

  class STATE_LOGED : public IState {
   public:
    using IState::IState;
    bool Logout() override;
    int StateCode() const override { return RC_STATUS_LOGED; }
  };

  class STATE_LOGING : public IState {
   public:
    using IState::IState;
    bool Logout() override;
    int StateCode() const override { return RC_STATUS_LOGING; }
  };

  class STATE_RECONNECT_IDLE : public IState {
   public:
    using IState::IState;
    bool Logon() override;
    bool Logout() override;
    int StateCode() const override { return RC_STATUS_RECONNECT_IDLE; }

    // The armed retry; null when none. Guarded by the manager's logon lock.
    CRefObj<ITask> m_retryTask;
  };

  // State STATE_BEGIN, error 0, no configuration store; the third reactor is
  // started. The store is handed over with SetConfigStore after Start.
  CConnectManager();
  explicit CConnectManager(IConfigManagerRaw* store);
  // Stops the reactors and closes every connection; does not log out (the
  // owner is not told).
  ~CConnectManager() override;
  CConnectManager(const CConnectManager&) = delete;
  CConnectManager& operator=(const CConnectManager&) = delete;

  // ---- Hooks of the owner --------------------------------------------------
  // Told after every state change (also when old and new state are equal).
  virtual void OnStateChanged(_RC_STATUS old_state, _RC_STATUS new_state, _RC_ERROR_CODE code) {}
  // The owner's host-information query object; null in the manager.
  virtual QueryHostInfo* QueryEmbedInfo() { return nullptr; }
  // Told after the fast code was fetched and after the server changed the
  // host's name and description.
  void OnInfoUpdate() override {}
  virtual void OnUpdateMoudleConfig(const char* module, const char* config) {}

  // ---- Life -------------------------------------------------------------------
  // Replaces the timings; call before Start.
  void SetTimings(const Timings& timings) { m_timings = timings; }
  const Timings& GetTimings() const { return m_timings; }
  // Runs the first and the second reactor; false (logged) when either cannot
  // start.
  bool Start();
  // The current state's Logout (run on the first reactor; the caller waits),
  // then stops the second and the first reactor; answers the first reactor's
  // Stop. Called on one of the manager's reactor threads, that reactor is
  // left running (a thread cannot join itself) and the answer may be false.
  bool Stop();
  // Holds the store weakly; every use checks that it still exists.
  void SetConfigStore(const WeakRefObj<IConfigManagerRaw>& store);

  // ---- Logon and logout (any thread) ------------------------------------------
  // Reset the retry count and post the current state's Logon / Logout to the
  // first reactor; true when the task was set.
  bool Logon();
  bool Logout();

  // ---- Services for the transport and the owner (any thread) --------------------
  // Opens a tunnel of the logged-on connection; *out (when given) is set to
  // null, then to the tunnel with one reference. False when not logged on or
  // when the connection refuses the tunnel (it closed meanwhile); *out then
  // stays null.
  bool Connect(IBaseStream** out, IBaseStream::IInitHook* hook);
  // Sends a log message on the on-line channel when there is one; true.
  bool SendLog(unsigned int id, const std::string& text);

  std::string host_id();
  void set_host_id(const std::string& id) override;
  std::string vpn_server();
  void set_vpn_server(const std::string& server) override;
  // Parses the P2P server list ("udp", "http" and "https" slots; see
  // p2p_server_list.h); a slot the list does not name keeps its text.
  void set_p2p_server_address(const std::string& list) override;
  std::map<std::string, std::string> p2p_server();
  std::string p2p_sid();
  void set_p2p_sid(const std::string& sid) override;
  std::string last_modify_time();

  // [base] user, pass, fastcode, fastcodepwd.
  std::string auth_user();
  std::string auth_password();
  std::string fastcode();
  std::string fastcode_pwd();
  // A value of the default section; empty when the store is gone, the key is
  // null or missing, or the value is longer than 1023 characters.
  std::string common_field_impl(const char* key);
  std::string get_field_impl(const char* section, const char* key);
  // False when an argument is null or the store is gone.
  bool set_field_impl(const char* section, const char* key, const char* value);

  // Blocking web-API call for the host's fast code on the calling thread (see
  // FetchFastCode); on success the texts may be replaced, the last modify
  // time is kept, OnInfoUpdate is told. `event` (may be null) is told 0 or
  // the failure's code.
  bool GetFastCode(std::string& fastcode, std::string& password, bool forced, IOperatedEvent* event);
  // Uploads the status code and the host information (the XML may be empty)
  // on the second reactor; 0.
  int update_remote_info(std::string config_xml);
  // mask: the five status bits asked (always 62); statuscode: 1 plus the bits
  // that are on. 0.
  int GenerateStatuscode(int& mask, int& statuscode);
  // Network watch: the adapter came up (true) or went down.
  void OnLocalNetworkChange(bool online);

  // ---- Reports of the handlers (ILogonOwner) --------------------------------
  void OnLogon(CLogonHandler* handler) override;
  void OnDisconnect(CLogonHandler* handler) override;
  void OnOnline(COnlineHandler* handler) override;
  ITimer* LogonTimer() override { return &m_reactor2; }
  unsigned long LoginTimeoutMs() const override { return m_timings.login_timeout_ms; }
  CRefObj<IConfigManagerRaw> ConfigStore() override { return Store(); }

  // ---- Observation --------------------------------------------------------------
  _RC_STATUS CurrentState() const { return static_cast<_RC_STATUS>(m_stateCode.load()); }
  _RC_ERROR_CODE ErrorCode() const { return m_errorCode.load(); }
  int RetryCount() const { return m_retryCount.load(); }
  // True while a retry is armed.
  bool RetryPending();
  // The local address last detected (network byte order; 0 before).
  uint32_t LocalAddress() const { return m_localAddress.load(); }
  uint32_t PublicAddress() const { return m_publicAddress.load(); }
  uint16_t ResponseWord() const { return m_responseWord.load(); }
  uint32_t OnlineSince() const { return m_onlineSince.load(); }

  // The 40-byte keep-alive message of the on-line channel, one per process.
  static CRefObj<IBuffer> GenTcpKeepAliveMessage();

  // The three reactors, for the remote-control transport (first and second)
  // and for tests.
  CReactor& FirstReactor() { return m_reactor1; }
  CReactor& SecondReactor() { return m_reactor2; }
  CReactor& ThirdReactor() { return m_reactor3; }

 private:
  // What one logon attempt sends; read from the store when it starts.
  struct LogonRequest {
    uint64_t attempt = 0;
    std::string user, pass, server, fastcode, fastcodepwd;
  };

  CRefObj<IConfigManagerRaw> Store();
  // Runs `work` now when on the first reactor's thread (or when it is not
  // running), else posts it there.
  void OnFirstReactor(std::function<void()> work);
  bool IsFirstReactorThread() const;
  bool DoLogon();
  bool DoLogout();

  void DoChangedState(IState* next);
  void DoChangedInnerState(IState* next);
  void SetState(IState* next);
  void ArmRetryIfIdle(IState* next);
  bool LogonProc();
  bool LogoutProc();
  void DoRetry(int ms);
  void RetryProc();
  void KillRetry();
  int LogonTCPServer();
  // The attempt after its fast-code call; `resolved` is the logon server's
  // address with the name looked up (as configured when that failed).
  void ContinueLogon(const LogonRequest& request, bool fetched, const std::string& resolved);
  int ConnectLogonServer(const LogonRequest& request, const std::string& resolved);
  void GetServerAddress(std::string& out);
  // Closes every logon attempt in flight; their disconnects are not
  // classified.
  void SupersedePending();
  void Supersede(const CRefObj<CLogonHandler>& handler);
  void HandleLogon(const CRefObj<CLogonHandler>& handler);
  void HandleDisconnect(const CRefObj<CLogonHandler>& handler);
  void HandleOnline(COnlineHandler* handler);
  bool CheckLocalIP(PROXY_INFO proxy);
  void CloseAll();

  Timings m_timings;

  std::atomic<uint32_t> m_localAddress{0};   // network byte order; all bits set stops re-arming the watch
  std::atomic<uint32_t> m_publicAddress{0};  // network byte order
  std::atomic<uint16_t> m_responseWord{0};
  std::atomic<uint32_t> m_onlineSince{0};  // time()

  // First reactor only (see the file comment).
  STATE_BEGIN m_stateBegin{this};
  STATE_LOGING m_stateLoging{this};
  STATE_LOGED m_stateLoged{this};
  STATE_RECONNECT_IDLE m_stateReconnectIdle{this};
  IState* m_state = &m_stateBegin;
  bool m_wanted = false;                          // logon wanted: a disconnect is retried
  uint64_t m_attempt = 0;                         // the current logon attempt; bumped to cancel one in flight
  std::set<CRefObj<CLogonHandler>> m_pending;     // attempts in flight, not yet logged on
  std::set<CRefObj<CLogonHandler>> m_superseded;  // closed by the manager, disconnect not yet reported

  std::atomic<int32_t> m_stateCode{RC_STATUS_BEGIN};  // copy of m_state's code for other threads
  std::atomic<_RC_ERROR_CODE> m_errorCode{RC_ERROR_NONE};
  std::atomic<int> m_retryCount{0};
  std::atomic<bool> m_closing{false};  // the destructor runs: reports are dropped

  CMutexLock m_handlerLock;  // guards m_loged
  CRefObj<CLogonHandler> m_loged;

  CMutexLock m_onlineLock;  // guards m_online and m_onlineStream
  CRefObj<COnlineHandler> m_online;
  CRefObj<IBaseStream> m_onlineStream;  // the on-line channel (its keep-alive decorator)

  CMutexLock m_logonLock;  // serialises Logon, Logout and the arming of a retry; guards m_retryTask

  CMutexLock m_textLock;  // guards the texts below
  std::string m_hostId;
  std::string m_vpnServer;
  std::string m_lastModifyTime;
  std::string m_p2pUdp;
  std::string m_p2pHttp;
  std::string m_p2pHttps;
  std::string m_p2pSid;

  CMutexLock m_storeLock;  // guards m_store
  WeakRefObj<IConfigManagerRaw> m_store;

  CManagerReactor m_reactor1;
  CManagerReactor m_reactor2;
  CManagerReactor m_reactor3;
  CRefObj<ITask> m_watchTask;  // third reactor only
};
