// http::http_exchange: one request/response exchange of the HTTP client
// engine over a blocking stream: the request is written, the answer read and
// parsed (CHttpParser with its own CRespondHandler). The request writers
// (http_handler for form requests, post_handler for multipart uploads)
// derive from it and supply the request text.
// Threading: an exchange belongs to one call, on one thread.
#pragma once

#include <string>

#include "core/base/reference.h"
#include "core/buffer/buffer.h"
#include "core/socket/velk_stream.h"
#include "protocol/http/http_handler.h"
#include "protocol/http/http_parser.h"

namespace http {

// Codes of an exchange (the engine's error codes, thrown as int).
constexpr int HTTP_OK = 0;
constexpr int HTTP_NET_ERROR = -1;
constexpr int HTTP_INVALID_ARGUMENT = -4;
constexpr int HTTP_NET_TIMEOUT = -6;
constexpr int HTTP_INVALID_RESPONSE = -8;
constexpr int HTTP_PEER_CLOSED = -9;

class http_exchange : public CHttpParser {
 public:
  // Bytes taken from the stream in one read.
  static constexpr int kReadBytes = 1024;
  // The largest answer taken (head and content); a longer one fails with
  // HTTP_INVALID_RESPONSE.
  static constexpr unsigned long kMaxAnswerBytes = 16ul << 20;

  http_exchange() : CHttpParser(&respond_) {}
  ~http_exchange() override = default;

  // The request as a new buffer; the text stays in request_text().
  virtual CRefObj<IBuffer> generate_request() = 0;

  // Writes the request and reads the whole answer, all before the stream's
  // deadline (velk::istream::set_deadline), or when it has none within
  // `timeout` milliseconds. Answers 0, HTTP_NET_ERROR, HTTP_INVALID_ARGUMENT
  // (no stream), HTTP_NET_TIMEOUT, HTTP_INVALID_RESPONSE (answer too long) or
  // HTTP_PEER_CLOSED.
  int call(velk::istream* stream, int timeout);

  const CRespondHandler& response() const { return respond_; }
  const std::string& request_text() const { return request_; }
  // True when the answer ended exactly where the reading ended (a chunked
  // answer with its last line), so the connection can carry another request.
  bool read_to_end() const { return read_to_end_; }

 protected:
  std::string request_;  // the text last written

 private:
  bool chunked_answer() const;
  int exchange(velk::istream* stream);

  CRespondHandler respond_;
  bool read_to_end_ = false;
};

}  // namespace http
