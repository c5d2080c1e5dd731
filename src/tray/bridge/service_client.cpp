// The service bridge: exchanges, the polling worker and the login thread.
#include "tray/bridge/service_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/base/file_log.h"
#include "tray/bridge/lock_password.h"

namespace {

// The login's own connection; exposes its socket so that stop() can cut a
// held exchange short.
class CLoginIpcClient : public CServiceIpcClient {
 public:
  using CServiceIpcClient::CServiceIpcClient;
  int handle() const { return m_socket.GetHandle(); }
};

std::string Utf8(const QString& text) { return text.toUtf8().toStdString(); }

const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// Room for a setting's value text and its NUL.
constexpr size_t kValueRoom = sizeof(IPC_SETTING_RECORD::value);

}  // namespace

QServiceClient::QServiceClient(QObject* parent, unsigned reply_timeout_ms, const char* own_socket_dir)
    : QObject(parent),
      m_client(own_socket_dir),
      m_replyTimeoutMs(reply_timeout_ms),
      m_ownSocketDir(own_socket_dir != nullptr ? own_socket_dir : quorv::kIpcClientSocketDir) {
  m_client.set_reply_timeout(reply_timeout_ms);
}

QServiceClient::~QServiceClient() {
  stop();
  m_client.close();
}

bool QServiceClient::Connect(const char* path) {
  if (path == nullptr) return false;
  m_path = path;
  return m_client.connect(path);
}

bool QServiceClient::getServiceStatus(int& nLoginErrorCode, int& status) {
  return m_client.GetServiceStatus(nLoginErrorCode, status);
}

bool QServiceClient::login(int type, const QString& dorvanel_code, const QString& account, const QString& password) {
  std::printf("QServiceClient::login \r");
  std::fflush(stdout);
  std::lock_guard<std::mutex> hold(m_loginLock);
  m_login.type = type;
  m_login.code = Utf8(dorvanel_code);
  m_login.account = Utf8(account);
  m_login.password = Utf8(password);
  m_login.serial = ++m_loginSerial;
  m_loginPending = true;
  return true;
}

bool QServiceClient::logout() {
  // The state is forgotten only with the logout answered, and no poll runs
  // in between: a poll whose GET_STATUS went out before the LOGOUT would
  // otherwise announce the old state as a change (an on-line host read as
  // the outcome of the login that follows).
  std::lock_guard<std::mutex> hold(m_statusLock);
  const bool done = m_client.Logout();
  m_lastStatus = -1;
  return done;
}

int QServiceClient::getLoginErrorCode() {
  int error = 0, state = 0;
  return m_client.GetServiceStatus(error, state) ? error : 0;
}

QString QServiceClient::getConfig(const QString& section, const QString& key) {
  char value[kValueRoom] = {};
  if (!m_client.GetConfig(Utf8(section).c_str(), Utf8(key).c_str(), value)) return QString();
  return QString::fromUtf8(value);
}

bool QServiceClient::setConfig(const QString& section, const QString& key, const QString& value) {
  return m_client.SetConfig(Utf8(section).c_str(), Utf8(key).c_str(), Utf8(value).c_str());
}

void QServiceClient::getVpnInfo() {
  VPN_INFO info;
  {
    std::lock_guard<std::mutex> hold(m_vpnLock);
    info = m_vpnInfo;
  }
  if (!m_client.GetVpnInfo(info)) return;
  std::lock_guard<std::mutex> hold(m_vpnLock);
  m_vpnInfo = info;
}

QString QServiceClient::getLocalIp() {
  std::string ip;
  {
    std::lock_guard<std::mutex> hold(m_vpnLock);
    ip = ipc_field_text(m_vpnInfo.address);
  }
  std::printf("local_ip:%s\n", ip.c_str());
  std::fflush(stdout);
  return QString::fromUtf8(ip.c_str());
}

QString QServiceClient::getGroups() {
  std::string groups;
  {
    std::lock_guard<std::mutex> hold(m_vpnLock);
    groups = ipc_field_text(m_vpnInfo.groups);
  }
  std::printf("vpn_groups json str:%s\n", groups.c_str());
  std::fflush(stdout);
  return QString::fromUtf8(groups.c_str());
}

QString QServiceClient::getGroupMembers(const QString& group_id) {
  // Group ids are unsigned 32-bit; anything else asks for group 0.
  bool ok = false;
  const qulonglong id = group_id.toULongLong(&ok, 10);
  VPN_GROUP_MEMBERS members{};
  members.group_id = ok && id <= std::numeric_limits<uint32_t>::max() ? static_cast<uint32_t>(id) : 0;
  if (!m_client.GetVpnGroupMembers(members)) return QString();
  const std::string text = ipc_field_text(members.members);
  std::printf("getGroupMembers json str:%s\n", text.c_str());
  std::fflush(stdout);
  return QString::fromUtf8(text.c_str());
}

void QServiceClient::stop() {
  m_stopRequested = true;
  {
    std::lock_guard<std::mutex> hold(m_loginLock);
    if (m_loginAbortFd >= 0) ::shutdown(m_loginAbortFd, SHUT_RDWR);
  }
  CBaseThread::Stop();
  JoinLogin();
}

