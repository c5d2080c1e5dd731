/*
 * Handles the remote client's events for the host service. OnStateChanged records the logon state
 * and queues VPN logins and logouts on a worker thread that runs them one at a time.
 * OnAcceptStream enters the peer in the control list and hands a plugin stream to CreateNewPlugin,
 * which starts a self-deleting ParseThread whose exit removes its entry again. Hooked HTTP
 * requests go to the pages first, and otherwise to a session-checked relay to the configured web
 * server. The state, control, plugin and VPN data each sit behind their own mutex.
 */
#include "service/listener/mac_client_event_listener.h"

#include <strings.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/base/base_thread.h"
#include "core/base/file_log.h"
#include "core/base/tick.h"
#include "core/buffer/mem_alloctor.h"
#include "core/message/proxy_handler.h"
#include "core/stream/sock_connector.h"
#include "core/stream/sock_stream.h"
#include "core/stream/stream_decorator.h"
#include "remote/endpoint/controller_sessions.h"
#include "service/desktop/desktop_msg_parser.h"
#include "service/file/file_msg_parser.h"
#include "service/http/external_local_control_stream.h"
#include "service/http/page_router.h"
#include "service/listener/vpn_rpc_logon.h"
#include "service/setup/setup_page.h"
#include "session/config/builtin_hosts.h"

// One plugin's parser on its own detached thread; it tells the listener when
// the stream ended and then deletes itself. The listener's list never holds
// the thread, only its stream.
class CMacClientEventListener::ParseThread : public CBaseThread {
 public:
  // The peer name is taken now so that OnExit can still report it after the stream has ended.
  ParseThread(CMacClientEventListener* sink, IPluginStreamRaw* stream, ParserLoop loop)
      : m_sink(sink), m_stream(stream), m_peer(stream->get_peer_name()), m_loop(std::move(loop)) {}
  bool ThreadLoop() override {
    // Blocks in the plugin's loop until its stream ends.
    m_loop(m_stream.get());
    return false;
  }
  void OnExit() override {
    // The report comes before delete this, because deleting drops the thread's references to the
    // listener and the stream.
    m_sink->OnPluginDisconnected(m_stream.get(), m_peer);
    delete this;
  }

 private:
  // A counted reference, so the listener stays alive for as long as a parser thread runs.
  CRefObj<CMacClientEventListener> m_sink;
  CRefObj<IPluginStreamRaw> m_stream;
  const std::string m_peer;
  const ParserLoop m_loop;
};

CMacClientEventListener::CMacClientEventListener(const char* local_address, const char* configuration_path)
    : m_embedInfo(configuration_path ? configuration_path : ""),
      m_config(configuration_path ? configuration_path : ""),
      m_localAddress(local_address ? local_address : "") {
  // Default loops for the two known plugins; SetParserLoop can replace them later.
  m_loops["desktop"] = [](IPluginStreamRaw* stream) {
    CRefObj<quorv::CDesktopMsgParser> parser(new quorv::CDesktopMsgParser(stream));
    parser->MsgLoop();
  };
  m_loops["file"] = [](IPluginStreamRaw* stream) { quorv::FileMsgParser(stream).MsgLoop(); };
  // The VPN logon must be set before the worker starts, because the worker copies m_vpn for each
  // call.
  m_vpn = std::make_shared<VpnRpcLogon>(VpnRpcAddress(), m_vpnView);
  // Started last, once the queue and its locks exist; the destructor must join it.
  m_vpnThread = std::thread([this] { VpnWorker(); });
}

CMacClientEventListener::~CMacClientEventListener() {
  {
    // Setting m_stopping under the lock means the worker's wait predicate cannot miss it. The
    // worker returns at its next wake even if calls are still queued, and join waits for any call
    // already running.
    std::lock_guard<std::mutex> hold(m_vpnLock);
    m_stopping = true;
  }
  m_vpnChanged.notify_all();
  if (m_vpnThread.joinable()) m_vpnThread.join();
}

