/*
 * Reads the head of an accepted TCP stream and hands the stream to the kind of client that head
 * names. A connect runs OnConnect, which starts the deadline and holds the census seat, then
 * ReadNext. ReadNext peeks; OnPeeked feeds only the fresh bytes to the HTTP parser and reads just
 * those the head used. OnRead peeks again until the head is complete, then calls DecideClient.
 * DecideClient sends HTTP/1.x to a page or plugin, forward and TCP P2P versions to a plugin
 * stream, and closes anything else; a false answer makes the decider read a fresh head.
 */
#include "remote/accept/decide_tcp_client_type.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "core/base/file_log.h"
#include "core/base/log_rate_limit.h"
#include "core/base/tick.h"
#include "core/buffer/mem_alloctor.h"
#include "core/codec/separater.h"
#include "core/stream/stream_decorator.h"
#include "protocol/http/secret_redaction.h"
#include "remote/accept/forward_stream.h"
#include "remote/accept/plugin_name.h"
#include "remote/accept/plugin_stream_install.h"
#include "remote/accept/raw_http_stream.h"
#include "remote/endpoint/controller_sessions.h"
#include "remote/endpoint/remt_ctrl_client.h"
#include "remote/filter/query_address_filter.h"
#include "remote/multichannel/multi_channel_stream.h"

namespace {

// Versions of a forward connection, and of a P2P connection carried over TCP.
const char* const kForwardVersions[] = {"ZKSRC_HTTPS/1.0", "ZKREMT_HTTPS/1.0", "ZKSRC_HTTP/1.0", "ZKREMT_HTTP/1.0"};
constexpr char kTcpP2PVersion[] = "ZKREMT_TCPP2P/1.0";

// Exact, case-sensitive match against the forward versions only; the TCP P2P version is tested
// apart.
bool IsForwardVersion(const std::string& version) {
  for (const char* v : kForwardVersions) {
    if (version == v) return true;
  }
  return false;
}

// Parameters whose values never reach the log, besides the password-like ones.
bool IsMaskedName(const std::string& name) {
  // These names compare without regard to case; any other name is masked only when IsSecretName
  // says so.
  static const char* const kNames[] = {"verify_string", "fastcode", "cid", "session"};
  for (const char* n : kNames) {
    if (strcasecmp(name.c_str(), n) == 0) return true;
  }
  return IsSecretName(name);
}

}  // namespace

// Keeps every separator and name and replaces only masked values, e.g. "a=1&cid=42 x" gives
// "a=1&cid=*** x": item "a=1" is kept, '&' copied, "cid=42" becomes "cid=***", ' ' copied, "x"
// kept. Blanks before a name are skipped only for the test. Empty text gives an empty result.
std::string MaskLoggedSecrets(const std::string& text) {
  // Items end at '&', ';', '?' or a blank; a value starts after '='.
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t end = text.find_first_of("&;? ", i);
    const size_t stop = end == std::string::npos ? text.size() : end;
    const std::string item = text.substr(i, stop - i);
    const size_t eq = item.find('=');
    if (eq != std::string::npos) {
      std::string name = item.substr(0, eq);
      const size_t first = name.find_first_not_of(" \t");
      name = first == std::string::npos ? "" : name.substr(first);
      out += IsMaskedName(name) ? item.substr(0, eq + 1) + "***" : item;
    } else {
      out += item;
    }
    // At the end of the text stop equals its size, so nothing is appended and the next index ends
    // the loop.
    if (stop < text.size()) out += text[stop];
    i = stop + 1;
  }
  return out;
}

// --- reading the head ---

bool CDecideTcpClientType::CCRequestHandlerNoContent::OnReceiveProtocol(const char* line, unsigned long length,
                                                                        const char** end) {
  // A line the request parser refuses (no version) is still the first line:
  // the head completes with an empty version and the decider reads again.
  if (!CRequestHandler::OnReceiveProtocol(line, length, end) && end) *end = line + length;
  // Always true, so parsing of the head goes on past a first line without a version.
  return true;
}

bool CDecideTcpClientType::CCRequestHandlerNoContent::OnReceiveContent(const char* data, unsigned long,
                                                                       const char** end) {
  // Claims no content bytes: whatever follows the head stays in the stream for the handler that
  // takes it over.
  if (end) *end = data;
  return false;
}

CDecideTcpClientType::CDecideTcpClientType(IBaseStream& stream) : m_stream(stream), m_parser(&m_request) {}

