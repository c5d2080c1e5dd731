// The HTTP-framed envelope handlers of the JSON RPC framework, installed on a
// socket stream with StreamDecorator<T>: rpc::message_handler (writes
// envelopes, turns connect and disconnect notifications into calls),
// rpc::http_request_handler (the server's reader of requests) and
// rpc::http_response_handler (the client's reader of replies and events).
// Threading: notifications, and so the readers and on_* calls, come from the
// thread that runs the stream's receive loop (normally its reactor's work
// thread), one at a time; write_message may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "core/stream/stream.h"
#include "protocol/http/http_handler.h"
#include "protocol/http/http_parser.h"
#include "protocol/rpc/rpc_message.h"

namespace rpc {

// Largest content of one request the server takes, and largest head.
constexpr unsigned long kMaxRequestContentBytes = 1ul << 20;
constexpr unsigned long kMaxRequestHeadBytes = 64ul << 10;
// Read sizes: the server's first read on a request connection, and every
// later read.
constexpr unsigned long kFirstRequestReadBytes = 2048;
constexpr unsigned long kRequestReadBytes = 1024;
constexpr unsigned long kEventReadBytes = 1024;
// A request connection whose client does not read its replies stops being
// read while more reply bytes than this wait to be sent.
constexpr long kMaxUnsentReplyBytes = 1l << 20;

class message_handler : public IBaseStream::IBaseHandler {
 public:
  // `stream` owns this handler (through the decorator) and so outlives it;
  // `host` goes into the "Host: " line of requests (empty on the server).
  explicit message_handler(IBaseStream& stream, std::string host = std::string());

  using IBaseStream::IBaseHandler::Handle;
  // client_connect calls on_connect, client_disconnect on_disconnect,
  // write_completed counts the bytes sent; the answer is true.
  bool Handle(IBaseStream* stream, IBaseStream::NotifyType code, IBuffer* buffer, unsigned long count) override;

  virtual void on_connect() = 0;
  virtual void on_disconnect() = 0;
  virtual void on_message(const std::string& text) = 0;

  // Queues the envelope's HTTP text on the stream without a time-out and
  // answers the text's length, whatever becomes of the write.
  int write_message(const protocol::message__& message);

  // Bytes queued by write_message that the stream has not reported sent.
  long unsent_bytes() const { return m_unsent.load(); }

 protected:
  IBaseStream& stream() const { return m_stream; }
  // Queues `text` on the stream without a time-out, counted as unsent until
  // the stream reports it sent.
  void write_text(const std::string& text);
  // A write was reported sent (write_completed, on the stream's thread).
  virtual void on_sent() {}

 private:
  std::string m_host;
  IBaseStream& m_stream;
  std::atomic<long> m_unsent{0};
};

// The server's request reader. Every complete POST (and GET, whose content is
// empty without a Content-Length) is handed to on_message as its URL-decoded
// content; several requests in one read are all served, in order. A request
// of another method is dropped unanswered. A request whose head or content is
// too large, that has a body without a Content-Length, or that cannot be
// parsed is answered with an error envelope and the connection is closed.
//
// Only local clients of this machine are served: a request whose Host is not
// this server's own address (127.0.0.1, localhost or the address the
// connection reached, with or without the connection's port), or that
// carries an Origin other than "http://" with that address and the
// connection's port exactly, is answered "403 Forbidden" and the connection
// is closed. A web page the host's browser shows can post a form
// here, and a rebound DNS name can make it read the answers; both name their
// own host in these headers.
class http_request_handler : public message_handler {
 public:
  explicit http_request_handler(IBaseStream& stream);

  using message_handler::Handle;
  bool Handle(IBaseStream* stream, IBaseStream::NotifyType code, IBuffer* buffer, unsigned long count) override;

 protected:
  // Where the request reader stands; for tests and diagnostics.
  bool refused() const { return m_refused; }
  // Asks the stream for the next `bytes` received bytes.
  void request_read(unsigned long bytes);
  // From now on, no further request is taken while more than
  // kMaxUnsentReplyBytes of replies wait to be sent; reading resumes when
  // they drain. For connections whose replies are all written on the
  // stream's own thread.
  void limit_unsent_replies() { m_limitUnsent = true; }
  void on_sent() override;
  // The method of the request on_message is handling: "POST" or "GET".
  const char* request_method() const { return m_method; }

 private:
  // Records what the size and framing checks need while the parser reports.
  class request_reader : public CRequestHandler {
   public:
    bool OnReceiveHeader(const char* name, const char* value) override;
    bool OnReceiveContent(const char* data, unsigned long length, const char** end) override;
    void Clear();

    std::string host;    // the Host header's value
    std::string origin;  // the Origin header's value
    int host_count = 0;
    int origin_count = 0;
    bool has_length = false;   // a Content-Length came
    bool chunked = false;      // a Transfer-Encoding other than identity came
    bool too_large = false;    // the Content-Length is beyond the bound
    bool bodyless = false;     // a GET without Content-Length: complete at its head
    bool refuse_body = false;  // content without a Content-Length
  };

  // Feeds received bytes, serving every request they complete.
  void feed(const char* data, size_t length);
  // Answers an error envelope and closes the connection; nothing more is read.
  void refuse(const char* text);
  // Answers "403 Forbidden" and closes the connection.
  void forbid();
  // The request's Host and Origin name this server (see the class comment).
  bool from_own_origin() const;
  // `host_and_port` names this server: its address, and the connection's
  // port (which may be left out unless `port_required`).
  bool own_host(const std::string& host_and_port, bool port_required) const;
  // Back to waiting for the next request.
  void reset_request();

  CHttpParser m_parser;
  request_reader m_reader;
  unsigned long m_requestBytes = 0;  // bytes of the current request taken so far
  bool m_refused = false;
  bool m_headChecked = false;  // the current request's Host and Origin were checked
  bool m_limitUnsent = false;
  bool m_paused = false;      // not reading: too many reply bytes unsent
  bool m_reading = false;     // a read request is outstanding
  bool m_feeding = false;     // inside feed(), which checks the backlog itself
  std::string m_held;         // bytes received while paused, fed on resuming
  const char* m_method = "";  // of the request being handled
};

// The client's reader: every complete reply in the received bytes is handed to
// on_message as its URL-decoded content, in order.
class http_response_handler : public message_handler {
 public:
  explicit http_response_handler(IBaseStream& stream, std::string host = std::string());

  using message_handler::Handle;
  bool Handle(IBaseStream* stream, IBaseStream::NotifyType code, IBuffer* buffer, unsigned long count) override;

 private:
  void feed(const char* data, size_t length);

  CHttpParser m_parser;
  CRespondHandler m_reader;
};

}  // namespace rpc