void CMacClientEventListener::SetSessions(std::shared_ptr<CControllerSessions> sessions) {
  // Sessions end when the access password changes.
  if (sessions) {
    const std::string path = m_config.Path();
    // The callback captures only the path and builds a fresh ListenerConfig, so it never refers to
    // the listener and always reads the current file.
    sessions->SetPasswordSource([path] { return ListenerConfig(path).GetConfig("base", "password"); });
  }
  std::lock_guard<std::mutex> hold(m_stateLock);
  m_sessions = std::move(sessions);
}

bool CMacClientEventListener::SetConfig(const char* section, const char* key, const char* value) {
  if (!m_config.SetConfig(section, key, value)) return false;
  // Only a successful write of [base] password, matched in any letter case, ends sessions. The
  // sessions pointer is copied under the lock and called outside it.
  if (section && key && strcasecmp(section, "base") == 0 && strcasecmp(key, "password") == 0) {
    std::shared_ptr<CControllerSessions> sessions;
    {
      std::lock_guard<std::mutex> hold(m_stateLock);
      sessions = m_sessions;
    }
    if (sessions) sessions->PasswordChanged();
  }
  return true;
}

void CMacClientEventListener::SetVpnLogon(std::unique_ptr<IVpnLogon> vpn) {
  std::lock_guard<std::mutex> hold(m_vpnLock);
  // The unique_ptr becomes shared. A call already running keeps its own copy of the old logon, and
  // a null one makes the worker skip later calls.
  m_vpn = std::move(vpn);
}

void CMacClientEventListener::SetPubSubHost(const std::string& host) {
  std::lock_guard<std::mutex> hold(m_stateLock);
  m_pubsubHost = host;
}

void CMacClientEventListener::SetParserLoop(const std::string& plugin, ParserLoop loop) {
  std::lock_guard<std::mutex> hold(m_stateLock);
  // Applies to streams accepted afterwards; running parsers keep the loop they copied.
  m_loops[plugin] = std::move(loop);
}

void CMacClientEventListener::set_local_ip(const char* address) {
  std::lock_guard<std::mutex> hold(m_stateLock);
  m_localAddress = address ? address : "";
}

int CMacClientEventListener::getClientState() const {
  std::lock_guard<std::mutex> hold(m_stateLock);
  return m_state;
}

int CMacClientEventListener::getClientStateError() const {
  std::lock_guard<std::mutex> hold(m_stateLock);
  return m_stateError;
}

std::map<std::string, int64_t> CMacClientEventListener::getControlList() const {
  std::lock_guard<std::mutex> hold(m_controlLock);
  // Returns a copy, so callers read it without holding the lock.
  return m_controlList;
}

std::vector<std::pair<std::string, std::string>> CMacClientEventListener::PluginList() const {
  std::lock_guard<std::mutex> hold(m_pluginLock);
  std::vector<std::pair<std::string, std::string>> out;
  for (const PluginEntry& e : m_plugins) out.emplace_back(e.plugin, e.peer);
  return out;
}

// --- logon state ---

void CMacClientEventListener::OnStateChanged(unsigned long state, unsigned long error) {
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "CMacClientEventListener::OnStateChanged(), state: %d, err:%d",
                              static_cast<int>(state), static_cast<int>(error));
  // State 1 (on line) queues a VPN login, but only when a remoteid is stored.
  if (state == 1) {
    flogger::s_logger.write_log(LOG_LEVEL_INFO, "remoteclient status: online");
    const std::string remoteid = m_config.GetConfig("base", "remoteid");
    const std::string user = m_config.GetConfig("base", "user");
    const std::string pass = m_config.GetConfig("base", "pass");
    if (!remoteid.empty()) {
      std::string host;
      {
        std::lock_guard<std::mutex> hold(m_stateLock);
        host = m_pubsubHost;
      }
      if (host.empty()) {
        // The VPN client's built-in pub/sub server; the login names its port.
        host = GetBuiltinHost(BuiltinHost::kPubSub);
        // Only the text after the last colon is dropped, so "h:1234" becomes "h".
        const size_t colon = host.rfind(':');
        if (colon != std::string::npos) host.erase(colon);
      }
      // Values are captured by copy because the call runs later on the worker thread.
      PostVpn([host, remoteid, user, pass](IVpnLogon& vpn) { vpn.Login(host, 3000, remoteid, user, pass); });
    } else {
      flogger::s_logger.write_log(LOG_LEVEL_INFO, "no user login, so can not login vpn client");
    }
  } else {
    // m_state is updated only at the end, so this reads the previous state. Plugins are closed
    // only when leaving on line: 1 to 3 closes them, 2 to 3 does not.
    if (getClientState() == 1) {
      DisconnectAllPlugin();
      ClearThreadList();
    }
    switch (state) {
      case 2:
        flogger::s_logger.write_log(LOG_LEVEL_INFO, "remoteclient status: loggine");
        break;
      case 3:
        flogger::s_logger.write_log(LOG_LEVEL_INFO, "remoteclient status: retry");
        break;
      case 0:
        flogger::s_logger.write_log(LOG_LEVEL_INFO, "remoteclient status: offline");
        // Only going off line queues a logout; states 2 and 3 just log.
        PostVpn([](IVpnLogon& vpn) { vpn.Logout(); });
        break;
      default:
        break;
    }
  }
  // Stored last, so that the check above still saw the old state.
  std::lock_guard<std::mutex> hold(m_stateLock);
  m_state = static_cast<int>(state);
  m_stateError = static_cast<int>(error);
}

