// GetRemoteVpnInfo: the web-API request "/vpn/remote" (HTTPS GET) that tells
// the host who it is in the VPN; Response reads the answer into the caller's
// VpnClientSession.
//   <response><code>0</code><message/><datas>
//     <data name="ip">..</data> mask, dhcp, mac (base64), type, key (base64),
//     server, p2p_address, p2p_key </datas></response>
// Threading: an object serves one call on one thread; its reference count may
// change on any thread. The session belongs to the caller and outlives it.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/reference.h"
#include "vpn/webapi/vpn_records.h"
#include "vpn/webapi/vpn_web_request.h"

class GetRemoteVpnInfo : public CVpnWebRequest {
 public:
  // Told once after an answer was read successfully.
  class IEvent : public virtual IReference {
   public:
    virtual void OnComplete(GetRemoteVpnInfo* request) = 0;
  };

  // `params`: "remoteid=..&code=..&auth=.." as separate_parameters splits it
  // (a value holding "&" or "=" is cut there). `numericId` is the remote id
  // the session key is made with. Addressed to the built-in web-API host
  // until set_domain_server names another.
  GetRemoteVpnInfo(const std::string& params, VpnClientSession& session, unsigned int numericId);
  // The same with the parameters whole, whatever they hold.
  GetRemoteVpnInfo(const ParamTable& params, VpnClientSession& session, unsigned int numericId);

  // Reads an answer into the session; the first argument is not used. False,
  // with the session untouched, for an answer that is not a successful
  // "response" with "datas" or whose "mac" decodes to no whole address.
  bool Response(int status, const std::string& text);
  // Replaces the completion sink (null: none).
  void HandleEvent(IEvent* sink) { m_event = sink; }

 private:
  VpnClientSession* m_session;
  uint32_t m_numericId;
  CRefObj<IEvent> m_event;
};
