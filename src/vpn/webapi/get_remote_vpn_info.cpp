#include "vpn/webapi/get_remote_vpn_info.h"

#include <arpa/inet.h>
#include <tinyxml.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/base/file_log.h"
#include "core/base/safe_convert.h"
#include "core/codec/base64.h"
#include "core/codec/md5.h"
#include "vpn/webapi/webapi_answer.h"

namespace {

constexpr char kRemoteVpnPath[] = "/vpn/remote";
constexpr unsigned long kMacRoom = 20;  // decoded "xx:xx:xx:xx:xx:xx" with room to spare
constexpr unsigned long kKeyRoom = 50;

// The names an identity answer carries, in the order a name is matched.
enum Field { kIp, kMac, kDhcp, kMask, kType, kKey, kServer, kP2pAddress, kP2pKey, kFieldCount };
const char* const kFieldNames[kFieldCount] = {"ip",  "mac",    "dhcp",        "mask",   "type",
                                              "key", "server", "p2p_address", "p2p_key"};

uint32_t address(const std::string& text) { return text.empty() ? 0 : inet_addr(text.c_str()); }

// The MAC text decoded from base64: six ":"-separated hexadecimal parts, of
// which the last four stand in reverse order. Answers 0 when the text is no
// base64 (the MAC stays as it was), 1 with `mac` set, -1 when the decoded
// text holds no whole address.
int decode_mac(const std::string& text, _MACADDR* mac) {
  char decoded[kMacRoom] = {};
  unsigned long length = kMacRoom;
  if (!base64_decode(text.data(), text.size(), decoded, &length)) return 0;
  // The text ends at the first zero of the zero-filled room; a room filled
  // to its end holds no whole text.
  const void* end = std::memchr(decoded, '\0', kMacRoom);
  if (!end) return -1;
  std::string value(decoded, static_cast<const char*>(end) - decoded);
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t colon = value.find(':', start);
    parts.push_back(value.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() < 6) return -1;
  static const int kOrder[6] = {0, 1, 5, 4, 3, 2};
  for (int i = 0; i < 6; ++i)
    mac->b[i] = static_cast<unsigned char>(std::strtol(parts[kOrder[i]].c_str(), nullptr, 16));
  return 1;
}

}  // namespace

GetRemoteVpnInfo::GetRemoteVpnInfo(const std::string& params, VpnClientSession& session, unsigned int numericId)
    : GetRemoteVpnInfo(ParamTable(), session, numericId) {
  separate_parameters(params, m_params);
}

GetRemoteVpnInfo::GetRemoteVpnInfo(const ParamTable& params, VpnClientSession& session, unsigned int numericId)
    : CVpnWebRequest(params, kRemoteVpnPath), m_session(&session), m_numericId(numericId) {}

bool GetRemoteVpnInfo::Response(int /*status*/, const std::string& text) {
  TiXmlDocument doc;
  const TiXmlElement* root = ResponseRoot(doc, text);
  if (!root) return false;
  std::string message = ElementText(root->FirstChildElement("message"));
  const TiXmlElement* code = root->FirstChildElement("code");
  if (!code) return false;
  if (ElementText(code) != "0") {
    flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[config] get vpn info failed, error:%s.", message.c_str());
    return false;
  }
  const TiXmlElement* datas = root->FirstChildElement("datas");
  if (!datas) return false;

  std::string values[kFieldCount];
  for (const TiXmlElement* data = datas->FirstChildElement("data"); data; data = data->NextSiblingElement()) {
    std::string name = NameOf(data);
    if (name.empty()) continue;
    for (int f = 0; f < kFieldCount; ++f) {
      if (SameName(name, kFieldNames[f])) {
        values[f] = ElementText(data);
        break;
      }
    }
  }

  // The MAC first: an answer whose MAC is broken changes nothing.
  _MACADDR mac = m_session->mac;
  if (!values[kMac].empty() && decode_mac(values[kMac], &mac) < 0) return false;
  m_session->mac = mac;

  if (!values[kKey].empty()) {
    char decoded[kKeyRoom] = {};
    unsigned long length = kKeyRoom;
    if (base64_decode(values[kKey].data(), values[kKey].size(), decoded, &length)) {
      // Up to the first zero of the zero-filled room, never past what was decoded.
      const void* end = std::memchr(decoded, '\0', kKeyRoom);
      size_t used = end ? static_cast<size_t>(static_cast<const char*>(end) - decoded) : length;
      unsigned char id[4] = {static_cast<unsigned char>(m_numericId), static_cast<unsigned char>(m_numericId >> 8),
                             static_cast<unsigned char>(m_numericId >> 16),
                             static_cast<unsigned char>(m_numericId >> 24)};
      md5_state_s md5;
      md5_init_(&md5);
      md5_append(&md5, id, 4);
      md5_append(&md5, reinterpret_cast<const unsigned char*>(decoded), static_cast<int>(used));
      md5_finish_(&md5, m_session->key);
      m_session->id = m_numericId;
    }
  }
  m_session->ip = address(values[kIp]);
  m_session->mask = address(values[kMask]);
  m_session->dhcp = address(values[kDhcp]);
  m_session->type = static_cast<int>(Safe_ToInteger<unsigned int>(values[kType], 0));
  m_session->server = values[kServer];
  m_session->p2p_address = values[kP2pAddress];
  m_session->p2p_key = values[kP2pKey];

  CRefObj<IEvent> sink = m_event;  // held: the sink may replace itself
  if (sink) sink->OnComplete(this);
  return true;
}
