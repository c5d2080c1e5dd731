// CPluginStream: a binary plugin stream with its logon. The peer's first
// message names the session and the plugin; the host checks it, admits it
// (a session the host issued, unless the connection came through a tunnel
// the registration server opened), registers the stream with the plugin
// manager, answers with the 24-byte result and reports the session's start
// and end to the logon server as events.
//
// The three connection kinds (connection_plugin_streams.h) differ only in
// their log lines and the tunnel part of the event texts.
//
// Threading: the logon (OnReceive), OnConnect and OnDisconnect run on the
// thread that delivers the stream's notifications; the setters are called by
// the creator before it delivers client_connect.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "remote/client/remote_client.h"
#include "remote/plugin/binary_plugin_stream.h"

class CConnectManager;
class CControllerSessions;

namespace quorv {

// A text put into an event's key=value fields: '%', '&', '=' and control
// characters become %XX, so a name cannot add or end a field.
std::string EscapeEventField(const std::string& text);

}  // namespace quorv

class CPluginStream : public BinaryPluginStream {
 public:
  // `manager` (not counted, may be null: every logon then gets result 7)
  // outlives the stream.
  CPluginStream(IBaseStream& stream, IPluginManagerRaw* manager);
  ~CPluginStream() override;

  // Where events go (not counted; outlives the stream); none: no events.
  void SetConnectManager(CConnectManager* manager) { m_connectManager = manager; }
  // The sessions a logon is checked against. Without them every logon that
  // needs a session is refused.
  void SetControllerSessions(std::shared_ptr<CControllerSessions> sessions);
  // The connection came through a tunnel the registration channel opened:
  // the maker's server vouched for the controller, no session is needed.
  void SetRelayedOrigin(bool relayed) { m_relayed = relayed; }
  // Called once, on the delivering thread, when the logon is admitted and
  // registered (the connection passed the host's gate).
  void SetLoggedInHook(std::function<void()> hook) { m_loggedInHook = std::move(hook); }

  // Called once registered; sends the start event.
  virtual bool OnLoged();

  // Holds a plugin's bytes back until the logon result is out.
  unsigned long Write(const void* data, unsigned long length, unsigned long* count, unsigned long mode) override;
  using BinaryPluginStream::Write;
  // A close while the plugin manager is registering the stream is the
  // host's refusal of it (no plugin took it): the logon then answers result
  // 2 and closes the stream itself, with no start event.
  unsigned long Close() override;

  // What the logon found (stable once the logon is done).
  const std::string& Session() const { return m_session; }
  const std::string& Plugin() const { return m_plugin; }
  int Result() const { return m_result; }
  bool LoggedIn() const { return m_loggedIn; }
  bool LogonDone() const { return m_logonDone; }

 protected:
  // The logon while it is not done, the message map afterwards.
  bool OnReceive(IBuffer* message) override;
  bool OnDisconnect() override;

  // True when this stream's logon needs no session.
  virtual bool RelayedOrigin() { return m_relayed; }
  // The event text after "evt=run&plugin=" PLUGIN: the tunnel and the peer.
  virtual std::string EventTail() = 0;
  void SendEvent(bool start);

 private:
  bool Logon(IBuffer* message);
  // True when the logon may go on to the registration.
  bool Admit();
  // Hands the stream to the plugin manager; true when it was taken.
  bool Register();

  IPluginManagerRaw* const m_pluginManager;
  CConnectManager* m_connectManager = nullptr;
  std::shared_ptr<CControllerSessions> m_sessions;
  bool m_relayed = false;
  std::function<void()> m_loggedInHook;

  // The delivering thread writes these during the logon only.
  std::string m_session;
  std::string m_plugin;
  int m_result = 0;
  bool m_loggedIn = false;
  std::atomic<bool> m_logonDone{false};  // also read by the accept deadline's thread

  // Held by the logon from the registration until the result is sent.
  std::recursive_mutex m_logonLock;
  std::atomic<uint64_t> m_watch{0};  // the session's watch ticket, while admitted under one
  std::atomic<bool> m_registering{false};          // inside RegisterClient
  std::atomic<bool> m_closedWhileRegistering{false};
  std::atomic<bool> m_resultSent{false};
  std::atomic<bool> m_stopSent{false};
};
