/*
 * Serves the tray's requests on a local socket. Open binds it, opens its mode to every local user
 * and bounds connections; on_connected then gives each connection its own CRemoteServiceParser,
 * sharing the login client and the listener. process_data dispatches on the command name, and each
 * handler demands a body of exactly its record's size (or none), copies it into a local record,
 * fills in the answer and sends it back under the same command through reply. LOGIN, LOGOUT and
 * SET_SETTING need a local admin; GET_SETTING needs one for all but a few base keys; the status,
 * VPN and control-list queries need none.
 */
#include "service/ipc/remote_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/base/file_log.h"
#include "core/base/log_rate_limit.h"
#include "core/stream/descriptor_budget.h"
#include "platform/local_admin.h"
#include "protocol/ipc/ipc_records.h"

namespace quorv {

namespace {

// A field text from the caller, printable for the log (a command name could
// carry line breaks that forge log lines).
std::string printable(std::string text) {
  // Each byte outside printable ASCII becomes '?': A, a line break and B give "A?B", and each byte
  // of a multibyte character is replaced on its own.
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
  }
  return text;
}

// Writes `text` into a field, cut to what fits before its terminator, and
// zeroes the rest of the field.
template <size_t N>
void set_cut(char (&field)[N], const std::string& text) {
  // At most N-1 bytes are kept, so the field always ends with a zero: with N = 4, "hello" becomes
  // "hel" and a terminator.
  size_t n = text.size() < N - 1 ? text.size() : N - 1;
  std::memcpy(field, text.data(), n);
  // Zeroing the rest also clears whatever the incoming record held there.
  std::memset(field + n, 0, N - n);
}

// An empty section is treated as the base section.
bool is_base(const std::string& section) { return section.empty() || section == "base"; }

}  // namespace

bool tray_key_readable(const std::string& key) {
  // Exact, case-sensitive names; these are the only keys a non-admin may read.
  static const char* const keys[] = {"hostname", "fastcode",    "user",     "lastuser", "locked",
                                     "openlock", "onlyservice", "password", "lockpsw"};
  for (const char* k : keys) {
    if (key == k) return true;
  }
  return false;
}

CDorvanelRemoteService::CDorvanelRemoteService(std::shared_ptr<ITrayLoginClient> client,
                                               std::shared_ptr<ITrayServiceListener> listener)
    : m_client(std::move(client)), m_listener(std::move(listener)) {
  set_idle_timeout_ms(kTrayIdleTimeoutMs);
}

CDorvanelRemoteService::~CDorvanelRemoteService() = default;

bool CDorvanelRemoteService::Open(const char* path) {
  if (!create(path, kIpcTrayMaxPayload)) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[Service] cannot bind the tray socket %s", path);
    return false;
  }
  ::chmod(path, 0666);
  // Within the tray's share of the process's descriptors.
  const int cap = std::min(kIpcDefaultMaxConnections, listener_connection_cap(ListenerShare::kTray));
  // The others bound is half the cap or kTrayOthersMaxConnections, whichever is smaller: a cap of
  // 64 allows at most 32.
  set_max_connections(cap);
  set_others_bounds(std::min(kTrayOthersMaxConnections, cap / 2), kTrayPerUidMaxConnections);
  return true;
}

std::unique_ptr<IPacketParser> CDorvanelRemoteService::on_connected() {
  // Each connection gets its own parser, and the client and listener are shared among them.
  return std::make_unique<CRemoteServiceParser>(m_client, m_listener);
}

CDorvanelRemoteService::CRemoteServiceParser::CRemoteServiceParser(std::shared_ptr<ITrayLoginClient> client,
                                                                   std::shared_ptr<ITrayServiceListener> listener)
    : m_client(std::move(client)), m_listener(std::move(listener)) {}

CDorvanelRemoteService::CRemoteServiceParser::~CRemoteServiceParser() = default;

// Asked afresh on each command, from the peer's credentials.
bool CDorvanelRemoteService::CRemoteServiceParser::caller_is_admin() const { return platform::is_local_admin(peer()); }

void CDorvanelRemoteService::CRemoteServiceParser::log_refusal(const char* command, const std::string& detail) const {
  // A caller may repeat refused commands as fast as it likes: one line per
  // user and command within the limit's interval, the rest counted.
  const long uid = peer().valid ? static_cast<long>(peer().uid) : -1L;
  CLogRateLimit::network().write("uid " + std::to_string(uid), command, LOG_LEVEL_WARNING,
                                 "CRemoteServiceParser %s%s refused to uid %ld: not an admin", command, detail.c_str(),
                                 uid);
}

bool CDorvanelRemoteService::CRemoteServiceParser::reply(CZKSocket& socket, const session_ipc_header& request,
                                                         void* record, uint32_t length) {
  session_ipc_header head;
  // The answer keeps the request's command name, with direction 1 and the given length; LOGOUT
  // replies with no record and length 0.
  ipc_fill_header(head, 1, ipc_command(request).c_str(), length);
  return send_packet(socket, head, static_cast<char*>(record));
}

