// What the two VPN web-API requests share: their parameter table, sent as the
// query of an HTTPS GET (sorted by key, values encoded), and their address on
// the built-in web-API host until set_domain_server names another.
// Threading: an object serves one call on one thread; its reference count may
// change on any thread.
#pragma once

#include <string>

#include "protocol/http/http_object.h"
#include "session/webapi/web_params.h"

class CVpnWebRequest : public http::IDynamicServerObject {
 public:
  const char* url() override;
  // generate_paramemters of the table, kept until the next call.
  const char* data() override;
  ParamTable& Request() { return m_params; }

 protected:
  CVpnWebRequest(const ParamTable& params, const char* path);

  ParamTable m_params;

 private:
  std::string m_data;
};