// The parser reaches the content state only after the head's closing blank line.
bool CDecideTcpClientType::HeadComplete() const { return m_parser.State() >= CHttpParser::STATE_CONTENT; }

void CDecideTcpClientType::Refuse(const char* why) {
  CLogRateLimit::network().write("", "acceptor refused head", LOG_LEVEL_WARNING, "[Acceptor] %s: %s, closed",
                                 m_stream.GetPeerName(), why);
  // Set before the close so that peek and read notifications still delivered for this stream are
  // ignored by Handle.
  m_decided = true;
  m_stream.Disconnect(0);
}

bool CDecideTcpClientType::Handle(IBaseStream*, IBaseStream::NotifyType code, IBuffer* buffer, unsigned long count) {
  switch (code) {
    case IBaseStream::client_connect:
      if (OnConnect()) ReadNext();
      return true;
    case IBaseStream::client_disconnect:
      OnDisconnect();
      return true;
    case IBaseStream::peek_tranf:
      // Only notifications for the current head buffer count; a stale buffer's are dropped.
      if (!m_decided && buffer == m_head.get()) OnPeeked(buffer, count);
      return true;
    case IBaseStream::read_completed:
      if (!m_decided && buffer == m_head.get()) OnRead(buffer);
      return true;
    default:
      return true;
  }
}

void CDecideTcpClientType::ReadNext() {
  // A second read while one is outstanding would share m_head and the parser, so it is refused
  // with an error log.
  if (m_bInRead) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[Acceptor] assertion failed: m_bInRead==false");
    return;
  }
  m_bInRead = true;
  m_request.Clear();
  m_parser.Reset();
  m_head = g_pMemAlloctor->GetFreeBuffer(kHeadStep);
  if (!m_head) {
    Refuse("no buffer for the request head");
    return;
  }
  m_head->SetSize(0);
  // A peek leaves the bytes in the stream, so bytes past the head are never taken from it.
  m_stream.Peek(m_head.get(), kHeadStep, kInfiniteMs);
}

void CDecideTcpClientType::OnPeeked(IBuffer* buffer, unsigned long count) {
  // The peeked bytes sit at the buffer's end after the `before` bytes already read; a count larger
  // than the buffer is ignored.
  if (HeadComplete() || count == 0 || count > buffer->GetSize()) return;
  const unsigned long before = buffer->GetSize() - count;
  const char* fresh = buffer->GetPointer() + before;
  const char* stop = m_parser.Render(fresh, count);
  // Drops the peeked copy; the read below appends exactly `take` of those bytes. With 100 bytes
  // held and 50 peeked, a head ending 20 bytes in reads 20, keeps a 120-byte head and leaves 30 in
  // the stream.
  buffer->SetSize(before);
  unsigned long take = count;
  if (HeadComplete()) {
    take = static_cast<unsigned long>(stop - fresh);
    // The head completed without using any fresh byte, so nothing would be read and the exchange
    // cannot advance.
    if (take == 0) {
      std::printf("error left ==0\r");
      std::fflush(stdout);
      Refuse("the head ended before the newest bytes");
      return;
    }
  }
  // The limit covers the whole head read so far, not just this step.
  if (before + take > kMaxHeadBytes) {
    Refuse("request head too long");
    return;
  }
  m_stream.Read(buffer, take, kInfiniteMs);
}

void CDecideTcpClientType::OnRead(IBuffer* buffer) {
  if (!HeadComplete()) {
    // A full buffer grows by kHeadStep before the next peek; a failed growth closes the stream.
    if (buffer->GetFreeSize() == 0 && !buffer->Realloc(buffer->GetBufferSize() + kHeadStep)) {
      Refuse("no buffer for the request head");
      return;
    }
    m_stream.Peek(buffer, buffer->GetFreeSize(), kInfiniteMs);
    return;
  }
  // Cleared before DecideClient so that a false answer may start ReadNext again.
  m_bInRead = false;
  // Keeps the head buffer referenced while DecideClient runs and after m_head is cleared.
  CRefObj<IBuffer> head(buffer);
  if (DecideClient(m_request, head.get())) {
    m_decided = true;
    m_head = nullptr;
    return;
  }
  // DecideClient answered false, which happens only for an empty version: a new head is read into
  // a fresh buffer.
  ReadNext();
}

// --- deciding ---