// Calls run in the order they were posted; the notify comes after the lock is released.
void CMacClientEventListener::PostVpn(std::function<void(IVpnLogon&)> call) {
  {
    std::lock_guard<std::mutex> hold(m_vpnLock);
    m_vpnQueue.push_back(std::move(call));
  }
  m_vpnChanged.notify_all();
}

void CMacClientEventListener::VpnWorker() {
  std::unique_lock<std::mutex> hold(m_vpnLock);
  for (;;) {
    // Wakes on a stop request or a queued call; a stop wins over pending calls.
    m_vpnChanged.wait(hold, [this] { return m_stopping || !m_vpnQueue.empty(); });
    if (m_stopping) return;
    std::function<void(IVpnLogon&)> call = std::move(m_vpnQueue.front());
    m_vpnQueue.pop_front();
    // A snapshot, so SetVpnLogon can swap the logon while a call runs outside the lock.
    std::shared_ptr<IVpnLogon> vpn = m_vpn;
    // m_vpnBusy covers the time when the queue is already empty but a call is still running, which
    // is what WaitVpnIdle relies on.
    m_vpnBusy = true;
    // Unlocked around the call, which can block for seconds, so that PostVpn and WaitVpnIdle are
    // not held up.
    hold.unlock();
    if (vpn) call(*vpn);
    hold.lock();
    m_vpnBusy = false;
    m_vpnChanged.notify_all();
  }
}

// True once the queue is empty and no call is running; false if ms passes first. The worker
// notifies after each call.
bool CMacClientEventListener::WaitVpnIdle(int ms) {
  std::unique_lock<std::mutex> hold(m_vpnLock);
  return m_vpnChanged.wait_for(hold, std::chrono::milliseconds(ms),
                               [this] { return m_vpnQueue.empty() && !m_vpnBusy; });
}

void CMacClientEventListener::GetVPNState(std::string& out) const {
  out = quorv::setup::VpnStateHtml(getClientState(), GetVPNStateView());
}

quorv::setup::VpnStateView CMacClientEventListener::GetVPNStateView() const {
  quorv::setup::VpnStateView view;
  std::shared_ptr<IVpnLogon> vpn;
  {
    std::lock_guard<std::mutex> hold(m_vpnLock);
    vpn = m_vpn;
  }
  // The groups are filled only when on line and the logon reports itself valid; otherwise the view
  // is left at its default.
  if (getClientState() == 1 && vpn && vpn->IsValid()) {
    view.valid = true;
    for (const VpnGroupItem& group : vpn->Groups()) {
      quorv::setup::VpnGroupView shown;
      shown.name = group.name;
      for (const VPNGroupMember& member : vpn->Members(group.id)) {
        shown.members.push_back({member.name, member.isonline, member.ip});
      }
      view.groups.push_back(std::move(shown));
    }
  }
  return view;
}

// --- plugin streams ---

