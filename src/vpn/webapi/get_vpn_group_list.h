// GetVpnGroupList: the web-API request "/vpn/grouplist" (HTTPS GET) that
// lists the host's VPN groups with their members; Response reads the answer
// into the caller's group vector and member map.
//   <response><code>0</code><message/><datas><data>
//     <item><column name="networkid">..</column> type, name, memo, server,
//       p2p_address, p2p_key, <column name="members"><item><column
//       name="remoteid">..</column> type, name, description, osname, ip,
//       isonline, isvpn</item>...</column></item>...</data></datas></response>
// Threading: an object serves one call on one thread; Response holds the
// object's lock while it writes the caller's containers, which belong to the
// caller and outlive the object.
#pragma once

#include <string>
#include <vector>

#include "core/base/mutex_lock.h"
#include "core/base/reference.h"
#include "vpn/webapi/vpn_records.h"
#include "vpn/webapi/vpn_web_request.h"

class GetVpnGroupList : public CVpnWebRequest {
 public:
  // Told once after an answer was read successfully.
  class IEvent : public virtual IReference {
   public:
    virtual void OnComplete(GetVpnGroupList* request) = 0;
  };

  // `params`: "remoteid=..&code=..&auth=..&ver=.." as separate_parameters
  // splits it. Addressed to the built-in web-API host until
  // set_domain_server names another.
  GetVpnGroupList(const std::string& params, std::vector<VpnGroupItem>& groups, VpnGroupMembers& members);
  // The same with the parameters whole, whatever they hold.
  GetVpnGroupList(const ParamTable& params, std::vector<VpnGroupItem>& groups, VpnGroupMembers& members);

  // Reads an answer; the first argument is not used. An answer without
  // "datas" or "data" is a list of no groups: true, containers untouched.
  // Each item replaces its group's entry in the member map.
  bool Response(int status, const std::string& text);
  void HandleEvent(IEvent* sink) { m_event = sink; }

 private:
  std::vector<VpnGroupItem>* m_groups;
  VpnGroupMembers* m_members;
  CMutexLock m_lock;  // held while Response writes *m_groups and *m_members
  CRefObj<IEvent> m_event;
};
