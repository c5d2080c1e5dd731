#include "remote/endpoint/p2p_logon_listener.h"

#include <arpa/inet.h>

#include <cstdio>
#include <utility>

#include "core/base/deadline.h"
#include "core/base/file_log.h"
#include "core/buffer/mem_alloctor.h"

namespace {

// The part after the first ':' of a configured server text; empty without one.
std::string PortOf(const std::string& server) {
  const size_t colon = server.find(':');
  return colon == std::string::npos ? std::string() : server.substr(colon + 1);
}

}  // namespace

const char CP2PEventListener::kRefusal[] =
    "HTTP/1.1 400 Bad Request\r\n"
    "Cache-Control: no-cache\r\n"
    "Pragma: no-cache\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

CP2PEventListener::CP2PEventListener(CRefObj<IBaseStream> query, std::string udp_server, std::string http_server,
                                     std::string sid, int mode, int kind, AnsweredFlag answered)
    : m_answered(answered ? std::move(answered) : std::make_shared<std::atomic<bool>>(false)) {
  m_query = std::move(query);
  m_udpServer = std::move(udp_server);
  m_httpServer = std::move(http_server);
  m_sid = std::move(sid);
  m_mode = mode;
  m_kind = kind;
}

CP2PEventListener::~CP2PEventListener() {
  // The answer goes out before the stream closes. A query never answered
  // belongs to the caller that could not start its logon: it writes the
  // refusal and closes the stream itself. A query handed to a fallback is
  // the fallback's: it may have answered already and last on.
  if (m_query && Answered() && !m_handedOver.load() && !m_query->IsClosed()) {
    m_query->Write(static_cast<IBuffer*>(nullptr), 0, kInfiniteMs);
  }
}

std::string CP2PEventListener::GenerateP2PIPAddress(unsigned int index, const char* ip) const {
  const std::string address = ip ? ip : "";
  const std::string number = std::to_string(index);
  std::string text;
  if (m_kind == kOverUdp && (m_mode & 1)) {
    text += "UdpAddress=ZKSRC://" + address + ":" + PortOf(m_udpServer) + "/" + number + "/;";
  }
  if (m_mode & 2) {
    text += (m_mode & 4) ? "HttpsAddress=ZKSRC_HTTPS://" : "HttpsAddress=ZKSRC_HTTP://";
    text += address + ":" + PortOf(m_httpServer) + "/" + number + "/;";
  }
  return text + "MultiChannel=1;UsingMultiChannel://;";
}

std::string CP2PEventListener::GenerateP2PDomainAddress(unsigned int index) const {
  const std::string number = std::to_string(index);
  std::string text;
  if (m_kind == kOverUdp && (m_mode & 1)) text += "UdpAddress=ZKSRC://" + number + "." + m_udpServer + "/;";
  if (m_mode & 2) {
    text += (m_mode & 4) ? "HttpsAddress=ZKSRC_HTTPS://" : "HttpsAddress=ZKSRC_HTTP://";
    text += number + "." + m_httpServer + "/;";
  }
  return text + "MultiChannel=1;UsingMultiChannel://;";
}

bool CP2PEventListener::AnswerOnce(const std::string& reply) {
  if (m_answered->exchange(true)) return false;
  if (!m_query) return false;
  CRefObj<IBuffer> buffer = cpy2buf(reply.data(), reply.size());
  return buffer && m_query->Write(buffer.get(), buffer->GetSize(), kInfiniteMs) >= 0;
}

bool CP2PEventListener::OnP2PLogOK(unsigned int index, const char* server) {
  if (Answered()) return false;
  std::string text;
  if (index != 0) {
    const std::string seen = server ? server : "";
    const size_t colon = seen.find(':');
    const std::string ip = colon == std::string::npos ? std::string() : seen.substr(0, colon);
    const in_addr_t address = ip.empty() ? INADDR_NONE : inet_addr(ip.c_str());
    if (server && address != INADDR_NONE && address != 0) {
      text = GenerateP2PIPAddress(index, ip.c_str());
    } else {
      text = GenerateP2PDomainAddress(index);
    }
  }
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) +
                            "\r\nContent-Type: text/html;\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n\r\n" +
                            text;
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[RC] access address %s", text.c_str());
  return AnswerOnce(reply);
}

bool CP2PEventListener::OnP2PLogFailed() { return AnswerOnce(kRefusal); }

CRemtCtrlClient::CP2PStreamListener::CP2PStreamListener(CRemtCtrlClient* endpoint, CRefObj<IBaseStream> query,
                                                        std::string udp_server, std::string http_server,
                                                        std::string sid, int mode, int kind, AnsweredFlag answered)
    : CP2PEventListener(std::move(query), std::move(udp_server), std::move(http_server), std::move(sid), mode, kind,
                        std::move(answered)),
      m_endpoint(endpoint) {}

bool CRemtCtrlClient::CP2PStreamListener::OnP2PStreamDisconnect() {
  if (!Answered()) {
    if (m_kind == kOverUdp) {
      // The UDP entry stays until the TCP logon that replaces it ends.
      // Handed over before the start: the fallback may answer before
      // StartTcpLogon returns.
      m_handedOver = true;
      if (m_endpoint && m_endpoint->StartTcpLogon(m_httpServer, m_sid, (m_mode & 4) ? 6 : 2, m_query, m_answered)) {
        return true;
      }
      m_handedOver = false;
    }
    // A TCP logon that ended unanswered, or a fallback that could not start.
    OnP2PLogFailed();
  }
  if (!m_endpoint) return true;
  std::printf("tcp handler size:%zuudp handler size:%zu", m_endpoint->TcpP2PLogonCount(),
              m_endpoint->UdpP2PLogonCount());
  m_endpoint->EraseP2PLogons(m_query.get());
  std::printf("tcp handler size:%zuudp handler size:%zu", m_endpoint->TcpP2PLogonCount(),
              m_endpoint->UdpP2PLogonCount());
  std::fflush(stdout);
  return true;
}
