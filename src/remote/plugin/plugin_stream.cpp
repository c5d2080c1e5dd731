#include "remote/plugin/plugin_stream.h"

#include <cstring>

#include "core/base/file_log.h"
#include "core/base/log_rate_limit.h"
#include "remote/endpoint/controller_sessions.h"
#include "remote/plugin/plugin_logon.h"
#include "remote/wire_constants.h"
#include "session/logon/connect_manager.h"

namespace quorv {

std::string EscapeEventField(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '%' || c == '&' || c == '=' || c < 0x20 || c == 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace quorv

namespace {

// Values the logon's log lines carry, as peers' support staff know them.
constexpr int kNoManagerLine = 169;
constexpr int kRegisteredLine = 162;
constexpr size_t kInvalidLogonShown = 256;

std::string Shown(const std::string& session) { return CControllerSessions::LogName(session); }

}  // namespace

CPluginStream::CPluginStream(IBaseStream& stream, IPluginManagerRaw* manager)
    : BinaryPluginStream(stream, quorv::kPluginStreamKindThrottled), m_pluginManager(manager) {}

CPluginStream::~CPluginStream() = default;

void CPluginStream::SetControllerSessions(std::shared_ptr<CControllerSessions> sessions) {
  m_sessions = std::move(sessions);
}

unsigned long CPluginStream::Write(const void* data, unsigned long length, unsigned long* count, unsigned long mode) {
  // A plugin registered a moment ago may write at once: its bytes wait until
  // the logon result is out, which the peer reads first.
  if (!m_resultSent.load()) std::lock_guard<std::recursive_mutex> wait(m_logonLock);
  return BinaryPluginStream::Write(data, length, count, mode);
}

bool CPluginStream::OnReceive(IBuffer* message) {
  if (!message) return false;
  if (m_logonDone) return BinaryPluginStream::OnReceive(message);
  return Logon(message);
}

bool CPluginStream::Logon(IBuffer* message) {
  CLogRateLimit::network().write("", "plugin logon received", LOG_LEVEL_INFO,
                                 "[P2P] receive plugin stream logon message");
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(message->GetPointer());
  const size_t size = message->GetSize();
  const quorv::PluginLogon logon = quorv::CheckPluginLogon(bytes, size);
  if (!logon.well_formed) {
    const char* text = reinterpret_cast<const char*>(bytes);
    CLogRateLimit::network().write("", "plugin logon invalid", LOG_LEVEL_WARNING,
                                   "[P2P][PluginStream] CPluginStream receive invalid login req %s",
                                   std::string(text, strnlen(text, std::min(size, kInvalidLogonShown))).c_str());
    return false;
  }

  std::lock_guard<std::recursive_mutex> hold(m_logonLock);
  m_result = logon.result;
  if (m_result != quorv::kPluginLogonOk) {
    CLogRateLimit::network().write("", "plugin logon check failed", LOG_LEVEL_WARNING,
                                   "[P2P][PluginStream] check code failed with %d ", m_result);
  } else {
    m_session = logon.session;
    m_plugin = logon.plugin;
    // Well formed is not admitted yet: any peer can send these.
    if (logon.new_form) {
      CLogRateLimit::network().write("", "plugin logon new form", LOG_LEVEL_INFO,
                                     "CPluginStream::CheckCode ok, plugin: %s", m_plugin.c_str());
    }
    CLogRateLimit::network().write("", "plugin logon well formed", LOG_LEVEL_INFO,
                                   "[P2P][PluginStream] CPluginStream::CheckCode succeeded, plugin: %s",
                                   m_plugin.c_str());
    if (!Admit()) {
      m_result = quorv::kPluginLogonMalformed;
    } else if (!m_pluginManager) {
      flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[P2P][PluginStream] login failed, session: %s, plugin: %s @ %d",
                                  Shown(m_session).c_str(), m_plugin.c_str(), kNoManagerLine);
      m_result = quorv::kPluginLogonNoManager;
    } else if (!Register()) {
      m_result = quorv::kPluginLogonMalformed;
    } else {
      flogger::s_logger.write_log(LOG_LEVEL_INFO, "[P2P][PluginStream] login succeeded, session: %s, plugin: %s @ %d",
                                  Shown(m_session).c_str(), m_plugin.c_str(), kRegisteredLine);
      // Only an admitted, registered logon is done: a refused stream is
      // closing and reads nothing more, and should it ignore the close, the
      // accept deadline still sees its logon pending and closes it.
      m_logonDone = true;
      m_loggedIn = true;
      if (m_loggedInHook) {
        std::function<void()> hook = std::move(m_loggedInHook);
        m_loggedInHook = nullptr;
        hook();
      }
      OnLoged();
    }
  }

  const std::string answer = quorv::PluginLogonResult(m_result);
  unsigned long written = 0;
  BinaryPluginStream::Write(answer.data(), answer.size(), &written, quorv::kPluginWriteNoWait);
  m_resultSent = true;
  if (m_result != quorv::kPluginLogonOk) {
    // Closed once the answer is out, so the peer learns why; nothing more is
    // read from a refused peer meanwhile.
    m_bStopRead = true;
    PluginStreamImplRaw::Write(static_cast<IBuffer*>(nullptr), quorv::kPluginWriteNoWait);
    CLogRateLimit::network().write("", "plugin logon refused", LOG_LEVEL_ERROR,
                                   "[P2P][PluginStream] disconnected with %d ", m_result);
  }
  return true;
}

bool CPluginStream::Register() {
  m_registering = true;
  const long answer =
      m_pluginManager->RegisterClient(this, PLUGIN_NETWORK_PLUGIN, m_session.c_str(), m_plugin.c_str(), nullptr);
  m_registering = false;
  if (answer != 0) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[P2P][PluginStream] RegisterClient failed %s %s with 0x%x",
                                Shown(m_session).c_str(), m_plugin.c_str(), 0);
    return false;
  }
  if (m_closedWhileRegistering) {
    // The manager answers 0 always; a stream it closed at once was not taken.
    flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[P2P][PluginStream] plugin %s did not take the stream from %s",
                                m_plugin.c_str(), Stream().GetPeerName());
    return false;
  }
  return true;
}

