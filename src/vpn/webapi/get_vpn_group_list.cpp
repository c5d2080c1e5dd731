/*
 * Reads the answer of "/vpn/grouplist" into the caller's group vector and members map. Response
 * checks the root and a code of "0", then walks the items of the first "data" under "datas" with
 * for_each_item. It fills one VpnGroupItem per item from the item's named columns and stores the
 * list that read_members parses from its "members" column under the group's id. The group vector
 * is cleared and refilled under m_lock, while members map entries are only overwritten, never
 * removed. The completion sink is told after every code-0 answer.
 */
#include "vpn/webapi/get_vpn_group_list.h"

#include <tinyxml.h>

#include <mutex>

#include "core/base/file_log.h"
#include "core/base/safe_convert.h"
#include "core/codec/utf8_code.h"
#include "core/codec/xml_string.h"
#include "vpn/webapi/webapi_answer.h"

namespace {

constexpr char kGroupListPath[] = "/vpn/grouplist";

// The element children of `list` from its first "item" on, each as a run of
// "column" children: calls `column(name, text)` for each column with a name.
template <class ItemFn, class ColumnFn>
void for_each_item(const TiXmlElement* list, ItemFn item_done, ColumnFn column) {
  // After the first match the siblings are taken whatever their tag, for items and columns alike.
  for (const TiXmlElement* item = list->FirstChildElement("item"); item; item = item->NextSiblingElement()) {
    for (const TiXmlElement* c = item->FirstChildElement("column"); c; c = c->NextSiblingElement()) {
      std::string name = NameOf(c);
      if (!name.empty()) column(name, c);
    }
    // Called even for an item with no named column, which therefore adds a record of default
    // values.
    item_done();
  }
}

std::vector<VPNGroupMember> read_members(const TiXmlElement* list) {
  std::vector<VPNGroupMember> members;
  VPNGroupMember member;
  for_each_item(
      list,
      [&] {
        members.push_back(member);
        // Reset after each push so no field of one item carries over to the next.
        member = VPNGroupMember();
      },
      [&](const std::string& name, const TiXmlElement* c) {
        std::string text = ElementText(c);
        if (SameName(name, "remoteid")) member.remoteid = text;
        else if (SameName(name, "type")) member.type = text;
        else if (SameName(name, "name")) member.name = text;
        else if (SameName(name, "description")) member.description = text;
        else if (SameName(name, "osname")) member.osname = text;
        else if (SameName(name, "ip")) member.ip = text;
        else if (SameName(name, "isonline")) member.isonline = text == "1";
        else if (SameName(name, "isvpn")) member.isvpn = text == "1";
      });
  return members;
}

}  // namespace

GetVpnGroupList::GetVpnGroupList(const std::string& params, std::vector<VpnGroupItem>& groups, VpnGroupMembers& members)
    : GetVpnGroupList(ParamTable(), groups, members) {
  separate_parameters(params, m_params);
}

GetVpnGroupList::GetVpnGroupList(const ParamTable& params, std::vector<VpnGroupItem>& groups, VpnGroupMembers& members)
    : CVpnWebRequest(params, kGroupListPath), m_groups(&groups), m_members(&members) {}

bool GetVpnGroupList::Response(int /*status*/, const std::string& text) {
  TiXmlDocument doc;
  const TiXmlElement* root = ResponseRoot(doc, text);
  if (!root) return false;
  const TiXmlElement* code = root->FirstChildElement("code");
  if (!code) return false;
  std::string code_text = ElementText(code);
  if (code_text != "0") {
    flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[config] get vpn group list failed, error:%s.", code_text.c_str());
    return false;
  }
  const TiXmlElement* datas = root->FirstChildElement("datas");
  // With no "datas" or no "data", the groups and members are left as they were, yet the answer
  // still succeeds and the sink is told.
  const TiXmlElement* list = datas ? datas->FirstChildElement("data") : nullptr;
  if (list) {
    // The lock covers only the rewrite, so it is not held while the sink runs.
    std::lock_guard<CMutexLock> guard(m_lock);
    m_groups->clear();
    VpnGroupItem group;
    for_each_item(
        list,
        [&] {
          m_groups->push_back(group);
          group = VpnGroupItem();
        },
        [&](const std::string& name, const TiXmlElement* c) {
          std::string value = ElementText(c);
          if (SameName(name, "networkid")) group.id = Safe_ToInteger<int>(value, 0);
          else if (SameName(name, "type")) group.type = Safe_ToInteger<int>(value, 0);
          else if (SameName(name, "name")) group.name = value;
          else if (SameName(name, "server")) group.server = value;
          else if (SameName(name, "p2p_address")) group.p2p_address = value;
          else if (SameName(name, "p2p_key")) group.p2p_key = value;
          else if (SameName(name, "memo")) group.memo = W2xmlstring(UTF82W(value.c_str()).c_str());
          // The members go under the id read so far: "networkid" comes first.
          else if (SameName(name, "members")) (*m_members)[group.id] = read_members(c);
        });
  }
  // The copy keeps the sink referenced for the call even if HandleEvent replaces m_event
  // meanwhile.
  CRefObj<IEvent> sink = m_event;
  if (sink) sink->OnComplete(this);
  return true;
}