void CMacClientEventListener::OnAcceptStream(IPluginStreamRaw* stream, _PLUGIN_NETWORK_TYPE type, const char* session,
                                             const char* plugin) {
  if (!stream) return;
  const std::string name = plugin ? plugin : "";
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[Mac] accept by %d/%s,session=%s", static_cast<int>(type), name.c_str(),
                              CControllerSessions::LogName(session ? session : "").c_str());
  // Every accepted stream enters the control list with its accept time. emplace leaves an existing
  // entry for the same peer, and its earlier time, unchanged.
  const std::string peer = stream->get_peer_name();
  {
    std::lock_guard<std::mutex> hold(m_controlLock);
    m_controlList.emplace(peer, static_cast<int64_t>(time(nullptr)));
  }
  // Only a plugin stream, which logged on with a session, runs a plugin.
  if (type != PLUGIN_NETWORK_PLUGIN) {
    stream->Close();
    RemoveControl(peer);
    return;
  }
  CreateNewPlugin(stream, name);
}

// The plugin name is matched against the loops without regard to case; of keys that differ only in
// case, the last one in map order wins.
void CMacClientEventListener::CreateNewPlugin(IPluginStreamRaw* stream, const std::string& plugin) {
  const std::string peer = stream->get_peer_name();
  ParserLoop loop;
  {
    std::lock_guard<std::mutex> hold(m_stateLock);
    for (const auto& l : m_loops) {
      if (strcasecmp(l.first.c_str(), plugin.c_str()) == 0) loop = l.second;
    }
  }
  // The plugin lock is held across the close of any earlier stream, the append and the thread
  // start. A fast-ending thread's OnPluginDisconnected therefore waits until its entry is in the
  // list.
  std::lock_guard<std::mutex> hold(m_pluginLock);
  for (auto it = m_plugins.begin(); it != m_plugins.end(); ++it) {
    // An earlier stream under exactly the same name is closed and dropped before the new one is
    // added.
    if (it->plugin == plugin) {
      it->stream->Close();
      m_plugins.erase(it);
      break;
    }
  }
  if (!loop) {
    // No parser reads it: close it rather than leave it open unread.
    stream->Close();
    RemoveControl(peer);
    return;
  }
  m_plugins.push_back(PluginEntry{peer, plugin, CRefObj<IPluginStreamRaw>(stream)});
  auto* thread = new ParseThread(this, stream, loop);
  if (!thread->RunOnce()) {
    // The failed entry is still the last one, because the lock was never released.
    delete thread;
    m_plugins.pop_back();
    stream->Close();
  }
}

void CMacClientEventListener::On_PluginEvent(int event, int, const char* text) {
  // Event 2 drops the peer named by text from the control list; other events are ignored.
  if (event == 2 && text) RemoveControl(text);
}

void CMacClientEventListener::OnPluginDisconnected(IPluginStreamRaw* stream, const std::string& peer) {
  RemoveControl(peer);
  std::lock_guard<std::mutex> hold(m_pluginLock);
  for (auto it = m_plugins.begin(); it != m_plugins.end(); ++it) {
    // Matched by stream rather than by name, so a replaced plugin's older thread does not remove
    // the newer entry.
    if (it->stream.get() == stream) {
      m_plugins.erase(it);
      break;
    }
  }
}

void CMacClientEventListener::RemoveControl(const std::string& peer) {
  std::lock_guard<std::mutex> hold(m_controlLock);
  m_controlList.erase(peer);
}

void CMacClientEventListener::DisconnectAllPlugin() {
  std::lock_guard<std::mutex> hold(m_pluginLock);
  // Closing the streams lets their parser loops return. Their later OnPluginDisconnected calls
  // then find no entry.
  for (PluginEntry& e : m_plugins) e.stream->Close();
  m_plugins.clear();
}

void CMacClientEventListener::ClearThreadList() {
  std::lock_guard<std::mutex> hold(m_pluginLock);
  m_plugins.clear();
}

// --- hooked HTTP requests ---

ControlPageHost CMacClientEventListener::PageHost() {
  ControlPageHost host;
  {
    std::lock_guard<std::mutex> hold(m_stateLock);
    host.sessions = m_sessions;
  }
  const ListenerConfig* config = &m_config;
  CRefObj<CMacClientEventListener> self(this);
  // self is captured next to the raw config pointer so the callback holds the listener that owns
  // m_config.
  host.access_password = [self, config] { return config->GetConfig("base", "password"); };
  return host;
}

