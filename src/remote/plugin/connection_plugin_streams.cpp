/*
 * Defines three connection-specific plugin streams. Each wraps CPluginStream's connect, disconnect
 * and logon hooks with a log line that names the peer, then defers to the base, and supplies the
 * tunnel and peer fields that are appended to event texts. The multi-channel stream also tells its
 * endpoint about the stream, by id, when the logon completes and when the stream disconnects, in
 * both cases only if an endpoint was given. Its relayed-origin test also accepts a relayed forward
 * channel, and its event tail reads each channel's state at the moment the event is built.
 */
#include "remote/plugin/connection_plugin_streams.h"

#include "core/base/file_log.h"
#include "core/base/log_rate_limit.h"
#include "remote/endpoint/remt_ctrl_client.h"
#include "remote/multichannel/multi_channel_stream.h"

using quorv::EscapeEventField;

CP2PPluginStream::CP2PPluginStream(IBaseStream& stream, IPluginManagerRaw* manager) : CPluginStream(stream, manager) {}

bool CP2PPluginStream::OnConnect() {
  // Connect and disconnect lines go through the rate-limited network log, each under its own key,
  // so a burst of connections is logged only a limited number of times.
  CLogRateLimit::network().write("", "plugin p2p connected", LOG_LEVEL_INFO, "[P2P][PluginStream] P2P connection %s connected",
                                 Stream().GetPeerName());
  return CPluginStream::OnConnect();
}

bool CP2PPluginStream::OnDisconnect() {
  CLogRateLimit::network().write("", "plugin p2p disconnected", LOG_LEVEL_INFO, "[P2P][PluginStream] P2P connection %s disconnected",
                                 Stream().GetPeerName());
  return CPluginStream::OnDisconnect();
}

bool CP2PPluginStream::OnLoged() {
  // The logon line bypasses the rate limit. It is reached only after a logon was admitted and
  // registered, and the base OnLoged then sends the start event.
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[P2P][PluginStream] P2P connection %s logged", Stream().GetPeerName());
  return CPluginStream::OnLoged();
}

// The peer name is escaped so that it cannot add a field: a peer named "a&b" yields
// "&tunnel=p2p&ip=a%26b".
std::string CP2PPluginStream::EventTail() { return "&tunnel=p2p&ip=" + EscapeEventField(Stream().GetPeerName()); }

CTCPPluginStream::CTCPPluginStream(IBaseStream& stream, IPluginManagerRaw* manager) : CPluginStream(stream, manager) {}

bool CTCPPluginStream::OnConnect() {
  CLogRateLimit::network().write("", "plugin forward connected", LOG_LEVEL_INFO, "[P2P][PluginStream] TCP forward connection %s connected",
                                 Stream().GetPeerName());
  return CPluginStream::OnConnect();
}

bool CTCPPluginStream::OnDisconnect() {
  CLogRateLimit::network().write("", "plugin forward disconnected", LOG_LEVEL_INFO, "[P2P][PluginStream] TCP forward connection %s disconnected",
                                 Stream().GetPeerName());
  return CPluginStream::OnDisconnect();
}

bool CTCPPluginStream::OnLoged() {
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[P2P][PluginStream] TCP forward connection %s logged",
                              Stream().GetPeerName());
  return CPluginStream::OnLoged();
}

std::string CTCPPluginStream::EventTail() { return "&tunnel=forward&ip=" + EscapeEventField(Stream().GetPeerName()); }

CMultiChannelPluginStream::CMultiChannelPluginStream(IBaseStream& stream, CRemtCtrlClient* endpoint,
                                                     CMultiChannelStream* multi_channel, const std::string& id)
    : CPluginStream(stream, endpoint ? endpoint->PluginManager().get() : nullptr),
      m_endpoint(endpoint),
      m_multiChannel(multi_channel),
      m_id(id) {
  // Without an endpoint no session store is set, so a logon that is not of relayed origin is
  // refused.
  if (m_endpoint) SetControllerSessions(m_endpoint->Sessions());
}

bool CMultiChannelPluginStream::OnConnect() {
  CLogRateLimit::network().write("", "plugin multichannel connected", LOG_LEVEL_INFO, "[P2P][PluginStream] MultiChannel connected server %s",
                                 Stream().GetPeerName());
  return CPluginStream::OnConnect();
}

bool CMultiChannelPluginStream::OnDisconnect() {
  CLogRateLimit::network().write("", "plugin multichannel disconnected", LOG_LEVEL_INFO, "[P2P][PluginStream] MultiChannel disconnected server %s",
                                 Stream().GetPeerName());
  // The endpoint drops this stream by id before the base releases the session watch and sends any
  // stop event.
  if (m_endpoint) m_endpoint->DelMultiChannelStream(m_id.c_str());
  return CPluginStream::OnDisconnect();
}

bool CMultiChannelPluginStream::OnLoged() {
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[P2P][PluginStream] MultiChannel connection %s logged",
                              Stream().GetPeerName());
  // Reported before the base OnLoged sends the start event.
  if (m_endpoint) m_endpoint->MultiChannelAdmitted(m_id.c_str());
  return CPluginStream::OnLoged();
}

bool CMultiChannelPluginStream::RelayedOrigin() {
  // Either the creator marked the stream relayed or the multi-channel stream reports its forward
  // channel as relayed; either way the logon skips the session check.
  return CPluginStream::RelayedOrigin() || (m_multiChannel && m_multiChannel->ForwardRelayed());
}

std::string CMultiChannelPluginStream::EventTail() {
  // Without a multi-channel stream the tail keeps the same field layout, with both channels down
  // and empty names.
  if (!m_multiChannel) return "&tunnel=MultiChannel(forward:0,p2p:0)&ip=(forward:,p2p:)";
  std::string tail = "&tunnel=MultiChannel(forward:";
  tail += m_multiChannel->IsForwardOk() ? "1" : "0";
  tail += ",p2p:";
  tail += m_multiChannel->IsP2POk() ? "1" : "0";
  tail += ")&ip=(forward:";
  tail += EscapeEventField(m_multiChannel->GetForwardPeerName());
  tail += ",p2p:";
  tail += EscapeEventField(m_multiChannel->GetP2PPeerName());
  tail += ")";
  return tail;
}
