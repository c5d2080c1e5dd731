#include "vpn/client/base_vpn_client.h"

CBaseVpnClient::CBaseVpnClient(const std::string& version) : m_version(version) {}

CBaseVpnClient::~CBaseVpnClient() = default;

void CBaseVpnClient::OnMemberStatusChange_(unsigned long member, unsigned long group, unsigned long status) {
  OnMemberStatusChange(member, group, status);
}

void CBaseVpnClient::OnMemberJoin_(unsigned long member, unsigned long group) { OnMemberJoin(member, group); }
