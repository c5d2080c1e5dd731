/*
 * Keeps one group's member list as an XML document and merges each member-list message into it.
 * Update parses the message, adds unknown members whole, passes known ones to UpdateMemberAttrs,
 * and on a "reset" message drops the members it does not name. Every difference becomes a queued
 * event, and ProcessQueue hands the events to the client only after the merge and the MAC index
 * rebuild. All reads take the same recursive lock, so they see the list either before or after a
 * merge.
 */
#include "vpn/group/members_mgr.h"

#include <tinyxml.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "core/base/file_log.h"
#include "core/codec/utf8_code.h"
#include "protocol/xml/outside_xml.h"
#include "vpn/client/base_vpn_client.h"

namespace {

constexpr char kEmptyList[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <members> </members>";

// The root's element children from the first "member" on, in document order.
template <class F>
void for_each_member(TiXmlElement* root, F f) {
  for (TiXmlElement* m = root->FirstChildElement("member"); m; m = m->NextSiblingElement()) f(m);
}

}  // namespace

CMembersMgr::CMembersMgr(CBaseVpnClient* client) : m_pVpnClient(client), m_document(new TiXmlDocument) {
  // Parsing the empty list at construction gives the document a "members" root, which Update
  // appends to from the first message on.
  m_document->Parse(kEmptyList, nullptr, TIXML_ENCODING_UTF8);
}

CMembersMgr::CMembersMgr() : CMembersMgr(nullptr) {}

CMembersMgr::~CMembersMgr() = default;

bool CMembersMgr::IsReset(TiXmlElement* element) {
  assert(element && "pElement");
  if (!element) return false;
  const char* reset = element->Attribute("reset");
  return reset && std::strcmp(reset, "1") == 0;
}

void CMembersMgr::PostMsg(std::list<STRUCT_MSG_ITEMS>& events, __MSGTYPE type, int id, int value) {
  events.push_back(STRUCT_MSG_ITEMS{type, id, value});
}

bool CMembersMgr::Update(const char* text, unsigned long length) {
  std::lock_guard<CMutexLock> guard(m_lock);
  // The text is copied with its explicit length, so it need not end in NUL; a null pointer or zero
  // length gives an empty string.
  std::string shown = text && length ? std::string(text, length) : std::string();
  flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "[test][VPN] CMembersMgr::Update: \r\n %s \r\n", shown.c_str());

  int code = 0;
  TiXmlDocument message;
  TiXmlElement* root = nullptr;
  TiXmlElement* kept = m_document->RootElement();
  if (!ParseOutsideXml(shown, &message, OutsideXmlEncoding::kUtf8)) {
    std::printf("ErrorDesc: %s\n", message.ErrorDesc());
    code = 1;
  } else if (!(root = message.RootElement())) {
    code = 2;
  } else if (!kept) {
    code = 3;
  }
  if (code != 0) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[VPN] Invalid XML Data.[errorCode: %d]", code);
    return false;
  }

  std::list<STRUCT_MSG_ITEMS> events;
  // With reset="1" on the root, the message is the whole list, and any kept member it does not
  // name leaves below.
  bool whole = IsReset(root);
  std::set<int> seen;
  for_each_member(root, [&](TiXmlElement* member) {
    const char* id_text = member->Attribute("id");
    // A member without an id is skipped: it is neither stored nor counted as seen.
    if (!id_text) return;
    int id = std::atoi(id_text);
    seen.insert(id);
    auto it = m_members.find(id);
    if (it == m_members.end()) {
      // A new member is kept as a copy of the incoming element, and the map points at that copy
      // inside m_document.
      m_members[id] = kept->InsertEndChild(*member);
      PostMsg(events, MSG_MEMBER_JOIN, id, 0);
    } else {
      UpdateMemberAttrs(member, it->second, events);
    }
  });
  // Example: the kept ids are {3, 7} and a reset message names 7 and 9. Member 9 joins, 7 is
  // merged, and 3 is removed with a leave event. Without reset, 3 would stay.
  if (whole) {
    for (auto it = m_members.begin(); it != m_members.end();) {
      if (seen.count(it->first)) {
        ++it;
        continue;
      }
      kept->RemoveChild(it->second);
      PostMsg(events, MSG_MEMBER_LEAVE, it->first, 0);
      it = m_members.erase(it);
    }
  }
  // Rebuilt after every merge, because joins, leaves and changed "macaddr" children all change
  // what GetIDByMac must answer.
  RebuildMacIndex();
  // Events go out in queue order: joins and status changes in document order, then leaves, all
  // with m_lock held.
  ProcessQueue(events);
  return true;
}

