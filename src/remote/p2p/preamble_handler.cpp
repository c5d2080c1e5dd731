/*
 * Writes a text request line ahead of a binary protocol. ValidPreambleText screens the texts.
 * CPreambleHandler writes the preamble on client_connect and steps out of the handler path after
 * the first write_completed. It then replays client_connect to the handler it wraps.
 * CPreConnectProxySvrHandler supplies the forward server's text from the query, host and version
 * it keeps.
 */
#include "remote/p2p/preamble_handler.h"

#include "core/base/deadline.h"
#include "core/buffer/mem_alloctor.h"
#include "core/stream/stream_decorator.h"

bool ValidPreambleText(const std::string& text) {
  for (unsigned char c : text) {
    // Bytes up to 0x20 (controls and space) and DEL are refused; bytes from 0x80 up pass because c
    // is unsigned.
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool CPreambleHandler::Handle(IBaseStream*, IBaseStream::NotifyType code, IBuffer*, unsigned long) {
  switch (code) {
    case IBaseStream::client_connect: {
      const std::string text = Preamble();
      CRefObj<IBuffer> buffer = cpy2buf(text.data(), text.size());
      // Both a missing buffer and a failed write drop the connection, so the wrapped handler never
      // sees client_connect.
      if (!buffer || m_inner->Write(buffer.get(), buffer->GetSize(), kInfiniteMs) < 0) m_inner->Disconnect(0);
      return true;
    }
    case IBaseStream::write_completed: {
      // Only the preamble is written while this decorator is in the path.
      if (m_steppedOut.exchange(true)) return true;
      IBaseStream::IBaseHandler* next = Handler_impl();
      // The handler is installed before client_connect is replayed, so notifications caused by
      // that handler's own writes reach it directly.
      m_inner->Handler(next);
      if (next) next->Handle(m_inner, IBaseStream::client_connect, nullptr, 0);
      return true;
    }
    case IBaseStream::client_disconnect: {
      IBaseStream::IBaseHandler* next = Handler_impl();
      // A disconnect before stepping out is passed on with this decorator as the stream.
      return next ? next->Handle(this, code, nullptr, 0) : true;
    }
    default:
      return true;
  }
}

CPreConnectProxySvrHandler* CPreConnectProxySvrHandler::Decorate(IBaseStream* stream, const char* query,
                                                                 const char* host, const char* version) {
  CPreConnectProxySvrHandler* handler = StreamDecorator<CPreConnectProxySvrHandler>(stream);
  if (!handler) return nullptr;
  handler->m_query = query ? query : "";
  handler->m_host = host ? host : "";
  handler->m_version = version ? version : "";
  return handler;
}

std::string CPreConnectProxySvrHandler::Preamble() const {
  // Example: query "a=1", version "HTTP/1.1", host "h" give "POST forward?a=1 HTTP/1.1\r\nHost:
  // h\r\n\r\n".
  return "POST forward?" + m_query + " " + m_version + "\r\nHost: " + m_host + "\r\n\r\n";
}
