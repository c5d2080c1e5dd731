// The endpoint's multi-channel streams by session name, and who may join one.
// A session name travels in clear in its first channel's request head, so the
// name alone admits nothing: the first channel fixes the controller's
// address and must carry an admitted plugin logon; later channels join only
// from an address the host ties to that controller. Everything here runs
// under m_logonLock; no stream is called with it held.
#include <arpa/inet.h>

#include <algorithm>

#include "core/base/file_log.h"
#include "core/base/log_rate_limit.h"
#include "core/base/tick.h"
#include "core/stream/stream_decorator.h"
#include "remote/endpoint/remt_ctrl_client.h"
#include "remote/multichannel/multi_channel_stream.h"
#include "remote/plugin/connection_plugin_streams.h"

namespace {

// Closed session names a new multi-channel stream is refused for.
constexpr size_t kClosedSessionsKept = 16;

// The IPv4 address of "ip" or "ip:port", as text; empty when it is none.
std::string AddressOnly(const std::string &address) {
  const std::string ip = address.substr(0, address.find(':'));
  in_addr parsed{};
  return inet_pton(AF_INET, ip.c_str(), &parsed) == 1 ? ip : std::string();
}

} // namespace

CRefObj<CMultiChannelStream>
CRemtCtrlClient::MultiChannelLocked(const std::string &name,
                                    MultiChannelEntry **entry) {
  *entry = nullptr;
  if (std::find(m_closedSessions.begin(), m_closedSessions.end(), name) !=
      m_closedSessions.end()) {
    CLogRateLimit::network().write("", "join closed session", LOG_LEVEL_ERROR,
                                   "[RC] GetMultiChannelStream %s failed ",
                                   name.c_str());
    return nullptr;
  }
  auto found = m_multiChannels.find(name);
  if (found != m_multiChannels.end()) {
    *entry = &found->second;
    return found->second.stream;
  }
  const size_t admitted = static_cast<size_t>(
      std::count_if(m_multiChannels.begin(), m_multiChannels.end(),
                    [](const auto &e) { return e.second.admitted; }));
  if (admitted >= quorv::kMaxMultiChannelStreams) {
    CLogRateLimit::network().write(
        "", "join sessions full", LOG_LEVEL_WARNING,
        "[RC] GetMultiChannelStream %s refused: %u sessions live", name.c_str(),
        static_cast<unsigned>(admitted));
    return nullptr;
  }
  CLogRateLimit::network().write("", "join new session", LOG_LEVEL_INFO,
                                 "[RC] new MultiChannelStream %s", name.c_str());
  CRefObj<CMultiChannelStream> stream(
      new CMultiChannelStream(IBaseStream::accepted));
  CMultiChannelPluginStream *plugin =
      StreamDecorator<CMultiChannelPluginStream>(
          static_cast<IBaseStream *>(stream.get()), this, stream.get(), name);
  plugin->SetConnectManager(m_manager);
  plugin->NoAckImpl(stream->NoAckWriter());
  MultiChannelEntry &made = m_multiChannels[name];
  made.stream = stream;
  *entry = &made;
  return stream;
}

CRefObj<CMultiChannelStream>
CRemtCtrlClient::GetMultiChannelStream(const char *session) {
  std::lock_guard<std::recursive_mutex> hold(m_logonLock);
  MultiChannelEntry *entry = nullptr;
  return MultiChannelLocked(session ? session : "", &entry);
}

CRefObj<CMultiChannelStream>
CRemtCtrlClient::JoinMultiChannelStream(const char *session,
                                        const std::string &controller,
                                        bool *first) {
  const std::string name = session ? session : "";
  const std::string address = AddressOnly(controller);
  if (first)
    *first = false;
  std::lock_guard<std::recursive_mutex> hold(m_logonLock);
  const bool existed = m_multiChannels.count(name) != 0;
  MultiChannelEntry *entry = nullptr;
  CRefObj<CMultiChannelStream> stream = MultiChannelLocked(name, &entry);
  if (!stream)
    return nullptr;
  if (!existed) {
    entry->controller = address;
    if (first)
      *first = true;
    return stream;
  }
  if (JoinAllowedLocked(entry->controller, address))
    return stream;
  CLogRateLimit::network().write(
      "", "join refused channel", LOG_LEVEL_WARNING,
      "[RC] MultiChannelStream %s: channel from %s refused, controller %s",
      name.c_str(), controller.empty() ? "(unknown)" : controller.c_str(),
      entry->controller.empty() ? "(unknown)" : entry->controller.c_str());
  return nullptr;
}

bool CRemtCtrlClient::JoinAllowedLocked(const std::string &controller,
                                        const std::string &address) {
  if (controller.empty() || address.empty())
    return false;
  if (address == controller)
    return true;
  // The controller's P2P request named its local address beside the public
  // one the P2P server saw; the host punched toward both. Only a request
  // seen from the controller's own address vouches for another: the local
  // address is the requester's claim.
  const uint64_t now = gettickcount();
  while (!m_p2pRequests.empty() &&
         now - m_p2pRequests.front().at_ms >= quorv::kP2PRequestWindowMs)
    m_p2pRequests.pop_front();
  return std::any_of(m_p2pRequests.begin(), m_p2pRequests.end(),
                     [&](const P2PRequestSeen &r) {
                       return r.public_ip == controller && r.local_ip == address;
                     });
}

void CRemtCtrlClient::MultiChannelAdmitted(const char *session) {
  std::lock_guard<std::recursive_mutex> hold(m_logonLock);
  auto found = m_multiChannels.find(session ? session : "");
  if (found != m_multiChannels.end())
    found->second.admitted = true;
}

void CRemtCtrlClient::NoteP2PRequest(const std::string &public_ip,
                                     const std::string &local_ip) {
  const std::string public_address = AddressOnly(public_ip);
  if (public_address.empty())
    return;
  // Bounded: a P2P server that floods requests only replaces the oldest.
  constexpr size_t kP2PRequestsKept = 64;
  std::lock_guard<std::recursive_mutex> hold(m_logonLock);
  m_p2pRequests.push_back(
      P2PRequestSeen{public_address, AddressOnly(local_ip), gettickcount()});
  if (m_p2pRequests.size() > kP2PRequestsKept)
    m_p2pRequests.pop_front();
}

bool CRemtCtrlClient::DelMultiChannelStream(const char *session) {
  const std::string name = session ? session : "";
  CRefObj<CMultiChannelStream> gone;
  std::lock_guard<std::recursive_mutex> hold(m_logonLock);
  auto found = m_multiChannels.find(name);
  if (found != m_multiChannels.end()) {
    gone = found->second.stream;
    m_multiChannels.erase(found);
  }
  m_closedSessions.push_back(name);
  if (m_closedSessions.size() > kClosedSessionsKept)
    m_closedSessions.pop_front();
  return true;
}

size_t CRemtCtrlClient::MultiChannelCount() {
  std::lock_guard<std::recursive_mutex> hold(m_logonLock);
  return m_multiChannels.size();
}
