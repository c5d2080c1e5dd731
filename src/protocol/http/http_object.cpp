/*
 * Stores the parts of a run-time address, reading null as empty, and joins them into the URL on
 * each call.
 */
#include "protocol/http/http_object.h"

namespace http {

void IDynamicServerObject::set_uri_info(const char* scheme, const char* server, const char* path) {
  scheme_ = scheme != nullptr ? scheme : "";
  server_ = server != nullptr ? server : "";
  path_ = path != nullptr ? path : "";
}

void IDynamicServerObject::set_domain_server(const char* server) { server_ = server != nullptr ? server : ""; }

const char* IDynamicServerObject::dynamic_url() {
  url_ = scheme_ + "://" + server_ + path_;
  return url_.c_str();
}

}  // namespace http
