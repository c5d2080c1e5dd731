// CRemoteClient: the one object through which the service drives its logon
// and its remote-control presence. It embeds the connection manager (as
// CRemoteClient::CNTMAN) and the remote-control endpoint built on it, holds
// the configuration store of the service's file, and reports to one event
// listener. On every entry into the on-line state it registers the endpoint
// again and uploads the logon type and the host information; in the off-line
// and re-login states it withdraws the registration.
//
// Threading: Start, Stop, the login variants, Logout and the setters are
// called from the main thread, the tray IPC threads and the setup page's
// reactor; they post work to the connection manager, except LoginWithAccount,
// which blocks its caller while the account exchange is retried (Stop and
// the destructor end that wait). State reports arrive on the connection
// manager's threads; RegisterClient and HookHttpRequest on the transport's,
// and call the listener there. The listener slot has its own lock, never
// held while the listener runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/reference.h"
#include "core/base/reference_ex.h"
#include "remote/client/remote_client.h"
#include "remote/endpoint/remt_ctrl_client.h"
#include "service/remote_client/account_resolver.h"
#include "session/config/config_manager_raw.h"
#include "session/logon/connect_manager.h"

// Creates a remote client on the configuration file at `configuration_path`
// and stores it in *out with one reference for the caller. False (nothing
// created) when `out` or the path is null or the path is empty; *out must be
// null.
bool CreateRemoteClient(IRemoteClient** out, const char* configuration_path);

class CRemoteClient : public IRemoteClient, public IPluginManagerRaw, public ReferenceEx {
 public:
  // The waits of the facade; the defaults are the service's, tests shorten
  // them. Set before the first login.
  struct Timings {
    unsigned long account_retry_ms = 60000;  // between failed account exchanges
    unsigned long upload_delay_ms = 10;      // from on-line to the logon-type upload
  };

  // The connection manager as the facade embeds it: its state reports go to
  // the facade.
  class CNTMAN : public CConnectManager {
   public:
    explicit CNTMAN(CRemoteClient* owner) : m_owner(owner) {}
    void OnStateChanged(_RC_STATUS old_state, _RC_STATUS new_state, _RC_ERROR_CODE code) override;
    QueryHostInfo* QueryEmbedInfo() override;
    void OnInfoUpdate() override {}
    void OnUpdateMoudleConfig(const char* /*module*/, const char* /*config*/) override {}

   private:
    CRemoteClient* m_owner;  // embeds this manager
  };

  explicit CRemoteClient(const std::string& configuration_path);
  ~CRemoteClient() override;
  CRemoteClient(const CRemoteClient&) = delete;
  CRemoteClient& operator=(const CRemoteClient&) = delete;

  long AddRef() override { return ReferenceEx::AddRef(); }
  long Release() override { return ReferenceEx::Release(); }
  CRefObj<IReferenceCounter> RefCounter() override { return ReferenceEx::RefCounter(); }

  // ---- IRemoteClient ---------------------------------------------------------
  // [base] loginserver and loginport from "server:port" (split at the first
  // ':'); false without a store or a ':'.
  bool set_udp_server_addr(const char* address) override;
  // [base] httpsserver; false without a store.
  bool set_tcp_server_addr(const char* address) override;
  // Starts the connection manager, hands the store and the plugin manager to
  // the endpoint and opens its listeners and registration. True when started
  // (also when it already was); false when the manager's threads do not run.
  bool Start() override;
  // Undoes Start (Start may follow again); true.
  bool Stop() override;
  // False for a missing or empty account name or a missing password.
  // Otherwise exchanges the account for logon credentials (IAccountResolver), clears
  // [base] hostname and hostdesc, stores the server named by the exchange and
  // logs on with the credentials. A refusal answers false at once; an
  // exchange that did not take place is tried again every account_retry_ms
  // until it does or Stop ends the wait (false).
  bool LoginWithAccount(const char* account, const char* password) override;
  bool LoginWithAccessCode() override;
  // Stores [base] mac, clears user and pass and logs on with the fast code.
  bool LoginWithMac(const char* mac) override;
  // With the stored user and pass when both are set, else with the fast code.
  bool Login() override;
  // The error number of the last failed account exchange; 0 when none failed.
  int GetLoginError() override { return m_loginError.load(); }
  bool Logout() override;
  CRefObj<IEventListener> SetEventListener(IEventListener* listener) override;
  // The endpoint's P2P access text of `kind`: on true `buffer` is zero-filled
  // over `length` bytes, holds the text (no terminator) and `length` its
  // length; false (both unchanged) when `length` is below the text's length.
  bool GetP2PAddress(unsigned int kind, char* buffer, int& length) override;

  // ---- IPluginManagerRaw --------------------------------------------------------
  // To the listener's OnAcceptStream when one is set; 0 always, `out` untouched.
  long RegisterClient(IPluginStreamRaw* stream, _PLUGIN_NETWORK_TYPE type, const char* session, const char* plugin,
                      unsigned long* out) override;
  // The listener's answer; false without a listener.
  bool HookHttpRequest(const CRequestHandler& request, IBaseStream& stream, IBuffer* data) override;

  // ---- Not in the interfaces ------------------------------------------------------
  bool LoginWithLicense(const std::string& user, const std::string& pass);
  // Posts the logon-type status upload to the manager's second reactor.
  void UploadClientLogonType();

  void SetTimings(const Timings& timings) { m_timings = timings; }
  // Replaces the account exchange (the direct one unless set); call before
  // LoginWithAccount.
  void SetAccountResolver(std::shared_ptr<IAccountResolver> resolver);

  bool started() const { return m_started.load(); }
  CNTMAN& Manager() { return m_manager; }
  CRemtCtrlClient& Endpoint() { return m_endpoint; }
  CRefObj<IConfigManagerRaw> Store() const { return m_store; }
  const std::string& ConfigurationPath() const { return m_path; }

 private:
  class CPluginManagerLink;

  CRefObj<IEventListener> Listener();
  // The state algorithm behind CNTMAN::OnStateChanged.
  void HandleStateChanged(_RC_STATUS new_state, _RC_ERROR_CODE code);
  void UploadHostInfo();
  // Waits account_retry_ms or until Stop; false when Stop (or the
  // destructor) came first or had come since `generation` was read.
  bool WaitBeforeRetry(uint64_t generation);
  // Ends every account-login wait.
  void EndWaits();

  Timings m_timings;
  const std::string m_path;
  CRefObj<IConfigManagerRaw> m_store;  // null for an empty path

  // Declared before the endpoint, which is built on it and goes first.
  CNTMAN m_manager;
  CRemtCtrlClient m_endpoint;

  std::mutex m_lifeLock;  // serialises Start and Stop
  std::atomic<bool> m_started{false};
  std::atomic<bool> m_closing{false};  // the destructor runs: state reports are dropped

  std::mutex m_listenerLock;  // guards m_listener
  CRefObj<IEventListener> m_listener;

  std::mutex m_pairLock;  // guards m_lastState and m_lastError
  uint32_t m_lastState = 0;
  uint32_t m_lastError = 0;

  std::atomic<int> m_loginError{0};

  std::mutex m_waitLock;  // guards m_resolver, m_stopGeneration and m_waiters
  std::condition_variable m_waitChanged;
  std::shared_ptr<IAccountResolver> m_resolver;
  uint64_t m_stopGeneration = 0;  // bumped by Stop and the destructor
  int m_waiters = 0;              // account logins inside the facade
};