bool CDorvanelRemoteService::CRemoteServiceParser::process_data(CZKSocket& socket, session_ipc_header& header,
                                                                char* data) {
  const std::string command = ipc_command(header);
  // The command and its length only: LOGIN and SET_SETTING carry passwords.
  flogger::s_logger.write_log(LOG_LEVEL_DEBUG,
                              "CRemoteServiceParser request received, head(magic:%d,type:%d,command:%s),length:%u",
                              header.magic, header.direction, printable(command).c_str(), header.length);
  if (command == "LOGIN") return on_login(socket, header, data);
  if (command == "LOGOUT") return on_logout(socket, header);
  if (command == "GET_STATUS") return on_get_status(socket, header);
  if (command == "GET_SETTING") return on_get_setting(socket, header, data);
  if (command == "SET_SETTING") return on_set_setting(socket, header, data);
  if (command == "GET_VPN") return on_get_vpn(socket, header, data);
  if (command == "GET_VPN_MEMBERS") return on_get_vpn_members(socket, header, data);
  if (command == "GET_CONTROL_LISTS") return on_get_control_lists(socket, header, data);
  // Unknown commands get no answer, and the handler returns false.
  return false;
}

bool CDorvanelRemoteService::CRemoteServiceParser::on_login(CZKSocket& socket, const session_ipc_header& header,
                                                            const char* data) {
  // A body of any other size is rejected before any of it is read.
  if (header.length != sizeof(IPC_LOGIN_RECORD)) return false;
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "CRemoteServiceParser LOGIN received");
  IPC_LOGIN_RECORD record;
  std::memcpy(&record, data, sizeof record);
  bool result = false;
  if (!caller_is_admin()) {
    log_refusal("LOGIN");
    // A refused login still gets its record back, with result 0 and the client's current login
    // error.
    record.result = 0;
    record.error = m_client->GetLoginError();
    return reply(socket, header, &record, sizeof record);
  }
  switch (record.type) {
    case 1: {
      flogger::s_logger.write_log(LOG_LEVEL_INFO, "CRemoteService parser login with account");
      const std::string account = ipc_field_text(record.account);
      const std::string password = ipc_field_text(record.password);
      result = m_client->LoginWithAccount(account.c_str(), password.c_str());
      break;
    }
    // The license and mac types both log in without the record's account or password.
    case 3:
      flogger::s_logger.write_log(LOG_LEVEL_INFO, "CRemoteService parser login with license");
      result = m_client->Login();
      break;
    case 5:
      flogger::s_logger.write_log(LOG_LEVEL_INFO, "CRemoteService parser login with mac");
      result = m_client->Login();
      break;
    default:
      // An unknown type is answered like a failure: result 0 with the client's error.
      flogger::s_logger.write_log(LOG_LEVEL_ERROR, "CRemoteServiceParser LOGIN type invalid");
      break;
  }
  record.result = result ? 1 : 0;
  record.error = m_client->GetLoginError();
  return reply(socket, header, &record, sizeof record);
}

bool CDorvanelRemoteService::CRemoteServiceParser::on_logout(CZKSocket& socket, const session_ipc_header& header) {
  if (header.length != 0) return false;
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "CRemoteServiceParser LOGOUT received");
  if (!caller_is_admin()) {
    // LOGOUT has no failure answer: the connection ends unanswered.
    log_refusal("LOGOUT");
    socket.Close();
    return false;
  }
  // The VPN view is cleared before the client logs out.
  m_listener->ClearVPNInfo();
  m_client->Logout();
  return reply(socket, header, nullptr, 0);
}

bool CDorvanelRemoteService::CRemoteServiceParser::on_get_status(CZKSocket& socket, const session_ipc_header& header) {
  if (header.length != 0) return false;
  flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "CRemoteServiceParser GET_STATUS received");
  // No admin check: any connected user may read the state.
  IPC_STATUS_RECORD record{};
  record.state = m_listener->getClientState();
  record.error = m_listener->getClientStateError();
  return reply(socket, header, &record, sizeof record);
}

bool CDorvanelRemoteService::CRemoteServiceParser::on_get_setting(CZKSocket& socket, const session_ipc_header& header,
                                                                  const char* data) {
  if (header.length != sizeof(IPC_SETTING_RECORD)) return false;
  flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "CRemoteServiceParser GET_SETTING received");
  IPC_SETTING_RECORD record;
  std::memcpy(&record, data, sizeof record);
  const std::string section = ipc_field_text(record.section);
  const std::string key = ipc_field_text(record.key);
  const bool admin = caller_is_admin();
  // A non-admin may read only the listed keys of the base section: [base] hostname passes, while
  // [other] hostname and any unlisted key of [base] are refused.
  if (!admin && !(is_base(section) && tray_key_readable(key))) {
    log_refusal("GET_SETTING", " of [" + printable(section) + "] " + printable(key));
    // The refused answer carries an empty value, not the request's.
    set_cut(record.value, std::string());
    record.result = 0;
    return reply(socket, header, &record, sizeof record);
  }
  std::string value = m_listener->GetConfig(section, key);
  // Others only learn whether an access or lock password is set (the tray
  // asks no more: it shows the lock as on or off and asks for an access
  // password when none is set).
  if (!admin && (key == "password" || key == "lockpsw") && !value.empty()) value = kTrayPasswordMask;
  // Longer values are cut to the field and still marked result 1.
  set_cut(record.value, value);
  record.result = 1;
  return reply(socket, header, &record, sizeof record);
}

