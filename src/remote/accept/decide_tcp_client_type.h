// The classification of an accepted TCP-like stream (a direct TCP
// connection, or a virtual stream of a forward tunnel) by its request head.
//
// CDecideTcpClientType reads exactly the bytes of the HTTP-style request head
// (peeking, feeding the parser, then consuming only what the parser used),
// so whatever follows the head (a binary plugin stream) stays unread for the
// handler installed next. CHttpDecideTcpClientType decides by the version
// token: a forward or TCP-P2P version becomes a plugin stream or a channel of
// a multi-channel stream; HTTP goes to the address filter, a hooked handler
// of the plugin manager, or a raw HTTP stream registered as a plugin; any
// other version is closed.
//
// Bounds: a head over kMaxHeadBytes closes the stream, and so does a head (or
// the plugin logon after it) not complete by the endpoint's deadline. A
// direct connection from a controller the address filter refuses is closed
// before anything is read.
//
// Lifetime and threading: the decider is the stream's handler, built with
// StreamDecorator; it runs on the stream's thread. Once it has decided it
// reads nothing more and the stream belongs to what it installed.
#pragma once

#include <string>

#include "core/base/reference.h"
#include "core/buffer/buffer.h"
#include "core/stream/stream.h"
#include "protocol/http/http_handler.h"
#include "protocol/http/http_parser.h"
#include "remote/accept/accept_deadline.h"
#include "remote/filter/http_filter.h"

class CRemtCtrlClient;

class CDecideTcpClientType : public IBaseStream::IBaseHandler {
 public:
  // A request head longer than this closes the stream.
  static constexpr unsigned long kMaxHeadBytes = 16384;
  // The first peek of a read pass, and the step the head buffer grows by.
  static constexpr unsigned long kHeadStep = 1024;

  explicit CDecideTcpClientType(IBaseStream& stream);
  CDecideTcpClientType(const CDecideTcpClientType&) = delete;
  CDecideTcpClientType& operator=(const CDecideTcpClientType&) = delete;

  using IBaseStream::IBaseHandler::Handle;
  bool Handle(IBaseStream* stream, IBaseStream::NotifyType code, IBuffer* buffer, unsigned long count) override;

  // A complete head: true when the stream has been handed on (or closed);
  // false starts a new read pass on the same stream. `head` holds the head's
  // bytes.
  virtual bool DecideClient(const CRequestHandler& request, IBuffer* head) = 0;
  // client_connect, before anything is read; false: the stream was closed
  // and nothing is read.
  virtual bool OnConnect() { return true; }
  virtual void OnDisconnect() {}

 protected:
  // Keeps the request line and headers, takes no body bytes, and keeps a
  // request line without a version (the version stays empty) so that its
  // head still completes.
  class CCRequestHandlerNoContent : public CRequestHandler {
   public:
    bool OnReceiveProtocol(const char* line, unsigned long length, const char** end) override;
    bool OnReceiveContent(const char* data, unsigned long length, const char** end) override;
  };

  IBaseStream& m_stream;  // the decider lives as its handler

 private:
  // Starts a read pass: a fresh request, parser and buffer, and a peek.
  void ReadNext();
  void OnPeeked(IBuffer* buffer, unsigned long count);
  void OnRead(IBuffer* buffer);
  bool HeadComplete() const;
  void Refuse(const char* why);

  bool m_bInRead = false;
  bool m_decided = false;
  CCRequestHandlerNoContent m_request;
  CHttpParser m_parser;
  CRefObj<IBuffer> m_head;  // the head's bytes consumed so far
};

class CHttpDecideTcpClientType : public CDecideTcpClientType {
 public:
  // Where the stream came from.
  enum class Origin {
    kDirect,     // a TCP connection to the endpoint's listener: the address filter applies
    kRelayed,    // a tunnel the registration channel opened: the maker's server vouched
    kP2PServer,  // a tunnel opened at a P2P server's request
  };

  // `controller`: for a P2P server's tunnel, the controller address its
  // request named (empty: none).
  CHttpDecideTcpClientType(IBaseStream& stream, CRemtCtrlClient* endpoint, std::string name,
                           Origin origin = Origin::kDirect, std::string controller = "");

  bool DecideClient(const CRequestHandler& request, IBuffer* head) override;
  // The address filter's answer for a request target.
  bool FilterRequest(const char* url);
  // The stream's seat in its listener's census (it lives as long as the
  // stream), given before the connect: the stream's deadline may close it
  // for room, and an admitted plugin logon marks it past the gate.
  void SetSeat(quorv::ConnectionCensus::Seat* seat) { m_seat = seat; }

 protected:
  bool OnConnect() override;
  void OnDisconnect() override;

 private:
  bool DecideForward(const CRequestHandler& request, bool p2p);
  // Where the controller is, as a multi-channel stream compares it: the
  // peer's address on a direct connection, the address a tunnel's request
  // named on a relayed one.
  std::string ControllerAddress() const;
  bool DecideHttp(const CRequestHandler& request, IBuffer* head);
  void Settle();

  CRemtCtrlClient* m_endpoint;  // outlives every stream
  const std::string m_name;
  const Origin m_origin;
  const std::string m_controller;
  CRefObj<IHttpFilter> m_filter;
  CRefObj<CAcceptDeadline> m_deadline;
  quorv::ConnectionCensus::Seat* m_seat = nullptr;
};

// A request text with the values of password-like parameters and of the
// session and verification fields blanked, for the log.
std::string MaskLoggedSecrets(const std::string& text);
