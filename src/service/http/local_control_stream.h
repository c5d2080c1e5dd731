// CLocalControlStream: reads one HTTP request from a stream a controlling
// peer speaks plain HTTP on, and hands it to HandleRequest once complete (the
// whole message, or the head of a GET). The page handlers derive from it.
//
// One request, one answer: after HandleRequest nothing more is parsed or
// answered; later bytes are read and dropped so that the peer's close is
// still seen. A head over kMaxHeadBytes or a body over kMaxBodyBytes closes
// the stream unanswered.
//
// Lifetime and threading: built with StreamDecorator over the stream, whose
// reactor thread delivers every notification; Begin is called once on that
// thread by whoever installed it. Nothing here locks.
#pragma once

#include <string>

#include "core/base/reference.h"
#include "core/buffer/buffer.h"
#include "core/stream/stream.h"
#include "protocol/http/http_handler.h"
#include "protocol/http/http_parser.h"

class CLocalControlStream : public IBaseStream::IBaseHandler {
 public:
  static constexpr unsigned long kMaxHeadBytes = 16384;
  static constexpr unsigned long kMaxBodyBytes = 65536;
  // The size of every read posted on the stream.
  static constexpr unsigned long kReadPiece = 1024;

  // The request line, headers and body of one request.
  class CCRequestHandlerWithContent : public CRequestHandler {
   public:
    bool OnReceiveContent(const char* data, unsigned long length, const char** end) override;
    bool TooLong() const { return m_tooLong; }
    void Reset();

   private:
    bool m_tooLong = false;
  };

  explicit CLocalControlStream(IBaseStream& stream);
  CLocalControlStream(const CLocalControlStream&) = delete;
  CLocalControlStream& operator=(const CLocalControlStream&) = delete;

  // Starts reading, once: feeds the bytes already read (may be null) and
  // answers at once when they hold the whole request.
  void Begin(IBuffer* received);

  using IBaseStream::IBaseHandler::Handle;
  bool Handle(IBaseStream* stream, IBaseStream::NotifyType code, IBuffer* buffer, unsigned long count) override;

  // A new session id of 32 characters of [0-9a-zA-Z], from the kernel's
  // generator; empty when it fails.
  static std::string GenerateSession();

 protected:
  virtual void HandleRequest(CCRequestHandlerWithContent& request) = 0;
  virtual bool OnConnect() { return true; }
  virtual bool OnDisconnect() { return true; }

  // The 200 answer of the pages with `text`; with a cookie, the CID and VER
  // cookies.
  static std::string OkAnswer(const std::string& text, const std::string& cookie);
  // The redirect to "/" both pages send for an empty POST.
  static const char kRedirectPage[];
  // One write of `text` on the stream, as one piece.
  void WriteText(const std::string& text);
  // Closes the stream once the queued writes have gone out.
  void CloseAfterWrites();
  // The stream's peer address without its port.
  std::string PeerAddress() const;

  IBaseStream& m_stream;  // the handler lives as the stream's decorator

 private:
  void Feed(const char* data, unsigned long length);
  bool Complete() const;
  void ReadNext();

  bool m_begun = false;
  bool m_handled = false;  // the request went to HandleRequest: read and drop
  bool m_refused = false;  // over a bound: the stream is closing
  unsigned long m_headBytes = 0;
  CCRequestHandlerWithContent m_request;
  CHttpParser m_parser;
};