bool CDorvanelRemoteService::CRemoteServiceParser::on_set_setting(CZKSocket& socket, const session_ipc_header& header,
                                                                  const char* data) {
  if (header.length != sizeof(IPC_SETTING_RECORD)) return false;
  flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "CRemoteServiceParser SET_SETTING received");
  IPC_SETTING_RECORD record;
  std::memcpy(&record, data, sizeof record);
  const std::string section = ipc_field_text(record.section);
  const std::string key = ipc_field_text(record.key);
  if (!caller_is_admin()) {
    log_refusal("SET_SETTING", " of [" + printable(section) + "] " + printable(key));
    set_cut(record.value, std::string());
    record.result = 0;
    return reply(socket, header, &record, sizeof record);
  }
  // Result 1 only when the listener reports the value stored.
  record.result = m_listener->SetConfig(section, key, ipc_field_text(record.value)) ? 1 : 0;
  return reply(socket, header, &record, sizeof record);
}

bool CDorvanelRemoteService::CRemoteServiceParser::on_get_vpn(CZKSocket& socket, const session_ipc_header& header,
                                                              const char* data) {
  if (header.length != sizeof(VPN_INFO)) return false;
  flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "CRemoteServiceParser GET_VPN received");
  // The record is built on the heap and starts as a copy of the request before the listener's
  // answer overwrites its fields.
  auto record = std::make_unique<VPN_INFO>();
  std::memcpy(record.get(), data, sizeof(VPN_INFO));
  std::string address, groups;
  uint32_t word0 = 0, word1 = 0;
  m_listener->GetVPNInfo(address, word0, word1, groups);
  // The two words of the VPN info travel in the record's reserved slots.
  record->reserved[0] = word0;
  record->reserved[1] = word1;
  set_cut(record->address, address);
  set_cut(record->groups, groups);
  return reply(socket, header, record.get(), sizeof(VPN_INFO));
}

bool CDorvanelRemoteService::CRemoteServiceParser::on_get_vpn_members(CZKSocket& socket,
                                                                      const session_ipc_header& header,
                                                                      const char* data) {
  if (header.length != sizeof(VPN_GROUP_MEMBERS)) return false;
  flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "CRemoteServiceParser GET_VPN_MEMBERS received");
  auto record = std::make_unique<VPN_GROUP_MEMBERS>();
  std::memcpy(record.get(), data, sizeof(VPN_GROUP_MEMBERS));
  // The group asked for is read from the request record itself.
  set_cut(record->members, m_listener->GetVPNMembers(record->group_id));
  return reply(socket, header, record.get(), sizeof(VPN_GROUP_MEMBERS));
}

bool CDorvanelRemoteService::CRemoteServiceParser::on_get_control_lists(CZKSocket& socket,
                                                                        const session_ipc_header& header,
                                                                        const char* data) {
  // The tray's client sends the command without a record; both forms get the
  // whole record back.
  if (header.length != 0 && header.length != sizeof(IPC_CONTROL_LIST_RECORD)) return false;
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "CRemoteServiceParser GET_CONTROL_LISTS received");
  // Without a request record the answer starts all zero; with one, it starts as its copy.
  IPC_CONTROL_LIST_RECORD record{};
  if (header.length != 0) std::memcpy(&record, data, sizeof record);
  std::string names, times;
  // Entries come in the map's key order. With an 8-byte names field, "ab|" followed by "cdef|"
  // makes 8 and is skipped so that a zero still fits; a later, shorter entry may still be taken.
  for (const auto& entry : m_listener->getControlList()) {
    const std::string name = entry.first + "|";
    // Only the low 32 bits of each time are kept, read as signed: 4294967301 gives 5, and
    // 4294967295 gives -1.
    const std::string time = std::to_string(static_cast<int32_t>(static_cast<uint32_t>(entry.second))) + "|";
    // An entry is left out whole when either text would lose its terminator,
    // so the two lists stay in step.
    if (names.size() + name.size() >= sizeof record.names || times.size() + time.size() >= sizeof record.times)
      continue;
    names += name;
    times += time;
  }
  record.result = 1;
  // size reports the whole record, whatever the lists hold.
  record.size = static_cast<uint16_t>(sizeof record);
  std::memcpy(record.names, names.data(), names.size());
  std::memcpy(record.times, times.data(), times.size());
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "CRemoteServiceParser CONTROL_LISTS names:%s", printable(names).c_str());
  // The times list holds only digits, '-' and '|', so it is logged unfiltered; names may hold any
  // byte and go through printable.
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "CRemoteServiceParser CONTROL_LISTS times:%s", times.c_str());
  return reply(socket, header, &record, sizeof record);
}

}  // namespace quorv
