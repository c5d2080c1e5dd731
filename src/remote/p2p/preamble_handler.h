// The text preambles written on a new connection to a P2P server ("POST
// remote ...") and to a forward server ("POST forward?<query> ..."), each
// followed directly by the binary protocol; no answer is awaited.
//
// CPreambleHandler is a pass-through decorator: built with StreamDecorator
// over the connecting stream, it writes the preamble when the stream reports
// client_connect, and once the preamble has gone out (write_completed) it
// makes its own handler the stream's handler and hands that handler the
// client_connect it held back. Until then only client_disconnect is passed
// on. Requests go straight to the inner stream.
//
// The texts come from servers and settings: one holding CR, LF, a space or
// another control byte would change the request line, so ValidPreambleText
// screens them and the callers refuse such a connection before it starts.
//
// Threading: notifications on the inner stream's reactor thread; the texts
// are set before the connection starts.
#pragma once

#include <atomic>
#include <string>

#include "core/stream/stream.h"
#include "core/stream/stream_interface_proxy.h"

// True for a text without control bytes, spaces or DEL (empty is fine).
bool ValidPreambleText(const std::string& text);

class CPreambleHandler : public CStreamInterfaceProxy, public IBaseStream::IBaseHandler, public CHandlerImpl {
 public:
  explicit CPreambleHandler(IBaseStream& inner) : CStreamInterfaceProxy(&inner) {}
  CPreambleHandler(const CPreambleHandler&) = delete;
  CPreambleHandler& operator=(const CPreambleHandler&) = delete;

  IBaseStream::IHandlerImpl* HandlerImpl() override { return this; }

  using IBaseStream::IBaseHandler::Handle;
  bool Handle(IBaseStream* stream, IBaseStream::NotifyType code, IBuffer* buffer, unsigned long count) override;

 protected:
  // The whole preamble, CR LF CR LF included.
  virtual std::string Preamble() const = 0;

 private:
  std::atomic<bool> m_steppedOut{false};
};

// "POST forward?" query " " version CR LF "Host: " host CR LF CR LF.
class CPreConnectProxySvrHandler : public CPreambleHandler {
 public:
  using CPreambleHandler::CPreambleHandler;

  // Builds the decorator over `stream` and keeps the texts.
  static CPreConnectProxySvrHandler* Decorate(IBaseStream* stream, const char* query, const char* host,
                                              const char* version);

 protected:
  std::string Preamble() const override;

 private:
  std::string m_host;
  std::string m_query;
  std::string m_version;
};