bool CMacClientEventListener::HookHttpRequest(const CRequestHandler& request, IBaseStream& stream, IBuffer* data) {
  // The pages get the first try at every request; only requests no page takes reach the relay.
  if (HookPageRequest(request, stream, data, PageHost(), static_cast<IReference*>(this))) return true;
  return EstablishProxy(request, stream, data);
}

namespace {

// The CID item of the request's cookies; empty when there is none.
std::string CookieSession(const CRequestHandler& request) {
  // Walks every Cookie header, splits on ';' and trims leading spaces. The first item beginning
  // with "CID=" (case-sensitive) wins, so "a=1; CID=xyz" gives "xyz".
  for (unsigned long n = 0; const char* cookies = request.HeaderNoCase("Cookie", n); ++n) {
    const std::string value = cookies;
    size_t i = 0;
    while (i < value.size()) {
      size_t end = value.find(';', i);
      if (end == std::string::npos) end = value.size();
      std::string item = value.substr(i, end - i);
      item.erase(0, item.find_first_not_of(' '));
      if (item.compare(0, 4, "CID=") == 0) return item.substr(4);
      i = end + 1;
    }
  }
  return "";
}

std::string PeerAddress(IBaseStream& stream) {
  std::string peer = stream.GetPeerName();
  const size_t colon = peer.rfind(':');
  return colon == std::string::npos ? peer : peer.substr(0, colon);
}

}  // namespace

bool CMacClientEventListener::EstablishProxy(const CRequestHandler& request, IBaseStream& stream, IBuffer* data) {
  std::shared_ptr<CControllerSessions> sessions;
  {
    std::lock_guard<std::mutex> hold(m_stateLock);
    sessions = m_sessions;
  }
  const std::string cid = CookieSession(request);
  // Refused when there is no registry, no CID cookie or no reactor, or when Check rejects the
  // cookie for this peer address. The error answer is written, followed by a null, zero-length
  // write.
  if (!sessions || cid.empty() || !m_reactor || !sessions->Check(cid.c_str(), PeerAddress(stream).c_str())) {
    const std::string answer = CExternalLocalControlStream::ErrorAnswer();
    CRefObj<IBuffer> out = g_pMemAlloctor->GetFreeBuffer(static_cast<unsigned long>(answer.size()));
    if (out) {
      memcpy(out->GetPointer(), answer.data(), answer.size());
      out->SetSize(static_cast<unsigned long>(answer.size()));
      stream.Write(out.get(), out->GetSize(), kInfiniteMs);
    }
    stream.Write(static_cast<IBuffer*>(nullptr), 0, kInfiniteMs);
    return true;
  }
  std::string ip = m_config.GetConfig("forward", "ip");
  const std::string port_text = m_config.GetConfig("forward", "port");
  if (ip.empty()) ip = "127.0.0.1";
  const int port = port_text.empty() ? 80 : atoi(port_text.c_str());
  const std::string target = ip + ":" + std::to_string(port);

  CRefObj<CSockStream> outbound(new CSockStream(IBaseStream::connecting));
  // Both ends get a CProxyHandler decorator; they are paired only once the connect succeeds.
  CProxyHandler* out = StreamDecorator<CProxyHandler>(outbound.get());
  CProxyHandler* in = StreamDecorator<CProxyHandler>(&stream);
  // On a failed connect both streams are disconnected, and true is still returned so the request
  // counts as handled.
  if (!CSockConnector::Connect(outbound, target.c_str(), m_reactor, kForwardConnectMs, 0, kInfiniteMs)) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[fw] connected local TCP failed");
    outbound->Disconnect(0);
    stream.Disconnect(0);
    return true;
  }
  // The already-read request data goes to the inbound handler first. The handlers are then peered
  // each way, and Handle starts the relay.
  in->HttpHeader(data);
  in->Peer(out);
  out->Peer(in);
  in->Handle(&stream, IBaseStream::client_connect, nullptr, 0);
  return true;
}
