#include "remote/endpoint/remt_ctrl_client.h"

#include <algorithm>
#include <cstdlib>

#include "core/base/file_log.h"
#include "core/stream/stream_decorator.h"
#include "remote/accept/accept_deadline.h"
#include "remote/endpoint/controller_sessions.h"
#include "remote/filter/fuzzy_ip_list.h"
#include "remote/multichannel/multi_channel_stream.h"
#include "remote/p2p/p2p_acceptor_tcp.h"
#include "remote/plugin/connection_plugin_streams.h"
#include "session/logon/connect_manager.h"

namespace {

// One value of section [Security]: read into a 1024-byte buffer, so a value
// of 1024 characters or more reads as empty; a missing key reads as empty.
std::string SecurityValue(IConfigManagerRaw *store, const char *key) {
  // The store copies the value without a terminator and leaves the length
  // alone: the zeroed buffer ends it.
  char buffer[1024] = {};
  int length = sizeof(buffer) - 1;
  if (!store->get_value("Security", key, buffer, &length))
    return "";
  return std::string(buffer);
}

// Closed session names a new multi-channel stream is refused for.
constexpr size_t kClosedSessionsKept = 16;

} // namespace

CRemtCtrlClient::CRemtCtrlClient(CConnectManager *manager)
    : m_manager(manager), m_sessions(std::make_shared<CControllerSessions>()),
      m_acceptTimer(manager ? &manager->FirstReactor() : nullptr),
      m_reactor(manager ? &manager->FirstReactor() : nullptr) {}

CRemtCtrlClient::~CRemtCtrlClient() {
  std::map<CAcceptDeadline *, CRefObj<CAcceptDeadline>> live;
  {
    std::lock_guard<std::mutex> hold(m_deadlineLock);
    live.swap(m_deadlines);
  }
  for (auto &entry : live)
    entry.second->Cancel();
}

void CRemtCtrlClient::SetAcceptDeadline(ITimer *timer, unsigned long ms) {
  std::lock_guard<std::mutex> hold(m_partsLock);
  m_acceptTimer = timer;
  m_acceptDeadlineMs = ms;
}

void CRemtCtrlClient::SetUdpListener(CUDPLibWrapper *listener) {
  std::lock_guard<std::mutex> hold(m_partsLock);
  m_udpListener = listener;
}

CUDPLibWrapper *CRemtCtrlClient::UdpListener() const {
  std::lock_guard<std::mutex> hold(m_partsLock);
  return m_udpListener;
}

ITimer *CRemtCtrlClient::AcceptTimer() const {
  std::lock_guard<std::mutex> hold(m_partsLock);
  return m_acceptTimer;
}

unsigned long CRemtCtrlClient::AcceptDeadlineMs() const {
  std::lock_guard<std::mutex> hold(m_partsLock);
  return m_acceptDeadlineMs;
}

void CRemtCtrlClient::KeepDeadline(CAcceptDeadline *deadline) {
  std::lock_guard<std::mutex> hold(m_deadlineLock);
  m_deadlines[deadline] = CRefObj<CAcceptDeadline>(deadline);
}

void CRemtCtrlClient::ForgetDeadline(CAcceptDeadline *deadline) {
  CRefObj<CAcceptDeadline> gone;
  std::lock_guard<std::mutex> hold(m_deadlineLock);
  auto it = m_deadlines.find(deadline);
  if (it == m_deadlines.end())
    return;
  gone = std::move(it->second);
  m_deadlines.erase(it);
}

CRefObj<CRemtCtrlHandler> CRemtCtrlClient::RegistrationHandler() {
  std::lock_guard<std::recursive_mutex> hold(m_logonLock);
  return m_handler;
}

void CRemtCtrlClient::SetRegistrationHandler(CRemtCtrlHandler *handler) {
  CRefObj<CRemtCtrlHandler> previous;
  std::lock_guard<std::recursive_mutex> hold(m_logonLock);
  previous = std::move(m_handler);
  m_handler = handler;
}

size_t CRemtCtrlClient::MultiChannelCount() {
  std::lock_guard<std::recursive_mutex> hold(m_logonLock);
  return m_multiChannels.size();
}

