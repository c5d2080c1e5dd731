/*
 * Implements the HTTP framing of the RPC connections on top of the stream's notifications.
 * message_handler turns connect, disconnect and write-completion notices into on_connect,
 * on_disconnect and on_sent, and counts the bytes written but not yet reported sent.
 * http_request_handler is the server side. It parses requests with its own header reader and
 * checks once per request that Host and Origin name this connection's own end. It answers
 * malformed, oversized or foreign requests with a reply and then closes, and it holds input and
 * stops reading while too many reply bytes are still unsent. http_response_handler is the client
 * side: it parses replies and hands each decoded body to on_message.
 */
#include "protocol/rpc/rpc_message_handler.h"

#include <strings.h>

#include <cstdio>

#include "core/base/tick.h"
#include "core/buffer/buffer.h"
#include "core/buffer/mem_alloctor.h"
#include "core/codec/url_code.h"
#include "protocol/wire_constants.h"

namespace rpc {

namespace {

// The bytes a read_tranf notification brought: the last `count` bytes of the
// buffer's used part.
bool received_bytes(IBuffer* buffer, unsigned long count, const char** data) {
  // A count larger than the used part would point before the buffer's start, so such a notice is
  // ignored. For example, with 100 bytes used and count 30, the data is bytes 70 to 99.
  if (buffer == nullptr || count == 0 || count > buffer->GetSize()) return false;
  *data = buffer->GetPointer() + buffer->GetSize() - count;
  return true;
}

}  // namespace

// ---- message_handler --------------------------------------------------------

message_handler::message_handler(IBaseStream& stream, std::string host) : m_host(std::move(host)), m_stream(stream) {}

// Any other notice is accepted and ignored here; the derived classes handle the read notices
// before delegating.
bool message_handler::Handle(IBaseStream*, IBaseStream::NotifyType code, IBuffer*, unsigned long count) {
  if (code == IBaseStream::client_disconnect) {
    on_disconnect();
  } else if (code == IBaseStream::client_connect) {
    on_connect();
  } else if (code == IBaseStream::write_completed) {
    // count is the size of the finished write, so the backlog falls as each queued buffer leaves.
    m_unsent -= static_cast<long>(count);
    on_sent();
  }
  return true;
}

int message_handler::write_message(const protocol::message__& message) {
  std::string text = protocol::http_text(message, m_host);
  write_text(text);
  // The return value is the length of the framed text, whether or not the write succeeded.
  return static_cast<int>(text.size());
}

void message_handler::write_text(const std::string& text) {
  CRefObj<IBuffer> buffer = cpy2buf(text.data(), text.size());
  if (!buffer) return;
  // Counted before the write: its completion may be reported inside it.
  long size = static_cast<long>(text.size());
  m_unsent += size;
  // A -1 from a stream that is still connected leaves the bytes counted, as the write is taken to
  // be pending. Only when the stream is gone is the count taken back.
  if (m_stream.Write(buffer.get(), static_cast<unsigned long>(size), kInfiniteMs) == -1 && !m_stream.IsConnect()) {
    m_unsent -= size;  // never queued
  }
}

// ---- http_request_handler ---------------------------------------------------

bool http_request_handler::request_reader::OnReceiveHeader(const char* name, const char* value) {
  // The counts let from_own_origin reject repeated Host or Origin headers; only the last value is
  // kept.
  if (strcasecmp(name, "Host") == 0) {
    host = value;
    ++host_count;
  } else if (strcasecmp(name, "Origin") == 0) {
    origin = value;
    ++origin_count;
  } else if (strcasecmp(name, "Content-Length") == 0) {
    has_length = true;
    unsigned long long n = 0;
    // Digits are read up to the first non-digit, and the loop stops once the limit is passed, so n
    // cannot overflow. For example, "12abc" reads as 12, and a value with no leading digits reads
    // as 0.
    for (const char* p = value; *p >= '0' && *p <= '9'; ++p) {
      n = n * 10 + static_cast<unsigned>(*p - '0');
      if (n > kMaxRequestContentBytes) break;
    }
    if (n > kMaxRequestContentBytes) too_large = true;
  } else if (strcasecmp(name, "Transfer-Encoding") == 0 && strcasecmp(value, "identity") != 0) {
    chunked = true;
  }
  // The base class still sees every header.
  return CRequestHandler::OnReceiveHeader(name, value);
}

bool http_request_handler::request_reader::OnReceiveContent(const char* data, unsigned long length, const char** end) {
  // Setting `end` to `data` and returning false stops consumption at the start of the body,
  // leaving those bytes for the next request.
  if (Method() == GET && !has_length) {
    // A GET carries no body unless it says how long one is: what follows its
    // head is the next request.
    bodyless = true;
    *end = data;
    return false;
  }
  // A body with no length, a chunked body or an oversized body is never read. feed checks
  // too_large before refuse_body, so an oversized body is answered as "request too large".
  if (!has_length || chunked || too_large) {
    refuse_body = true;
    *end = data;
    return false;
  }
  return CRequestHandler::OnReceiveContent(data, length, end);
}

void http_request_handler::request_reader::Clear() {
  // Every field is reset, so counts and flags from one request never carry into the next request
  // on the same connection.
  CRequestHandler::Clear();
  host.clear();
  origin.clear();
  host_count = 0;
  origin_count = 0;
  has_length = false;
  chunked = false;
  too_large = false;
  bodyless = false;
  refuse_body = false;
}

http_request_handler::http_request_handler(IBaseStream& stream) : message_handler(stream), m_parser(&m_reader) {}

bool http_request_handler::Handle(IBaseStream* stream, IBaseStream::NotifyType code, IBuffer* buffer,
                                  unsigned long count) {
  switch (code) {
    case IBaseStream::read_completed:
      m_reading = false;
      // Each finished read posts the next one unless the connection is refused or paused; on_sent
      // restarts reading after a pause.
      if (!m_refused && !m_paused) request_read(kRequestReadBytes);
      return true;
    case IBaseStream::read_tranf: {
      const char* data = nullptr;
      // Once a connection is refused, any bytes still arriving are dropped.
      if (m_refused || !received_bytes(buffer, count, &data)) return true;
      if (m_paused) {
        // The rest of the outstanding read (at most one read's worth).
        m_held.append(data, count);
      } else {
        feed(data, count);
      }
      return true;
    }
    default:
      return message_handler::Handle(stream, code, buffer, count);
  }
}

void http_request_handler::request_read(unsigned long bytes) {
  m_reading = true;
  // m_reading stays true after a failed read on a live stream, so on_sent does not post a second
  // read.
  if (stream().Read(nullptr, bytes, kInfiniteMs) == -1 && !stream().IsConnect()) m_reading = false;
}

void http_request_handler::on_sent() {
  // Inside feed() the backlog is checked before each request anyway.
  if (!m_paused || m_feeding || m_refused || unsent_bytes() > kMaxUnsentReplyBytes) return;
  // The held bytes are fed before any new read, which keeps requests in order; feed may pause
  // again and hold them once more.
  m_paused = false;
  std::string held;
  held.swap(m_held);
  feed(held.data(), held.size());
  // A read is posted only when none is outstanding; otherwise that read's read_completed posts the
  // next one.
  if (!m_paused && !m_refused && !m_reading && stream().IsConnect()) request_read(kRequestReadBytes);
}

void http_request_handler::feed(const char* data, size_t length) {
  // The guard keeps m_feeding set for the whole call, including early returns, so an on_sent
  // reached from a write inside on_message does not re-enter feed.
  struct Feeding {
    bool& flag;
    explicit Feeding(bool& f) : flag(f) { flag = true; }
    ~Feeding() { flag = false; }
  } feeding(m_feeding);
  while (length > 0 && !m_refused) {
    if (m_limitUnsent && unsent_bytes() > kMaxUnsentReplyBytes) {
      // A client that sends requests without reading the replies would make
      // them pile up here without bound: hold the rest and stop reading
      // until the stream has sent enough (on_sent).
      m_held.append(data, length);
      m_paused = true;
      return;
    }
    // Render consumes at most the current request; the loop handles any pipelined bytes after it.
    const char* end = m_parser.Render(data, static_cast<unsigned long>(length));
    size_t used = static_cast<size_t>(end - data);
    data = end;
    length -= used;
    // Counted per request, so the head limit below applies to each request separately.
    m_requestBytes += static_cast<unsigned long>(used);

    if (m_reader.too_large) return refuse("request too large");
    if (m_reader.refuse_body) return refuse("length required");
    // The origin check runs once, as soon as the head is complete and before on_message can see
    // the body. A GET without a length counts as complete at once.
    bool head_complete = m_parser.State() >= CHttpParser::STATE_CONTENT;
    bool complete = m_parser.State() == CHttpParser::STATE_COMPLETE || m_reader.bodyless;
    if ((head_complete || complete) && !m_headChecked) {
      if (!from_own_origin()) return forbid();
      m_headChecked = true;
    }
    if (!complete) {
      // No progress with bytes still left means the parser is stuck, which is treated like a parse
      // failure.
      if (m_parser.Failed() || (used == 0 && length > 0)) return refuse("bad request");
      // Only the head is bounded here; the body is bounded by the Content-Length limit.
      if (!head_complete && m_requestBytes > kMaxRequestHeadBytes) return refuse("request too large");
      continue;
    }
    int method = m_reader.Method();
    if (method != CRequestHandler::GET && !m_reader.has_length) return refuse("length required");
    // The content is copied before reset_request, which clears the reader that holds it.
    std::string content = m_reader.bodyless ? std::string() : std::string(m_reader.Content(), m_reader.ContentLength());
    // The parser is reset before on_message, so the next pipelined request starts clean even if
    // on_message writes replies.
    reset_request();
    // Other methods are never taken: dropped without an answer.
    if (method == CRequestHandler::POST || method == CRequestHandler::GET) {
      // The method is recorded for the derived handler's reply.
      m_method = method == CRequestHandler::POST ? "POST" : "GET";
      on_message(url_decode(content));
    }
    // on_message may close the stream, and nothing more is parsed after that.
    if (stream().IsClosed()) return;
  }
}

void http_request_handler::refuse(const char* text) {
  // From this point, read notices are ignored and feed stops.
  m_refused = true;
  std::fprintf(stderr, "recv invalid request %s\n", text);
  Json::Value body(Json::objectValue);
  body["message"] = text;
  protocol::message__ reply;
  reply.type = quorv::kRpcTypeReply;
  // The refusal goes out as a reply envelope on the server channel, for example with the body
  // {"message": "length required"}.
  reply.channel = quorv::kRpcServerChannel;
  reply.body = protocol::styled_text(body);
  write_message(reply);
  // Closes once the answer has gone out.
  stream().Write(static_cast<IBuffer*>(nullptr), 0, kInfiniteMs);
}

void http_request_handler::forbid() {
  m_refused = true;
  std::fprintf(stderr, "recv invalid request from a foreign host or origin\n");
  write_text("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // Closes once the answer has gone out.
  stream().Write(static_cast<IBuffer*>(nullptr), 0, kInfiniteMs);
}

bool http_request_handler::from_own_origin() const {
  // A request without Host comes from no browser; a browser always sends it.
  if (m_reader.host_count > 1 || m_reader.origin_count > 1) return false;
  // A request without a Host passes this step, but a Host that is present must name this end.
  if (m_reader.host_count == 1 && !own_host(m_reader.host, false)) return false;
  if (m_reader.origin_count == 0) return true;
  // "http://" authority, nothing after it; "null" (an opaque origin) and
  // every other scheme name another origin.
  static const char kScheme[] = "http://";
  const std::string& origin = m_reader.origin;
  if (origin.size() <= sizeof kScheme - 1 || strncasecmp(origin.c_str(), kScheme, sizeof kScheme - 1) != 0) {
    return false;
  }
  std::string authority = origin.substr(sizeof kScheme - 1);
  if (!authority.empty() && authority.back() == '/') authority.pop_back();
  // An origin without a port is one on port 80, another origin than ours.
  return own_host(authority, true);
}

bool http_request_handler::own_host(const std::string& host_and_port, bool port_required) const {
  // The connection's own end, "ip:port".
  std::string local = stream().GetStreamName() != nullptr ? stream().GetStreamName() : "";
  size_t colon = local.rfind(':');
  std::string local_ip = colon == std::string::npos ? std::string() : local.substr(0, colon);
  std::string local_port = colon == std::string::npos ? std::string() : local.substr(colon + 1);

  std::string name = host_and_port;
  colon = name.rfind(':');
  if (colon == std::string::npos && port_required) return false;
  if (colon != std::string::npos) {
    // The port must match exactly, and an unknown local port matches nothing. With local port
    // 9000, "localhost:9000" passes and "localhost:9001" fails.
    if (name.compare(colon + 1, std::string::npos, local_port) != 0 || local_port.empty()) return false;
    name.erase(colon);
  }
  if (name.empty()) return false;
  // Besides the two loopback names, only the connection's literal local address is accepted.
  return strcasecmp(name.c_str(), "localhost") == 0 || name == "127.0.0.1" || (!local_ip.empty() && name == local_ip);
}

void http_request_handler::reset_request() {
  m_parser.Reset();
  m_reader.Clear();
  m_requestBytes = 0;
  m_headChecked = false;
}

// ---- http_response_handler --------------------------------------------------

http_response_handler::http_response_handler(IBaseStream& stream, std::string host)
    : message_handler(stream, std::move(host)), m_parser(&m_reader) {}

bool http_response_handler::Handle(IBaseStream* stream, IBaseStream::NotifyType code, IBuffer* buffer,
                                   unsigned long count) {
  switch (code) {
    case IBaseStream::read_completed:
      // The same buffer is emptied and posted again for its whole capacity, so a read stays
      // outstanding until the stream closes.
      if (buffer != nullptr && !this->stream().IsClosed()) {
        buffer->SetSize(0);
        this->stream().Read(buffer, buffer->GetBufferSize(), kInfiniteMs);
      }
      return true;
    case IBaseStream::read_tranf: {
      const char* data = nullptr;
      // Replies are fed as they arrive, with no backlog check, since the client side only reads
      // answers.
      if (received_bytes(buffer, count, &data)) feed(data, count);
      return true;
    }
    default:
      return message_handler::Handle(stream, code, buffer, count);
  }
}

void http_response_handler::feed(const char* data, size_t length) {
  while (length > 0) {
    const char* end = m_parser.Render(data, static_cast<unsigned long>(length));
    size_t used = static_cast<size_t>(end - data);
    data = end;
    length -= used;
    if (m_parser.State() == CHttpParser::STATE_COMPLETE) {
      // The body is decoded before Clear, which drops the reader's content.
      std::string content = url_decode(std::string(m_reader.Content(), m_reader.ContentLength()));
      m_reader.Clear();
      // The parser is reset before on_message, so a reply that follows in the same bytes parses
      // from a clean state.
      m_parser.Reset();
      on_message(content);
      if (stream().IsClosed()) return;
      continue;
    }
    if (m_parser.Failed() || (used == 0 && length > 0)) {
      // Not HTTP: nothing more on this connection can be read.
      std::fprintf(stderr, "[rpcclient] unreadable reply, closing\n");
      // The connection is dropped instead of resynchronised, since the parser cannot find the
      // start of the next reply.
      stream().Disconnect(0);
      return;
    }
  }
}

}  // namespace rpc
