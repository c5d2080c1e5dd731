// http::http_handler: the exchange of an ordinary engine call. It writes the
// form request (GET with the parameters after "?", or POST with them as the
// body) with the engine's fixed headers and the server's cookies.
// Threading: one handler per call, on the calling thread.
#pragma once

#include <memory>
#include <string>

#include "protocol/http/http_exchange.h"
#include "protocol/http/http_object.h"

namespace http {

class http_handler : public http_exchange {
 public:
  // A handler for one request; null for an empty host. `host` is the Host
  // header's value (UrlAuthority: with the port unless the scheme's own).
  // An empty path is "/".
  static std::unique_ptr<http_handler> decorate(ihttp_object* request, const std::string& host, const std::string& path,
                                                call_method method, const std::string& data, const std::string& cookie);

  CRefObj<IBuffer> generate_request() override;

 private:
  std::string host_;
  std::string path_;
  std::string data_;
  std::string cookie_;
  call_method method_ = GET;
};

}  // namespace http
