/*
 * Gives VPN web requests their HTTPS address and their parameter text.
 */
#include "vpn/webapi/vpn_web_request.h"

#include "session/config/builtin_hosts.h"

CVpnWebRequest::CVpnWebRequest(const ParamTable& params, const char* path) : m_params(params) {
  set_uri_info("https", GetBuiltinHost(BuiltinHost::kWebApi).c_str(), path);
}

const char* CVpnWebRequest::url() { return dynamic_url(); }

const char* CVpnWebRequest::data() {
  // Rebuilt at each call, so changes made to the table after construction are sent.
  m_data = generate_paramemters(m_params);
  return m_data.c_str();
}