bool CMembersMgr::UpdateMemberAttrs(TiXmlNode* incoming, TiXmlNode* kept, std::list<STRUCT_MSG_ITEMS>& events) {
  std::lock_guard<CMutexLock> guard(m_lock);
  TiXmlElement* in = incoming->ToElement();
  TiXmlElement* mine = kept->ToElement();
  if (!in || !mine) return false;
  bool whole = IsReset(in);
  // A member marked reset loses all of its children before the incoming ones are copied in.
  if (whole) mine->Clear();
  for (TiXmlElement* child = in->FirstChildElement(); child; child = child->NextSiblingElement()) {
    // A changed attribute moves to the end of the member.
    if (!whole) {
      if (TiXmlNode* old = mine->FirstChild(child->Value())) mine->RemoveChild(old);
    }
    mine->InsertEndChild(*child);
    // Every "status" child queues an event, even when its value did not change; missing id or text
    // reads as 0.
    if (std::strcmp(child->Value(), "status") == 0) {
      const char* id = mine->Attribute("id");
      const char* status = child->GetText();
      PostMsg(events, MSG_MEMBER_STATUS, static_cast<int>(std::atol(id ? id : "0")),
              static_cast<int>(std::atol(status ? status : "0")));
    }
  }
  return true;
}

void CMembersMgr::ProcessQueue(std::list<STRUCT_MSG_ITEMS>& events) {
  assert(m_pVpnClient != 0 && "m_pVpnClient != 0");
  if (m_pVpnClient) {
    for (const auto& e : events) {
      switch (e.type) {
        case MSG_MEMBER_STATUS:
          m_pVpnClient->OnMemberStatusChange_(static_cast<unsigned long>(e.id), m_groupId,
                                              static_cast<unsigned long>(e.value));
          break;
        case MSG_MEMBER_LEAVE:
          m_pVpnClient->OnMemberLeave(static_cast<unsigned long>(e.id), m_groupId);
          break;
        case MSG_MEMBER_JOIN:
          m_pVpnClient->OnMemberJoin_(static_cast<unsigned long>(e.id), m_groupId);
          break;
      }
    }
  }
  events.clear();
}

uint64_t CMembersMgr::MacKey(const _MACADDR& mac) {
  uint64_t key = 0;
  // The six MAC bytes go into a zeroed 8-byte number, so two keys are equal only when the MACs are
  // equal.
  std::memcpy(&key, mac.b, sizeof mac.b);
  return key;
}

void CMembersMgr::RebuildMacIndex() {
  m_byMac.clear();
  TiXmlElement* root = m_document->RootElement();
  if (!root) return;
  for_each_member(root, [&](TiXmlElement* member) {
    TiXmlElement* mac = member->FirstChildElement("macaddr");
    const char* text = mac ? mac->GetText() : nullptr;
    if (!text || !*text) return;
    const char* id = member->Attribute("id");
    // emplace does not overwrite, so when several members share a MAC, the first in document order
    // keeps the entry.
    m_byMac.emplace(MacKey(_MACADDR(text)),
                    MacEntry{static_cast<unsigned int>(std::atoi(id ? id : "0")), id != nullptr});
  });
}

bool CMembersMgr::GetIDByMac(const _MACADDR& mac, unsigned int& id) {
  std::lock_guard<CMutexLock> guard(m_lock);
  auto it = m_byMac.find(MacKey(mac));
  if (it == m_byMac.end() || !it->second.has_id) return false;
  id = it->second.id;
  return true;
}

bool CMembersMgr::GetAttrs(int id, const std::string& name, std::string& value) {
  std::lock_guard<CMutexLock> guard(m_lock);
  value.clear();
  auto it = m_members.find(id);
  if (it == m_members.end() || name.empty()) return false;
  // The name is converted from the local narrow encoding to UTF-8, the encoding the element names
  // are stored in.
  std::string utf8 = W2UTF8(CA2W_(name.c_str()).c_str());
  TiXmlNode* child = it->second->FirstChild(utf8.c_str());
  TiXmlElement* element = child ? child->ToElement() : nullptr;
  if (!element) return false;
  const char* text = element->GetText();
  value = text ? text : "";
  return true;
}

bool CMembersMgr::IsOnline(unsigned int id) {
  std::string status;
  // A missing "status" child gives false; any text other than "0" counts as online.
  return GetAttrs(static_cast<int>(id), "status", status) && status != "0";
}

void CMembersMgr::GetMbrs(std::vector<VPNGroupMember>& out) {
  // GetAttrs and IsOnline take m_lock again inside this loop; that relies on the lock being
  // recursive. Fields a member lacks stay empty.
  std::lock_guard<CMutexLock> guard(m_lock);
  for (const auto& entry : m_members) {
    VPNGroupMember member;
    GetAttrs(entry.first, "type", member.type);
    GetAttrs(entry.first, "name", member.name);
    GetAttrs(entry.first, "ip", member.ip);
    member.isonline = IsOnline(static_cast<unsigned int>(entry.first));
    out.push_back(member);
  }
}

int CMembersMgr::GetMemberCount() {
  std::lock_guard<CMutexLock> guard(m_lock);
  return static_cast<int>(m_members.size());
}

std::string CMembersMgr::KeptText() {
  std::lock_guard<CMutexLock> guard(m_lock);
  TiXmlPrinter printer;
  printer.SetIndent("");
  printer.SetLineBreak("");
  m_document->Accept(&printer);
  return printer.Str();
}
