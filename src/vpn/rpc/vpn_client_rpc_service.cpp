/*
 * Serves the service's four actions and turns the session client's hooks into events. process
 * answers result code 0, lets preprocess reject the call, reads the "action" number and runs the
 * entry of the zero-ended table with that id. Each static handler casts the service back to
 * VPNClientRpcService, drives the session through m_logon and puts "return" true or false in the
 * answer. Each hook builds a JSON body and pushes it to the subscribed listeners through fire.
 */
#include "vpn/rpc/vpn_client_rpc_service.h"

#include <cstring>
#include <exception>

#include "core/base/file_log.h"
#include "vpn/group/members_mgr.h"
#include "vpn/router/client_router_handler.h"

namespace {

// Valid because process hands the table's handlers only *this, so the service given is always this
// class.
VPNClientRpcService& Self(rpc::services::iservice& service) { return static_cast<VPNClientRpcService&>(service); }

Json::Value GroupJson(const VpnGroupItem& group) {
  Json::Value item(Json::objectValue);
  item["id"] = group.id;
  item["type"] = group.type;
  item["name"] = group.name;
  return item;
}

Json::Value MemberJson(const VPNGroupMember& member) {
  Json::Value item(Json::objectValue);
  item["type"] = member.type;
  item["name"] = member.name;
  item["ip_address"] = member.ip;
  item["is_online"] = member.isonline;
  return item;
}

// Absent members read as empty texts; a member of another type throws.
std::string TextOf(const Json::Value& parameters, const char* key) {
  const Json::Value& value = parameters[key];
  if (value.isNull()) return std::string();
  return value.asString();
}

}  // namespace

// With no `logon` the actions drive m_ownLogon, which wraps this same object as its
// CBaseVpnClient.
VPNClientRpcService::VPNClientRpcService(IVpnLogonOps* logon)
    : CBaseVpnClient(""), m_logon(logon != nullptr ? logon : &m_ownLogon) {}

// The client's threads raise this object's hooks: they end before it goes.
VPNClientRpcService::~VPNClientRpcService() { CBaseVpnClient::Stop(); }

// The cookie answered here is the one removeListener needs back, together with the same dispatch.
unsigned VPNClientRpcService::addListener(rpc::idispatch* dispatch) { return append(dispatch); }

void VPNClientRpcService::removeListener(rpc::idispatch* dispatch, unsigned cookie) { remove(dispatch, cookie); }

const char* VPNClientRpcService::name() { return "VPNClientRpcService"; }

const rpc::services::function_entry* VPNClientRpcService::methods() {
  // The entry of id 0 ends the table: process stops at it, so real ids must be above 0, and the
  // first entry with a given id wins.
  static const rpc::services::function_entry kTable[] = {
      {1, "Login", &VPNClientRpcService::Login},
      {2, "Logout", &VPNClientRpcService::Logout},
      {3, "GetGrps", &VPNClientRpcService::GetGrps},
      {4, "GetGrpMbrs", &VPNClientRpcService::GetGrpMbrs},
      {0, "", nullptr},
  };
  return kTable;
}

void VPNClientRpcService::process(request& call, response& answer, session_ref session) {
  // Set before anything can return, so a call that preprocess rejects, or whose action matches no
  // entry, still answers code 0, only without a "return" member.
  answer.put_result_code(0);
  if (!preprocess(call, answer, session)) return;
  const Json::Value& in = call;
  // A missing "action" is null, which counts as convertible and reads 0, so it matches no entry
  // and the call answers nothing more.
  if (!in.isObject() || !in["action"].isConvertibleTo(Json::intValue)) return;
  int action = in["action"].asInt();
  for (const rpc::services::function_entry* f = methods(); f->id > 0; ++f) {
    if (f->id == action) {
      f->handler(*this, call, answer, session);
      return;
    }
  }
}

void VPNClientRpcService::Login(rpc::services::iservice& service, request& call, response& answer, session_ref) {
  VPNClientRpcService& self = Self(service);
  try {
    const Json::Value& parameters = static_cast<const Json::Value&>(call)["parameters"];
    std::string smc_address = TextOf(parameters, "smc_address");
    unsigned smc_port = parameters["smc_port"].asUInt();
    (void)smc_address;
    (void)smc_port;
    std::string host_id = TextOf(parameters, "host_id");
    std::string code = TextOf(parameters, "code");
    std::string auth = TextOf(parameters, "auth");
    std::string dvapi = TextOf(parameters, "dvapi");
    flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "[vpn] start to Login %s ", host_id.c_str());
    // Each Login restarts the session from scratch before logging on; "return" is true whenever
    // Stop, Run and Logon return without throwing.
    self.m_logon->Stop();
    self.m_logon->Run();
    self.m_logon->Logon(host_id, code, auth, dvapi);
    flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "[vpn] Login %s successfully", host_id.c_str());
    answer["return"] = true;
  } catch (const std::exception& e) {
    answer["return"] = false;
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[rpc] Login error, cause %s", e.what());
    self.m_logon->Stop();
    Json::Value body(Json::objectValue);
    body["cause"] = e.what();
    self._fireEvent(kVpnEventLoginError, body);
  }
}

