/*
 * Implements the reading half of the page handlers: bytes from Begin or from read notifications go
 * through Feed into the parser, which fills m_request. Complete decides when HandleRequest runs,
 * and m_begun, m_handled and m_refused then decide whether further reads are posted or their bytes
 * ignored. The answer helpers build whole HTTP responses and queue them on the same stream.
 */
#include "service/http/local_control_stream.h"

#include "core/base/file_log.h"
#include "core/base/log_rate_limit.h"
#include "core/base/tick.h"
#include "core/buffer/mem_alloctor.h"
#include "remote/endpoint/controller_sessions.h"

bool CLocalControlStream::CCRequestHandlerWithContent::OnReceiveContent(const char* data, unsigned long length,
                                                                        const char** end) {
  // Refuses a piece that would take the body kept so far past kMaxBodyBytes, consuming none of it:
  // with 65000 bytes kept, a 1024-byte piece makes 66024 and is refused, and Feed then sees
  // TooLong and closes the stream.
  if (m_content.size() + length > kMaxBodyBytes) {
    m_tooLong = true;
    if (end) *end = data;
    return false;
  }
  return CHttpHandler::OnReceiveContent(data, length, end);
}

void CLocalControlStream::CCRequestHandlerWithContent::Reset() {
  Clear();
  m_tooLong = false;
}

// m_request is declared before m_parser, so it already exists when the parser is given its
// address.
CLocalControlStream::CLocalControlStream(IBaseStream& stream) : m_stream(stream), m_parser(&m_request) {}

std::string CLocalControlStream::GenerateSession() { return CControllerSessions::NewSessionId(); }

void CLocalControlStream::Begin(IBuffer* received) {
  if (m_begun) return;
  m_begun = true;
  if (received && received->GetSize() > 0) Feed(received->GetPointer(), received->GetSize());
  if (m_refused) return;
  if (Complete()) {
    m_handled = true;
    HandleRequest(m_request);
    m_request.Reset();
  }
  // Posted even after an answer so the peer's close is still seen; read_tranf ignores the bytes
  // once m_handled is set.
  ReadNext();
}

bool CLocalControlStream::Handle(IBaseStream*, IBaseStream::NotifyType code, IBuffer* buffer, unsigned long count) {
  switch (code) {
    case IBaseStream::client_connect:
      OnConnect();
      if (!m_begun) {
        m_begun = true;
        ReadNext();
      }
      return true;
    case IBaseStream::client_disconnect:
      OnDisconnect();
      return true;
    case IBaseStream::read_tranf:
      // The new bytes are the last `count` of the buffer; a count larger than the buffer is
      // ignored rather than reaching before its start.
      if (m_handled || m_refused || !buffer || count > buffer->GetSize()) return true;
      Feed(buffer->GetPointer() + buffer->GetSize() - count, count);
      if (!m_refused && Complete()) {
        m_handled = true;
        HandleRequest(m_request);
      }
      return true;
    case IBaseStream::read_completed:
      ReadNext();
      return true;
    default:
      return true;
  }
}

void CLocalControlStream::Feed(const char* data, unsigned long length) {
  // Counted by the state a piece arrives in, before Render: a 1024-byte piece holding the end of
  // the head and the start of the body counts whole.
  if (m_parser.State() < CHttpParser::STATE_CONTENT) m_headBytes += length;
  m_parser.Render(data, length);
  const bool head_too_long = m_parser.State() < CHttpParser::STATE_CONTENT && m_headBytes > kMaxHeadBytes;
  if (head_too_long || m_request.TooLong() || m_parser.Failed()) {
    m_refused = true;
    CLogRateLimit::network().write("", "http request over its bounds", LOG_LEVEL_WARNING,
                                   "[http] %s: request over its bounds, closed", m_stream.GetPeerName());
    m_stream.Disconnect(0);
  }
}

bool CLocalControlStream::Complete() const {
  const int state = m_parser.State();
  if (state == CHttpParser::STATE_COMPLETE) return true;
  // A GET is answered once its head is parsed, without waiting for a body; other methods wait for
  // the whole message. The >= relies on the parser's states being ordered.
  return m_request.Method() == CRequestHandler::GET && state >= CHttpParser::STATE_CONTENT;
}

void CLocalControlStream::ReadNext() {
  if (m_refused || !m_stream.IsConnect()) return;
  CRefObj<IBuffer> next = g_pMemAlloctor->GetFreeBuffer(kReadPiece);
  if (!next) return;
  m_stream.Read(next.get(), kReadPiece, kInfiniteMs);
}

const char CLocalControlStream::kRedirectPage[] =
    "<html><head><meta http-equiv=\"Refresh\" content=\"0; url=/\" /></head><body><p>Redirecting...</p></body></html>";

std::string CLocalControlStream::OkAnswer(const std::string& text, const std::string& cookie) {
  std::string answer = "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/html\r\n";
  if (!cookie.empty()) answer += "Set-Cookie: CID=" + cookie + "\r\nSet-Cookie: VER=33568\r\n";
  // Content-Length counts the bytes of text: a 10-byte text gives "Content-Length: 10".
  return answer + "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
}

void CLocalControlStream::WriteText(const std::string& text) {
  CRefObj<IBuffer> out = g_pMemAlloctor->GetFreeBuffer(static_cast<unsigned long>(text.size()));
  // When no buffer is available the answer is not written.
  if (!out) return;
  if (!text.empty()) memcpy(out->GetPointer(), text.data(), text.size());
  out->SetSize(static_cast<unsigned long>(text.size()));
  m_stream.Write(out.get(), static_cast<unsigned long>(text.size()), kInfiniteMs);
}

void CLocalControlStream::CloseAfterWrites() { m_stream.Write(static_cast<IBuffer*>(nullptr), 0, kInfiniteMs); }

std::string CLocalControlStream::PeerAddress() const {
  std::string peer = m_stream.GetPeerName();
  const size_t colon = peer.rfind(':');
  return colon == std::string::npos ? peer : peer.substr(0, colon);
}
