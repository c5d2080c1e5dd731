// QServiceClient: the tray application's road to the service (context name
// "service"). The screens call its slots on the GUI thread, each one
// request/reply exchange on the shared connection; its worker thread polls
// the service's state about once a second and announces each change with
// changeStatus. An account login may hold the service's side of its
// connection for as long as the login keeps failing, so it travels on a
// connection of its own, from a short-lived login thread, and is given up
// after the reply time-out. Once it is over the login thread reads the
// state as a poll does and, unless another login was asked for meanwhile,
// emits loginDone with it: the screens tell the login's outcome from the
// states that come before it (the logout's own off-line state among them).
// Threading: slots on the GUI thread; ThreadLoop on the worker; the login
// exchange and the poll after it on the login thread. m_client serialises
// its exchanges itself (its lock is held across request and reply);
// m_statusLock makes polls and a logout one after the other; m_loginLock
// guards the pending request and the login thread's state, and is taken
// inside m_statusLock, never around it.
#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "core/base/base_thread.h"
#include "protocol/ipc/service_ipc_client.h"

class QServiceClient : public QObject, public CBaseThread {
  Q_OBJECT

 public:
  static constexpr unsigned kDefaultReplyTimeoutMs = 5000;
  static constexpr unsigned kPassMs = 100;     // one worker pass
  static constexpr int kPassesPerPoll = 10;    // a GET_STATUS every tenth pass
  static constexpr int kStateUnreachable = 3;  // announced while the service cannot be reached

  // `own_socket_dir`: where the client sockets are bound ("/tmp").
  explicit QServiceClient(QObject* parent = nullptr, unsigned reply_timeout_ms = kDefaultReplyTimeoutMs,
                          const char* own_socket_dir = quorv::kIpcClientSocketDir);
  ~QServiceClient() override;

  // Connects the shared connection; false when the service cannot be reached.
  bool Connect(const char* path);
  bool getServiceStatus(int& nLoginErrorCode, int& status);
  bool ThreadLoop() override;

  // The own socket path of the shared connection (for the tests).
  std::string own_path() const { return m_client.own_path(); }

 signals:
  void changeStatus(int status);
  // The last login asked for is over (answered, refused before it was sent,
  // or given up at the reply time-out); `status` is the state read after
  // that, as a poll reads it (3: the service could not be reached). Every
  // changeStatus emitted before it came from a state read before the end
  // of the login; it follows the changeStatus of its own read, if any.
  void loginDone(int status);

 public slots:
  bool login(int type = 3, const QString& dorvanel_code = QString(), const QString& account = QString(),
             const QString& password = QString());
  bool logout();
  int getLoginErrorCode();
  QString getConfig(const QString& section, const QString& key);
  bool setConfig(const QString& section, const QString& key, const QString& value);
  void getVpnInfo();
  QString getLocalIp();
  QString getGroups();
  QString getGroupMembers(const QString& group_id);
  void stop();
  // The lock password: stored hashed in [base] lockpsw (the empty text as
  // it is); checked against the stored value, a plain one from an older
  // version being stored again hashed once it matched.
  bool setLockPassword(const QString& text);
  bool checkLockPassword(const QString& text);

 private:
  struct LoginRequest {
    int type = 1;
    std::string code, account, password;
    unsigned serial = 0;  // the number of login() calls up to this request
  };
  // Starts the pending login on the login thread when none is in flight.
  // Worker thread only.
  void StartPendingLogin();
  void RunLogin(LoginRequest request);
  // The LOGIN exchange on a connection of its own, unless the request
  // cannot be sent. Login thread.
  void SendLogin(const LoginRequest& request);
  // Joins the login thread; called once the worker has ended.
  void JoinLogin();
  // Reads the state and announces it when it changed; answers the state
  // read (kStateUnreachable when the exchange failed). m_statusLock held.
  int PollLocked();
  void Poll();

  CServiceIpcClient m_client;
  std::string m_path;
  unsigned m_replyTimeoutMs;
  std::string m_ownSocketDir;
  // Held by a whole poll (its exchanges, the comparison, the announcement)
  // and by logout(): a state read before a logout is never announced after
  // it. changeStatus is emitted with it held: a slot connected directly
  // must not call logout().
  std::mutex m_statusLock;
  std::atomic<int> m_lastStatus{-1};
  std::atomic<bool> m_stopRequested{false};
  int m_countdown = kPassesPerPoll;  // worker only

  std::mutex m_loginLock;  // guards everything below
  LoginRequest m_login;
  unsigned m_loginSerial = 0;  // login() calls so far
  bool m_loginPending = false;
  std::thread m_loginThread;
  bool m_loginBusy = false;
  int m_loginAbortFd = -1;  // a duplicate of the login socket, shut down by stop()

  std::mutex m_vpnLock;  // guards m_vpnInfo (written by getVpnInfo, read by the getters)
  VPN_INFO m_vpnInfo{};
};