CHttpDecideTcpClientType::CHttpDecideTcpClientType(IBaseStream& stream, CRemtCtrlClient* endpoint, std::string name,
                                                   Origin origin, std::string controller)
    : CDecideTcpClientType(stream),
      m_endpoint(endpoint),
      m_name(std::move(name)),
      m_origin(origin),
      m_controller(std::move(controller)),
      m_filter(new QueryAddressFilter(stream, endpoint)) {}

// The address that names the controller differs by origin; an unlisted origin gives an empty
// string.
std::string CHttpDecideTcpClientType::ControllerAddress() const {
  switch (m_origin) {
    case Origin::kDirect:
      return m_stream.GetPeerName();
    case Origin::kRelayed:
      return m_name;  // the controller address the registration server named
    case Origin::kP2PServer:
      return m_controller;
  }
  return "";
}

void CHttpDecideTcpClientType::Settle() {
  if (m_deadline) m_deadline->Settle();
}

bool CHttpDecideTcpClientType::OnConnect() {
  // Only direct peers face the address filter; a refused one is closed and no head is read.
  // HoldSeat ignores a null seat.
  if (!AdmitAcceptedStream(m_endpoint, m_stream, m_origin == Origin::kDirect, m_deadline)) return false;
  if (m_deadline) m_deadline->HoldSeat(m_seat);
  return true;
}

void CHttpDecideTcpClientType::OnDisconnect() { Settle(); }

// A missing URL is filtered as an empty one.
bool CHttpDecideTcpClientType::FilterRequest(const char* url) { return m_filter->FilterRequest(url ? url : ""); }

bool CHttpDecideTcpClientType::DecideClient(const CRequestHandler& request, IBuffer* head) {
  const char* host = request.Header("Host", 0);
  // Query, URI and content pass through MaskLoggedSecrets before logging.
  flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "[%s] request host:%s, url: %s, query:%s, content:%s", "DecideClient",
                              host ? host : "", MaskLoggedSecrets(request.Uri()).c_str(),
                              MaskLoggedSecrets(request.Query()).c_str(),
                              MaskLoggedSecrets(request.Content()).c_str());
  const std::string version = request.Version();
  // An empty version comes from a first line the parser refused; false asks OnRead for another
  // head.
  if (version.empty()) return false;
  if (version == "HTTP/1.1" || version == "HTTP/1.0") return DecideHttp(request, head);
  if (IsForwardVersion(version)) return DecideForward(request, false);
  if (version == kTcpP2PVersion) return DecideForward(request, true);
  CLogRateLimit::network().write("", "acceptor unknown version", LOG_LEVEL_WARNING,
                                 "[Acceptor] %s: unknown version %s, closed", m_stream.GetPeerName(), version.c_str());
  // The deadline ends short of the gate before the stream is closed; true, as the stream is dealt
  // with.
  Settle();
  m_stream.Disconnect(0);
  return true;
}

bool CHttpDecideTcpClientType::DecideForward(const CRequestHandler& request, bool p2p) {
  // The forward decorator wraps this stream and takes the decider's name as its peer name.
  velk::CForwardStream* forward = StreamDecorator<velk::CForwardStream>(&m_stream);
  forward->SetPeerName(m_name);
  const bool relayed = m_origin == Origin::kRelayed;
  const char* session = request.Header("MultiChannelSession", 0);
  if (session) {
    flogger::s_logger.write_log(LOG_LEVEL_DEBUG,
                                p2p ? "[Acceptor][HTTP] new RC tcp p2p plugin connection(MultiChannel) %s"
                                    : "[Acceptor][HTTP] new RC tcp forward plugin connection(MultiChannel) %s",
                                forward->GetPeerName());
    bool first = false;
    CRefObj<CMultiChannelStream> multi =
        m_endpoint ? m_endpoint->JoinMultiChannelStream(session, ControllerAddress(), &first) : nullptr;
    if (!multi) {
      Settle();
      m_stream.Disconnect(0);
      return true;
    }
    const bool bound = p2p ? multi->BindP2PStream(forward, nullptr, nullptr)
                           : multi->BindForwardStream(forward, nullptr, nullptr);
    // A failed bind already closed the stream, so only the deadline is ended.
    if (!bound) {  // the multi-channel stream closed it
      Settle();
      return true;
    }
    // Only a stream that a relayed channel opened logs on without a session.
    if (!p2p && relayed && first) multi->MarkForwardRelayed();
    // An empty question, or no deadline, ends the deadline now; AwaitLogon itself passes the gate
    // when the logon is already admitted.
    std::function<bool()> pending = MultiChannelLogonPending(multi.get());
    if (m_deadline && pending) {
      m_deadline->AwaitLogon(std::move(pending));
    } else {
      Settle();
    }
    IBaseStream::IBaseHandler* channel = forward->Handler();
    // The stream connected before the decorator existed, so its new handler is told of the connect
    // by hand.
    if (channel) channel->Handle(forward, IBaseStream::client_connect, nullptr, 0);
    return true;
  }
  flogger::s_logger.write_log(LOG_LEVEL_DEBUG,
                              p2p ? "[Acceptor][HTTP] new RC tcp p2p plugin connection %s"
                                  : "[Acceptor][HTTP] new RC tcp forward plugin connection %s",
                              forward->GetPeerName());
  // The callback holds its own reference to the deadline, so LogonDone can run after the decider
  // is gone; it stays empty without a deadline.
  std::function<void()> logged_in;
  if (m_deadline) {
    CRefObj<CAcceptDeadline> deadline = m_deadline;
    logged_in = [deadline] { deadline->LogonDone(); };
  }
  std::function<bool()> pending = InstallTcpPluginStream(forward, m_endpoint, relayed, std::move(logged_in));
  if (m_deadline && pending) {
    m_deadline->AwaitLogon(std::move(pending));
  } else {
    Settle();
  }
  return true;
}