void QServiceClient::JoinLogin() {
  std::thread login;
  {
    std::lock_guard<std::mutex> hold(m_loginLock);
    login = std::move(m_loginThread);
  }
  if (login.joinable()) login.join();
}

bool QServiceClient::ThreadLoop() {
  if (m_stopRequested) return false;
  m_countdown = kPassesPerPoll;
  while (!m_stopRequested && !IsStopRequested()) {
    StartPendingLogin();
    if (m_countdown > 1) {
      --m_countdown;
    } else {
      Poll();
      m_countdown = kPassesPerPoll;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPassMs));
  }
  return false;
}

void QServiceClient::Poll() {
  std::lock_guard<std::mutex> hold(m_statusLock);
  PollLocked();
}

int QServiceClient::PollLocked() {
  int error = 0, state = 0;
  if (m_client.GetServiceStatus(error, state)) {
    if (state == m_lastStatus) return state;
    // The service empties "hostname" as an account login starts and fills it
    // when the host is on line: on line without it is not settled yet.
    if (state == 1) {
      char hostname[kValueRoom] = {};
      if (!m_client.GetConfig("base", "hostname", hostname) || hostname[0] == '\0') return state;
    }
    m_lastStatus = state;
    emit changeStatus(state);
    return state;
  }
  if (m_lastStatus != kStateUnreachable) {
    m_lastStatus = kStateUnreachable;
    emit changeStatus(kStateUnreachable);
  }
  std::printf("GetServiceStatus failed\n");
  std::fflush(stdout);
  // The next exchange reconnects (the client remembers the path).
  if (!m_client.IsConnected() && !m_path.empty()) m_client.connect(m_path.c_str());
  return kStateUnreachable;
}

void QServiceClient::StartPendingLogin() {
  std::thread finished;
  {
    std::lock_guard<std::mutex> hold(m_loginLock);
    if (!m_loginPending || m_loginBusy) return;
    m_loginPending = false;
    m_loginBusy = true;
    finished = std::move(m_loginThread);
    m_loginThread = std::thread(&QServiceClient::RunLogin, this, m_login);
  }
  if (finished.joinable()) finished.join();
}

void QServiceClient::RunLogin(LoginRequest request) {
  SendLogin(request);
  // The answer is not looked at: the outcome is the state the service shows
  // now that the login is over, read as a poll reads it (a change it finds
  // is announced once, before loginDone). loginDone carries it also when it
  // equals the state last announced, as the off line of the logout before an
  // account login does, which no poll would announce again.
  if (!m_stopRequested) {
    std::lock_guard<std::mutex> status(m_statusLock);
    const int state = PollLocked();
    bool latest = false;
    {
      std::lock_guard<std::mutex> hold(m_loginLock);
      latest = request.serial == m_loginSerial;
    }
    // A login asked for meanwhile follows this one: its own end is the
    // outcome the screens wait for.
    if (latest) emit loginDone(state);
  }
  std::lock_guard<std::mutex> hold(m_loginLock);
  m_loginBusy = false;
}

void QServiceClient::SendLogin(const LoginRequest& request) {
  // The account only: the password never reaches an output.
  flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "login:\"%s\"", request.account.c_str());
  // What the record cannot carry is refused by the client without sending:
  // refuse it here, before a connection is made for it.
  IPC_LOGIN_RECORD record{};
  const bool stored = request.type == quorv::kIpcLoginStored;  // sent with empty texts
  if ((request.type == quorv::kIpcLoginAccount && (request.account.empty() || request.password.empty())) ||
      (!stored && (!ipc_set_field_text(record.account, request.account.c_str()) ||
                   !ipc_set_field_text(record.password, request.password.c_str()) ||
                   !ipc_set_field_text(record.text, request.code.c_str())))) {
    return;
  }
  CLoginIpcClient client(m_ownSocketDir.c_str());
  client.set_reply_timeout(m_replyTimeoutMs);
  if (!m_stopRequested && client.connect(m_path.c_str())) {
    bool go = false;
    {
      std::lock_guard<std::mutex> hold(m_loginLock);
      if (!m_stopRequested) {
        m_loginAbortFd = ::dup(client.handle());
        go = true;
      }
    }
    if (go) {
      client.Login(request.type, OrNull(request.code), OrNull(request.account), OrNull(request.password));
    }
  }
  client.close();
  std::lock_guard<std::mutex> hold(m_loginLock);
  if (m_loginAbortFd >= 0) ::close(m_loginAbortFd);
  m_loginAbortFd = -1;
}

bool QServiceClient::setLockPassword(const QString& text) {
  const std::string plain = Utf8(text);
  const std::string stored = lock_password::Hash(plain);
  if (!plain.empty() && stored.empty()) return false;
  return m_client.SetConfig("base", "lockpsw", stored.c_str());
}

bool QServiceClient::checkLockPassword(const QString& text) {
  char stored[kValueRoom] = {};
  if (!m_client.GetConfig("base", "lockpsw", stored)) return false;
  bool legacy = false;
  if (!lock_password::Verify(stored, Utf8(text), &legacy)) return false;
  // A refused rewrite (a user outside the admin group) leaves the plain
  // value, which still unlocks.
  if (legacy) setLockPassword(text);
  return true;
}