unsigned long CPluginStream::Close() {
  if (m_registering) {
    m_closedWhileRegistering = true;
    return 0;
  }
  return BinaryPluginStream::Close();
}

bool CPluginStream::Admit() {
  if (RelayedOrigin()) return true;
  const char* source = Stream().GetPeerName();
  if (!m_sessions) {
    CLogRateLimit::network().write("", "plugin logon no sessions", LOG_LEVEL_WARNING,
                                   "[P2P][PluginStream] logon from %s refused: no controller sessions to check", source);
    return false;
  }
  // Every refusal comes once per request, from as many addresses as a
  // flood has: a few lines a minute of each kind, whoever sends them.
  if (m_sessions->Throttled(source)) {
    CLogRateLimit::network().write("", "plugin logon throttled", LOG_LEVEL_WARNING,
                                   "[P2P][PluginStream] logon from %s refused: too many failed attempts", source);
    return false;
  }
  if (!m_sessions->Check(m_session.c_str(), source)) {
    CLogRateLimit::network().write("", "plugin logon unknown", LOG_LEVEL_WARNING,
                                   "[P2P][PluginStream] logon from %s refused: session %s unknown or expired", source,
                                   m_session.empty() ? "(none)" : (Shown(m_session) + "...").c_str());
    return false;
  }
  // A password change that ends the session closes the stream it admitted;
  // the watch holds the stream until it disconnects.
  CRefObj<IPluginStreamRaw> self(this);
  m_watch = m_sessions->Watch(m_session, [self] { self->Close(); });
  if (m_watch == 0) {
    CLogRateLimit::network().write("", "plugin logon session ended", LOG_LEVEL_WARNING,
                                   "[P2P][PluginStream] logon from %s refused: session %s ended", source,
                                   (Shown(m_session) + "...").c_str());
    return false;
  }
  return true;
}

bool CPluginStream::OnLoged() {
  SendEvent(true);
  return true;
}

bool CPluginStream::OnDisconnect() {
  if (const uint64_t watch = m_watch.exchange(0)) {
    if (m_sessions) m_sessions->Unwatch(watch);
  }
  BinaryPluginStream::OnDisconnect();
  if (m_loggedIn && !m_stopSent.exchange(true)) SendEvent(false);
  return true;
}

void CPluginStream::SendEvent(bool start) {
  if (!m_connectManager) return;
  std::string text = start ? "evt=run&plugin=" : "evt=stop&plugin=";
  text += quorv::EscapeEventField(m_plugin);
  text += EventTail();
  m_connectManager->SendLog(start ? quorv::kPluginEventStart : quorv::kPluginEventStop, text);
}
