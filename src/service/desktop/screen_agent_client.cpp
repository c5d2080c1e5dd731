#include "service/desktop/screen_agent_client.h"

#include <cstring>
#include <mutex>

#include "core/base/file_log.h"
#include "core/base/log_rate_limit.h"
#include "protocol/ipc/ipc_records.h"

namespace quorv {

namespace {

// The lines of trying an agent that does not answer, or whose replies are
// over the limit or late: while it is down each desktop stream's sender
// tries every interval, and the agent's side may misbehave at every request,
// so each kind of line is written once a minute, the next one saying how
// many were held back. Never destroyed: a sender may still be trying while
// the process ends.
CLogRateLimit &AgentLog() {
  static CLogRateLimit *limit = new CLogRateLimit;
  return *limit;
}

// Root and the configured uid; admins besides (accept_admin_servers).
std::vector<uid_t> AgentUids(uid_t configured) {
  std::vector<uid_t> uids = {0};
  if (configured != kNoAgentUid) uids.push_back(configured);
  return uids;
}

}  // namespace

CScreenAgentClient::CScreenAgentClient(std::string path, uid_t agent_uid, unsigned int reply_timeout_ms)
    : CIpcClient(kIpcClientSocketDir, AgentUids(agent_uid)), m_agentPath(std::move(path)) {
  accept_admin_servers();
  // The agent's replies come from a process of the account whose display it
  // serves: none is believed past the connection's limit or its time.
  set_max_payload(kIpcAgentMaxPayload);
  set_reply_timeout(reply_timeout_ms);
  set_log_limit(&AgentLog());
}

CScreenAgentClient::~CScreenAgentClient() = default;

bool CScreenAgentClient::ConnectAgent() {
  std::lock_guard<CMutexLock> hold(m_lock);
  if (IsConnected()) return true;
  return connect(m_agentPath.c_str());
}

bool CScreenAgentClient::Exchange(const char *command, const void *payload, uint32_t length) {
  std::lock_guard<CMutexLock> hold(m_lock);
  session_ipc_header header;
  if (!ipc_fill_header(header, kIpcDirectionRequest, command, length)) return false;
  const bool sent = m_reconnecting ? IPacketParser::send_packet(m_socket, header,
                                                                const_cast<char *>(static_cast<const char *>(payload)))
                                   : send_packet(header, const_cast<char *>(static_cast<const char *>(payload)));
  // No reply in time (or a broken one) closes the connection: the next
  // request starts afresh.
  return sent && read_reply();
}

int CScreenAgentClient::EnumScreen() {
  std::lock_guard<CMutexLock> hold(m_lock);
  m_screens = 0;
  if (!Exchange(kIpcEnumScreen, nullptr, 0)) return 0;
  return m_screens;
}

bool CScreenAgentClient::SelectScreen(int index) {
  std::lock_guard<CMutexLock> hold(m_lock);
  m_selected = index;
  const uint8_t byte = static_cast<uint8_t>(index);
  return Exchange(kIpcGetScreenParam, &byte, 1) && Exchange(kIpcSelectScreen, &byte, 1);
}

bool CScreenAgentClient::Update(tagRECT &) { return Exchange(kIpcGetFrame, nullptr, 0); }

bool CScreenAgentClient::SendInput(IBuffer *message) {
  if (!message) return false;
  return Exchange(kIpcInput, message->GetPointer(), static_cast<uint32_t>(message->GetSize()));
}

bool CScreenAgentClient::send_packet(session_ipc_header &header, char *payload) {
  std::lock_guard<CMutexLock> hold(m_lock);
  if (IsConnected() && IPacketParser::send_packet(m_socket, header, payload)) return true;
  // Never connected: the agent is reached first by a screen enumeration.
  if (m_path.empty()) return false;
  close();
  AgentLog().write(m_agentPath, "agent reconnect", LOG_LEVEL_INFO,
                   "[AgentClient] start connected agent with unixsocket %s", m_agentPath.c_str());
  if (!ConnectAgent()) {
    AgentLog().write(m_agentPath, "agent connect failed", LOG_LEVEL_ERROR,
                     "[AgentClient] connect failed with unix socket %s", m_agentPath.c_str());
    return false;
  }
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[AgentClient] start EnumScreen()");
  // The fresh connection has no selection: enumerate and select again, each
  // without a further reconnect, then send the request once more.
  const std::string command = ipc_command(header);
  const bool nested = m_reconnecting;
  m_reconnecting = true;
  EnumScreen();
  SelectScreen(m_selected);
  m_reconnecting = nested;
  session_ipc_header again;
  if (!ipc_fill_header(again, kIpcDirectionRequest, command.c_str(), header.length)) return false;
  return IsConnected() && IPacketParser::send_packet(m_socket, again, payload);
}

bool CScreenAgentClient::process_data(CZKSocket &, session_ipc_header &header, char *payload) {
  const std::string command = ipc_command(header);
  const uint32_t length = header.length;
  if (command == kIpcEnumScreen) {
    flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "[AgentClient] CScreenAgentClient ENUM_SCREEN received");
    if (length == 1) m_screens = static_cast<uint8_t>(payload[0]);
  } else if (command == kIpcGetScreenParam) {
    flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "[AgentClient] CScreenAgentClient GET_SCREEN_PARAM received");
    if (length == sizeof(SCREEN_RECORD)) {
      std::memcpy(&m_record, payload, sizeof(m_record));
      flogger::s_logger.write_log(LOG_LEVEL_INFO, "[AgentClient] CScreenAgentClient GET_SCREEN_PARAM received %d",
                                  static_cast<int>(m_record.index));
    }
  } else if (command == kIpcSelectScreen) {
    flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "[AgentClient] CScreenAgentClient SELECT_SCREEN received");
  } else if (command == kIpcGetFrame) {
    flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "[AgentClient] CScreenAgentClient GET_FRAME received");
    if (length >= 1) m_frame.assign(payload, length);
  }
  return true;
}

std::string CScreenAgentClient::Frame() const {
  std::lock_guard<CMutexLock> hold(m_lock);
  return m_frame;
}

int CScreenAgentClient::Width() const {
  std::lock_guard<CMutexLock> hold(m_lock);
  return m_record.right - m_record.left;
}

int CScreenAgentClient::Height() const {
  std::lock_guard<CMutexLock> hold(m_lock);
  return m_record.bottom - m_record.top;
}

int CScreenAgentClient::BitsPerPixel() const {
  std::lock_guard<CMutexLock> hold(m_lock);
  return static_cast<int>(m_record.bits_pixel);
}

int CScreenAgentClient::ScreenCount() const {
  std::lock_guard<CMutexLock> hold(m_lock);
  return m_screens;
}

int CScreenAgentClient::SelectedScreen() const {
  std::lock_guard<CMutexLock> hold(m_lock);
  return m_selected;
}

}  // namespace quorv
