#include "core/proxy/http_proxy_connector.h"

#include <cctype>
#include <cstring>

#include "core/codec/base64.h"

namespace {

// True when the reply's status line is "HTTP/1.x 200" or "HTTP/1.x 206" (any
// letter case), followed by a space or the line's end.
bool StatusAccepted(const std::string& reply) {
  std::string line = reply.substr(0, reply.find("\r\n"));
  for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (line.compare(0, 9, "http/1.0 ") != 0 && line.compare(0, 9, "http/1.1 ") != 0) return false;
  std::string code = line.substr(9, 3);
  if (code != "200" && code != "206") return false;
  return line.size() == 12 || line[12] == ' ';
}

}  // namespace

void CHttpProxyConnector::StartHandshake() {
  if (!UsableDestination(m_dest)) return Refuse("http", "unusable destination");
  // The destination is "host:port" already; Host names it the same way.
  std::string request = "CONNECT " + m_dest + " HTTP/1.0\r\nHost: " + m_dest + "\r\n";
  if (!m_user.empty() && !m_password.empty()) {
    std::string credentials = m_user + ":" + m_password;
    // Base64 needs 4 characters per 3 bytes; the form must fit, never be cut.
    if ((credentials.size() + 2) / 3 * 4 > kMaxAuthBase64) return Refuse("http", "credentials too long");
    char encoded[kMaxAuthBase64 + 1];
    std::memset(encoded, 0, sizeof encoded);
    base64_encode(credentials.data(), credentials.size(), encoded, sizeof encoded);
    request += "Proxy-Authorization: Basic ";
    request += encoded;
    request += "\r\n";
  }
  request += "\r\n";
  m_reply.clear();
  if (Send(request.data(), request.size())) ReadBytes(1);
}

void CHttpProxyConnector::OnReply(IBuffer* buffer) {
  if (!buffer || buffer->GetSize() < 1) return;
  m_reply.push_back(buffer->GetPointer()[buffer->GetSize() - 1]);
  if (m_reply.size() > 3 && m_reply.compare(m_reply.size() - 4, 4, "\r\n\r\n") == 0) {
    if (!StatusAccepted(m_reply)) {
      std::string status = m_reply.substr(0, m_reply.find("\r\n"));
      return Refuse("http", status.c_str());
    }
    return HandOver();
  }
  if (m_reply.size() >= kMaxReplyHeadBytes) return Refuse("http", "reply head too long");
  ReadBytes(1);
}