void VPNClientRpcService::Logout(rpc::services::iservice& service, request&, response& answer, session_ref) {
  // Stops the session and always answers true; no event is fired here.
  Self(service).m_logon->Stop();
  answer["return"] = true;
}

void VPNClientRpcService::GetGrps(rpc::services::iservice& service, request&, response& answer, session_ref) {
  VPNClientRpcService& self = Self(service);
  try {
    Json::Value info(Json::arrayValue);
    // The group list is taken by value, so the array follows its order, and an empty list answers
    // true with an empty "info" array.
    for (const VpnGroupItem& group : self.m_logon->GroupList()) info.append(GroupJson(group));
    answer["return"] = true;
    answer["info"] = info;
  } catch (const std::exception& e) {
    answer["return"] = false;
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "rpc GetGrps error cause %s", e.what());
  }
}

void VPNClientRpcService::GetGrpMbrs(rpc::services::iservice& service, request& call, response& answer,
                                     session_ref) {
  VPNClientRpcService& self = Self(service);
  try {
    unsigned group_id = static_cast<const Json::Value&>(call)["parameters"]["group_id"].asUInt();
    CRefObj<CClientRouterHandler> handler = self.FindGroup(group_id);
    // An unknown id answers false without "info" and fires nothing.
    if (!handler) {
      answer["return"] = false;
      flogger::s_logger.write_log(LOG_LEVEL_ERROR, "rpc GetGrpMbrs error cause not find group");
      return;
    }
    std::vector<VPNGroupMember> members;
    handler->Members()->GetMbrs(members);
    Json::Value info(Json::arrayValue);
    for (const VPNGroupMember& member : members) info.append(MemberJson(member));
    answer["return"] = true;
    answer["info"] = info;
  } catch (const std::exception& e) {
    answer["return"] = false;
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "rpc GetGrpMbrs error cause %s", e.what());
  }
}

void VPNClientRpcService::DoLogin(const std::string&, unsigned short, const std::string& host_id,
                                  const std::string& code, const std::string& auth) {
  m_logon->Stop();
  m_logon->Run();
  m_logon->Logon(host_id, code, auth, std::string());
}

void VPNClientRpcService::_fireEvent(int id, const Json::Value& body) { fire(id, body); }

uint32_t VPNClientRpcService::IpEventNumber(uint32_t network_order_ip) {
  unsigned char bytes[4];
  std::memcpy(bytes, &network_order_ip, sizeof(bytes));
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void VPNClientRpcService::OnVPNLogin(const VpnClientSession& session) {
  Json::Value body(Json::objectValue);
  body["ip"] = IpEventNumber(session.ip);
  _fireEvent(kVpnEventLogin, body);
}

void VPNClientRpcService::OnVPNLoginError(const std::string& error) {
  Json::Value body(Json::objectValue);
  body["cause"] = error;
  _fireEvent(kVpnEventLoginError, body);
}

void VPNClientRpcService::OnGroupInfoUpdate(const std::vector<VpnGroupItem>& groups) {
  Json::Value body;  // null when there is no group
  // Indexing the null body turns it into an object, so a non-empty list arrives as an object with
  // the single member "grps".
  if (!groups.empty()) {
    Json::Value list(Json::arrayValue);
    for (const VpnGroupItem& group : groups) list.append(GroupJson(group));
    body["grps"] = list;
  }
  _fireEvent(kVpnEventGroups, body);
}

void VPNClientRpcService::OnGroupMemberInfoUpdate(CClientRouterHandler* group) {
  if (group == nullptr) return;
  Json::Value body(Json::objectValue);
  // "group_id" is always set; "mbrs" is left out, not sent empty, when the group has no members.
  body["group_id"] = group->GetGroupID();
  std::vector<VPNGroupMember> members;
  group->Members()->GetMbrs(members);
  if (!members.empty()) {
    Json::Value list(Json::arrayValue);
    for (const VPNGroupMember& member : members) list.append(MemberJson(member));
    body["mbrs"] = list;
  }
  _fireEvent(kVpnEventMembers, body);
}

// Leaving and losing a group both fire 103 with a null body, so the event does not tell which
// group went.
void VPNClientRpcService::OnLeaveGroup(CClientRouterHandler*) { _fireEvent(kVpnEventGroupGone, Json::Value()); }

void VPNClientRpcService::OnDisconnectGroup(CClientRouterHandler*) {
  _fireEvent(kVpnEventGroupGone, Json::Value());
}
