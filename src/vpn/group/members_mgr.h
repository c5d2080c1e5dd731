// CMembersMgr: one VPN group's member list. It keeps the list as an XML
// document, merges each member-list message of the group's router into it
// (a whole list or a list of changes), turns the differences into member
// events for the VPN session client, and answers the lookups of the frame
// path: member by MAC, on line or not, one attribute, all members as records.
//
//   <members reset="1"><member id="7"><status>1</status>
//     <macaddr>02-00-07-00-00-00</macaddr><ip>..</ip><name>..</name>
//     <type>..</type></member>...</members>
//
// Threading: one recursive lock guards the document and both indexes; every
// operation takes it, so lookups may run on any thread while Update runs.
// Update delivers the events with the lock held (lock order: a member-list
// lock, then the client's lock). Held through CReference_T<CMembersMgr>.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/mutex_lock.h"
#include "vpn/base/mac_addr.h"
#include "vpn/webapi/vpn_records.h"

class CBaseVpnClient;
class TiXmlDocument;
class TiXmlElement;
class TiXmlNode;

class CMembersMgr {
 public:
  enum __MSGTYPE { MSG_MEMBER_JOIN = 0, MSG_MEMBER_LEAVE = 1, MSG_MEMBER_STATUS = 2 };
  struct STRUCT_MSG_ITEMS {
    __MSGTYPE type;
    int id;
    int value;  // the status of a status event, else 0
  };

  // The client receives the member events; it must be set before the first
  // Update (set_client for the second form).
  explicit CMembersMgr(CBaseVpnClient* client);
  CMembersMgr();
  ~CMembersMgr();
  CMembersMgr(const CMembersMgr&) = delete;
  CMembersMgr& operator=(const CMembersMgr&) = delete;

  void set_client(CBaseVpnClient* client) { m_pVpnClient = client; }
  void set_group_id(unsigned int id) { m_groupId = id; }
  unsigned int group_id() const { return m_groupId; }

  // Merges one member-list message of `length` bytes and delivers its events.
  // False, with the list unchanged and a log line, for text that is not XML
  // (code 1) or has no root element (code 2).
  bool Update(const char* text, unsigned long length);
  // The id of the first member (in list order) whose "macaddr" is `mac`.
  bool GetIDByMac(const _MACADDR& mac, unsigned int& id);
  // The member's "status" exists and is not "0".
  bool IsOnline(unsigned int id);
  // The text of the member's first child element `name` (a name in the local
  // narrow encoding); false, with `value` empty, when there is none.
  bool GetAttrs(int id, const std::string& name, std::string& value);
  // Appends one record per member, in id order.
  void GetMbrs(std::vector<VPNGroupMember>& out);
  int GetMemberCount();

  // The kept list as XML text, for diagnostics and tests.
  std::string KeptText();

  // Steps of Update, with the lock held.
  bool IsReset(TiXmlElement* element);
  bool UpdateMemberAttrs(TiXmlNode* incoming, TiXmlNode* kept, std::list<STRUCT_MSG_ITEMS>& events);
  void ProcessQueue(std::list<STRUCT_MSG_ITEMS>& events);
  void PostMsg(std::list<STRUCT_MSG_ITEMS>& events, __MSGTYPE type, int id, int value);

 private:
  // A MAC's entry: the first member that has it; `has_id` false when that
  // member carries no id (the lookup then fails, as the list walk would).
  struct MacEntry {
    unsigned int id;
    bool has_id;
  };
  void RebuildMacIndex();
  // The six bytes of a MAC as one number, the key of m_byMac.
  static uint64_t MacKey(const _MACADDR& mac);

  CBaseVpnClient* m_pVpnClient = nullptr;  // not owned; outlives the list
  unsigned int m_groupId = 0;
  CMutexLock m_lock;                    // guards m_members, m_document and m_byMac; taken before the client's lock
  std::map<int, TiXmlNode*> m_members;  // member id -> its element in m_document
  std::unique_ptr<TiXmlDocument> m_document;
  // Every frame from the card asks for its destination's member: answered
  // from this index, rebuilt by Update, instead of walking the document.
  std::unordered_map<uint64_t, MacEntry> m_byMac;  // by MacKey: looked up for every frame from the card
};