bool CHttpDecideTcpClientType::DecideHttp(const CRequestHandler& request, IBuffer* head) {
  flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "[Acceptor][HTTP] new RC HTTP connection %s,%s", m_name.c_str(),
                              MaskLoggedSecrets(request.Uri()).c_str());
  // True means the filter took the request, so nothing more is awaited.
  if (FilterRequest(request.Uri().c_str())) {
    flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "[Acceptor][HTTP] http request filter ok.");
    Settle();
    return true;
  }
  const std::string plugin = DecidePluginNameByPath(request.Path());
  const char* cookie = request.Header("Cookie", 0);
  // The session is the CID value of the Cookie header, empty when there is none.
  const std::string session = CValueSeparater_T<char>(cookie, ';', '=').Value("CID");
  CRefObj<IPluginManagerRaw> manager = m_endpoint ? m_endpoint->PluginManager() : nullptr;
  if (!manager) {
    Settle();
    CLogRateLimit::network().write("", "acceptor no plugin manager", LOG_LEVEL_WARNING,
                                   "[Acceptor][HTTP] no plugin manager for %s, closed", m_name.c_str());
    m_stream.Disconnect(0);
    return true;
  }
  // A request with a live session passes the gate; any other stays short of
  // it, closable for room and under the page's idle limit, answered or not.
  std::shared_ptr<CControllerSessions> sessions = m_endpoint->Sessions();
  // Live needs a non-empty session, the endpoint's sessions and a match for this peer.
  const bool live = !session.empty() && sessions && sessions->Live(session.c_str(), m_stream.GetPeerName());
  // The seat passes the gate before any hook or plugin sees the request.
  if (m_deadline && live) m_deadline->LogonDone();
  // A hook that takes the request leaves a request without a live session under the page idle
  // limit.
  if (manager->HookHttpRequest(request, m_stream, head)) {
    flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "[Acceptor][HTTP] hook request ok.");
    if (m_deadline && !live) m_deadline->AwaitIdle(m_endpoint->PageIdleMs());
    return true;
  }
  // Otherwise the stream is wrapped twice, forward then raw HTTP; `hold` keeps the raw stream
  // alive through registration and the head bytes go with it.
  velk::CForwardStream* forward = StreamDecorator<velk::CForwardStream>(&m_stream);
  forward->SetPeerName(m_name);
  velk::CRawHttpStream* raw = StreamDecorator<velk::CRawHttpStream>(static_cast<IBaseStream*>(forward));
  CRefObj<velk::CRawHttpStream> hold(raw);
  raw->HoldBuffer(head);
  // The reactor that drives accepted streams reads on for a plugin that held
  // its stream back, not the plugin's thread.
  raw->ResumeOn(m_endpoint->Reactor());
  // Before the plugin has the stream: no other thread delivers on it yet.
  if (m_deadline && !live) m_deadline->AwaitIdle(m_endpoint->PageIdleMs());
  // The raw stream gets the connect by hand, then registers as a raw HTTP client under the session
  // and the plugin named by the path.
  raw->Handle(forward, IBaseStream::client_connect, nullptr, 0);
  manager->RegisterClient(raw, PLUGIN_NETWORK_RAW_HTTP, session.c_str(), plugin.c_str(), nullptr);
  return true;
}
