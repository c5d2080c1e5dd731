// http::post_handler: the exchange of a multipart/form-data upload
// (http::post_file): every parameter of the request's data text becomes a
// form part, and the request's file follows as the part "filedata".
// Threading: one handler per call, on the calling thread.
#pragma once

#include <memory>
#include <string>

#include "protocol/http/http_exchange.h"
#include "protocol/http/http_object.h"

namespace http {

class post_handler : public http_exchange {
 public:
  // A handler for one upload; null for an empty host. `host` is the Host
  // header's value (UrlAuthority: with the port unless the scheme's own).
  // The method is not
  // used: the upload is always a POST. An empty path is "/".
  static std::unique_ptr<post_handler> decorate(ihttp_file* request, const std::string& host, const std::string& path,
                                                call_method method, const std::string& data, const std::string& cookie);

  CRefObj<IBuffer> generate_request() override;

  // Appends the bytes of the file at `path` unchanged; nothing when it
  // cannot be opened.
  static void get_file_data(const char* path, std::string& out);

 private:
  std::string host_;
  std::string path_;
  std::string data_;
  std::string cookie_;  // kept; an upload sends no cookies
  std::string file_path_;
};

}  // namespace http