void CRemtCtrlClient::SetConfig(IConfigManagerRaw *store) {
  std::lock_guard<std::mutex> hold(m_partsLock);
  m_config = store;
}

CRefObj<IConfigManagerRaw> CRemtCtrlClient::Config() const {
  std::lock_guard<std::mutex> hold(m_partsLock);
  return m_config.lock();
}

void CRemtCtrlClient::SetPluginManager(
    const CRefObj<IPluginManagerRaw> &manager) {
  std::lock_guard<std::mutex> hold(m_partsLock);
  m_pluginManager = manager;
}

CRefObj<IPluginManagerRaw> CRemtCtrlClient::PluginManager() const {
  std::lock_guard<std::mutex> hold(m_partsLock);
  return m_pluginManager;
}

std::shared_ptr<CControllerSessions> CRemtCtrlClient::Sessions() const {
  std::lock_guard<std::mutex> hold(m_partsLock);
  return m_sessions;
}

void CRemtCtrlClient::SetSessions(
    std::shared_ptr<CControllerSessions> sessions) {
  std::lock_guard<std::mutex> hold(m_partsLock);
  m_sessions = std::move(sessions);
}

CRefObj<CMultiChannelStream>
CRemtCtrlClient::GetMultiChannelStream(const char *session) {
  const std::string name = session ? session : "";
  std::lock_guard<std::recursive_mutex> hold(m_logonLock);
  if (std::find(m_closedSessions.begin(), m_closedSessions.end(), name) !=
      m_closedSessions.end()) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR,
                                "[RC] GetMultiChannelStream %s failed ",
                                name.c_str());
    return nullptr;
  }
  auto found = m_multiChannels.find(name);
  if (found != m_multiChannels.end())
    return found->second;
  if (m_multiChannels.size() >= quorv::kMaxMultiChannelStreams) {
    flogger::s_logger.write_log(
        LOG_LEVEL_WARNING,
        "[RC] GetMultiChannelStream %s refused: %u sessions live",
        name.c_str(), static_cast<unsigned>(m_multiChannels.size()));
    return nullptr;
  }
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[RC] new MultiChannelStream %s",
                              name.c_str());
  CRefObj<CMultiChannelStream> stream(
      new CMultiChannelStream(IBaseStream::accepted));
  CMultiChannelPluginStream *plugin =
      StreamDecorator<CMultiChannelPluginStream>(
          static_cast<IBaseStream *>(stream.get()), this, stream.get(), name);
  plugin->SetConnectManager(m_manager);
  plugin->NoAckImpl(stream->NoAckWriter());
  m_multiChannels[name] = stream;
  return stream;
}

bool CRemtCtrlClient::DelMultiChannelStream(const char *session) {
  const std::string name = session ? session : "";
  CRefObj<CMultiChannelStream> gone;
  std::lock_guard<std::recursive_mutex> hold(m_logonLock);
  auto found = m_multiChannels.find(name);
  if (found != m_multiChannels.end()) {
    gone = found->second;
    m_multiChannels.erase(found);
  }
  m_closedSessions.push_back(name);
  if (m_closedSessions.size() > kClosedSessionsKept)
    m_closedSessions.pop_front();
  return true;
}

bool CRemtCtrlClient::CheckControlClientIP(const char *address) {
  CRefObj<IConfigManagerRaw> store = Config();
  if (!store)
    return true;
  // Read afresh on every call: the user may change the lists at any time.
  const std::string enable = SecurityValue(store, "Enable");
  if (enable.empty() || std::atoi(enable.c_str()) == 0)
    return true;
  const std::string mode = SecurityValue(store, "Switch");
  if (mode.empty())
    return true;
  switch (std::atoi(mode.c_str())) {
  case 1: {
    const std::string list = SecurityValue(store, "Blacklist");
    return !list.empty() && !CFuzzyIPList(list.c_str()).In(address);
  }
  case 0: {
    const std::string list = SecurityValue(store, "Whitelist");
    return !list.empty() && CFuzzyIPList(list.c_str()).In(address);
  }
  default:
    return true;
  }
}
