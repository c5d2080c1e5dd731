// The group member list: message sequences merged into the kept list, the
// events a client receives, and the lookups, checked after every step against
// a plain walk of the kept document.
#include "vpn/group/members_mgr.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/base/file_log.h"
#include "core/base/reference.h"
#include "support/log_capture.h"
#include "vpn/client/base_vpn_client.h"

namespace {

using quorv::test::LogCapture;

// Records the member events as text: "join 5/3", "leave 5/3", "status 5/3=1".
class RecordingClient : public CBaseVpnClient {
 public:
  // The empty string is passed as the client's version; only the three member callbacks below are
  // overridden, so each event is kept as text for comparison.
  RecordingClient() : CBaseVpnClient("") {}
  void OnMemberStatusChange(unsigned long member, unsigned long group, unsigned long status) override {
    events.push_back("status " + std::to_string(member) + "/" + std::to_string(group) + "=" + std::to_string(status));
  }
  void OnMemberJoin(unsigned long member, unsigned long group) override {
    events.push_back("join " + std::to_string(member) + "/" + std::to_string(group));
  }
  void OnMemberLeave(unsigned long member, unsigned long group) override {
    events.push_back("leave " + std::to_string(member) + "/" + std::to_string(group));
  }
  // Swapping the recorded events out empties the list, so each step compares only the events its
  // own update raised.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    out.swap(events);
    return out;
  }
  std::vector<std::string> events;
};

// The member's id by MAC as the list walk finds it: the first member in
// document order with a non-empty "macaddr" of that value.
bool walk_id_by_mac(const std::string& kept, const _MACADDR& mac, unsigned int* id) {
  // This is a reference lookup built from the kept text alone, so the manager's answer can be
  // checked against an independent walk.
  TiXmlDocument doc;
  doc.Parse(kept.c_str(), nullptr, TIXML_ENCODING_UTF8);
  TiXmlElement* root = doc.RootElement();
  if (!root) return false;
  // Any following sibling element is walked, not only ones named member. The first match in
  // document order wins: with 12 added under 7's MAC, the walk still returns 7.
  for (TiXmlElement* m = root->FirstChildElement("member"); m; m = m->NextSiblingElement()) {
    TiXmlElement* text = m->FirstChildElement("macaddr");
    if (!text || !text->GetText() || !*text->GetText()) continue;
    if (_MACADDR(text->GetText()) != mac) continue;
    // A matching member without an id ends the walk with false rather than trying later members;
    // std::atoi turns a non-numeric id into 0.
    const char* a = m->Attribute("id");
    if (!a) return false;
    *id = static_cast<unsigned int>(std::atoi(a));
    return true;
  }
  return false;
}

// The kept list in short: each member as id(children...).
std::string shape(const std::string& kept) {
  TiXmlDocument doc;
  doc.Parse(kept.c_str(), nullptr, TIXML_ENCODING_UTF8);
  std::string out;
  // Each child is shown as name=text, with an empty text for an element such as <status/>. The
  // order is the kept document's, so a child moved to the end shows up there.
  for (TiXmlElement* m = doc.RootElement()->FirstChildElement(); m; m = m->NextSiblingElement()) {
    out += std::string(m->Attribute("id") ? m->Attribute("id") : "?") + "(";
    for (TiXmlElement* c = m->FirstChildElement(); c; c = c->NextSiblingElement()) {
      out += std::string(c->Value()) + "=" + (c->GetText() ? c->GetText() : "") + (c->NextSiblingElement() ? "," : "");
    }
    out += ")";
  }
  return out;
}

// For example, member(7, "<name>x</name>", "1") gives <member id="7"
// reset="1"><name>x</name></member>; without reset the attribute is left out.
std::string member(int id, const std::string& children, const char* reset = nullptr) {
  return "<member id=\"" + std::to_string(id) + "\"" + (reset ? std::string(" reset=\"") + reset + "\"" : "") + ">" +
         children + "</member>";
}
std::string full(int id, int status, const std::string& mac) {
  return member(id, "<status>" + std::to_string(status) + "</status><macaddr>" + mac + "</macaddr><ip>172.0.0." +
                        std::to_string(id + 1) + "</ip><name>m" + std::to_string(id) + "</name><type>1</type>");
}
// The reset root marks a whole list: the step with only 7 and 11 makes 5 and 9 leave. Without it
// the message only changes the members it names.
std::string whole(const std::string& members) { return "<members reset=\"1\">" + members + "</members>"; }
std::string changes(const std::string& members) { return "<members>" + members + "</members>"; }

// This gives 02-00-<id>-00-00-00, matching the texts m5, m7 and m9 for ids below 256. No member is
// ever given id 200's MAC.
_MACADDR mac_of(uint32_t id) {
  unsigned char b[6] = {2, 0, static_cast<unsigned char>(id), 0, 0, 0};
  return _MACADDR(b);
}

struct Step {
  const char* what;
  std::string text;
  bool ok;
  std::vector<std::string> events;
  std::string kept;                  // shape() of the kept list after the step
  // 12 is left out here, so its online state is never checked.
  std::vector<unsigned int> online;  // members IsOnline answers true for, of 5, 7, 9, 11
  int error_code;                    // logged "[VPN] Invalid XML Data.[errorCode: %d]", 0 none
};

TEST(MembersMgr, MessageSequences) {
  const std::string m5 = "02-00-05-00-00-00", m7 = "02-00-07-00-00-00", m9 = "02-00-09-00-00-00";
  // The steps share one list and run in order, so each kept shape and each event depends on the
  // steps before it.
  std::vector<Step> steps = {
      {"whole list with 5 and 7",
       whole(full(5, 1, m5) + full(7, 0, m7)),
       true,
       {"join 5/3", "join 7/3"},
       "5(status=1,macaddr=02-00-05-00-00-00,ip=172.0.0.6,name=m5,type=1)"
       "7(status=0,macaddr=02-00-07-00-00-00,ip=172.0.0.8,name=m7,type=1)",
       {5},
       0},
      {"change list: a status of 7, a new member 9",
       changes(member(7, "<status>1</status>") + full(9, 1, m9)),
       true,
       {"status 7/3=1", "join 9/3"},
       "5(status=1,macaddr=02-00-05-00-00-00,ip=172.0.0.6,name=m5,type=1)"
       "7(macaddr=02-00-07-00-00-00,ip=172.0.0.8,name=m7,type=1,status=1)"
       "9(status=1,macaddr=02-00-09-00-00-00,ip=172.0.0.10,name=m9,type=1)",
       {5, 7, 9},
       0},
      {"change list: status 0, a changed name moves to the end",
       changes(member(5, "<name>five</name><status>0</status>")),
       true,
       {"status 5/3=0"},
       "5(macaddr=02-00-05-00-00-00,ip=172.0.0.6,type=1,name=five,status=0)"
       "7(macaddr=02-00-07-00-00-00,ip=172.0.0.8,name=m7,type=1,status=1)"
       "9(status=1,macaddr=02-00-09-00-00-00,ip=172.0.0.10,name=m9,type=1)",
       {7, 9},
       0},
      {"status without text counts as on line; no status element as off line",
       changes(member(9, "<status/>") + member(7, "<name>seven</name><macaddr>" + m7 + "</macaddr>", "1")),
       true,
       {"status 9/3=0"},
       "5(macaddr=02-00-05-00-00-00,ip=172.0.0.6,type=1,name=five,status=0)"
       "7(name=seven,macaddr=02-00-07-00-00-00)"
       "9(macaddr=02-00-09-00-00-00,ip=172.0.0.10,name=m9,type=1,status=)",
       {9},
       0},
      {"member without id, status with no number",
       changes("<member><status>1</status></member>" + member(5, "<status>up</status>")),
       true,
       {"status 5/3=0"},
       "5(macaddr=02-00-05-00-00-00,ip=172.0.0.6,type=1,name=five,status=up)"
       "7(name=seven,macaddr=02-00-07-00-00-00)"
       "9(macaddr=02-00-09-00-00-00,ip=172.0.0.10,name=m9,type=1,status=)",
       {5, 9},
       0},
      {"malformed XML",
       "<members><member id=\"5\">",
       false,
       {},
       "5(macaddr=02-00-05-00-00-00,ip=172.0.0.6,type=1,name=five,status=up)"
       "7(name=seven,macaddr=02-00-07-00-00-00)"
       "9(macaddr=02-00-09-00-00-00,ip=172.0.0.10,name=m9,type=1,status=)",
       {5, 9},
       1},
      {"no root",
       "<?xml version=\"1.0\"?><!-- nothing -->",
       false,
       {},
       "5(macaddr=02-00-05-00-00-00,ip=172.0.0.6,type=1,name=five,status=up)"
       "7(name=seven,macaddr=02-00-07-00-00-00)"
       "9(macaddr=02-00-09-00-00-00,ip=172.0.0.10,name=m9,type=1,status=)",
       {5, 9},
       2},
      {"whole list with 7 and 11 only: 5 and 9 leave; 11 shares 9's old MAC",
       whole(full(7, 1, m7) + full(11, 1, m9)),
       true,
       {"status 7/3=1", "join 11/3", "leave 5/3", "leave 9/3"},
       "7(status=1,macaddr=02-00-07-00-00-00,ip=172.0.0.8,name=m7,type=1)"
       "11(status=1,macaddr=02-00-09-00-00-00,ip=172.0.0.12,name=m11,type=1)",
       {7, 11},
       0},
      {"a second member with the same MAC: the first in list order wins",
       changes(full(12, 1, m7)),
       true,
       {"join 12/3"},
       "7(status=1,macaddr=02-00-07-00-00-00,ip=172.0.0.8,name=m7,type=1)"
       "11(status=1,macaddr=02-00-09-00-00-00,ip=172.0.0.12,name=m11,type=1)"
       "12(status=1,macaddr=02-00-07-00-00-00,ip=172.0.0.13,name=m12,type=1)",
       {7, 11},
       0},
      {"member reset with a name only: MAC and status gone",
       changes(member(7, "<name>bare</name>", "1")),
       true,
       {},
       "7(name=bare)"
       "11(status=1,macaddr=02-00-09-00-00-00,ip=172.0.0.12,name=m11,type=1)"
       "12(status=1,macaddr=02-00-07-00-00-00,ip=172.0.0.13,name=m12,type=1)",
       {11},
       0},
  };

  RecordingClient client;
  // Group id 3 is why every event ends in "/3".
  CRefObj<CReference_T<CMembersMgr>> list(new CReference_T<CMembersMgr>(&client));
  list->set_group_id(3);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // A fresh capture for each step makes the error count apply to that step alone.
    LogCapture log;
    EXPECT_EQ(list->Update(step.text.data(), step.text.size()), step.ok);
    EXPECT_EQ(client.Take(), step.events);
    std::string kept = list->KeptText();
    EXPECT_EQ(shape(kept), step.kept);
    std::vector<unsigned int> online;
    for (unsigned int id : {5u, 7u, 9u, 11u}) {
      if (list->IsOnline(id)) online.push_back(id);
    }
    EXPECT_EQ(online, step.online);
    // Steps with code 0 check no log line, so a step may not expect any error to be logged.
    if (step.error_code) {
      EXPECT_EQ(
          log.Count("[VPN] Invalid XML Data.[errorCode: " + std::to_string(step.error_code) + "]", LOG_LEVEL_ERROR), 1);
    }
    // After the last step, 7 has lost its MAC. mac_of(7) must then resolve to 12, the only member
    // left holding it. Id 200 must fail in both the list and the walk.
    for (uint32_t id : {5u, 7u, 9u, 11u, 12u, 200u}) {
      unsigned int want = 0, got = 0;
      bool found = walk_id_by_mac(kept, mac_of(id), &want);
      EXPECT_EQ(list->GetIDByMac(mac_of(id), got), found) << id;
      if (found) {
        EXPECT_EQ(got, want) << id;
      }
    }
  }
  // The final list holds 7, 11 and 12.
  EXPECT_EQ(list->GetMemberCount(), 3);

  // Records come back in list order: 7, now named bare with no ip and no status, then 11, then 12.
  std::vector<VPNGroupMember> records;
  list->GetMbrs(records);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].name, "bare");
  EXPECT_EQ(records[0].ip, "");
  EXPECT_FALSE(records[0].isonline);
  EXPECT_EQ(records[1].name, "m11");
  EXPECT_EQ(records[1].ip, "172.0.0.12");
  EXPECT_EQ(records[1].type, "1");
  EXPECT_TRUE(records[1].isonline);
  EXPECT_FALSE(records[1].isvpn);
  EXPECT_EQ(records[2].name, "m12");

  // The value starts filled, so the test shows that a failed lookup by an empty attribute name
  // leaves it empty.
  std::string value = "left over";
  EXPECT_FALSE(list->GetAttrs(11, "", value));
  EXPECT_EQ(value, "");
  EXPECT_FALSE(list->GetAttrs(99, "name", value));
  EXPECT_TRUE(list->GetAttrs(11, "macaddr", value));
  EXPECT_EQ(value, "02-00-09-00-00-00");
}

TEST(MembersMgr, DocumentedMacTextIsFound) {
  // A MAC text outside the group's plan is still read: 02-00-ac-00-00-7b.
  RecordingClient client;
  CMembersMgr list(&client);
  // The MAC text uses lowercase hex digits outside the mac_of pattern, and must still parse to the
  // same six bytes.
  std::string text = whole(member(123, "<status>1</status><macaddr>02-00-ac-00-00-7b</macaddr>"));
  ASSERT_TRUE(list.Update(text.data(), text.size()));
  unsigned char b[6] = {0x02, 0x00, 0xac, 0x00, 0x00, 0x7b};
  unsigned int id = 0;
  EXPECT_TRUE(list.GetIDByMac(_MACADDR(b), id));
  EXPECT_EQ(id, 123u);
  // The length bounds the text: nothing after it is read.
  std::string cut = whole(full(5, 1, "02-00-05-00-00-00")) + "garbage";
  // The given length stops before the trailing "garbage", so parsing succeeds. A length of 10 cuts
  // inside the root tag and fails.
  EXPECT_TRUE(list.Update(cut.data(), cut.size() - 7));
  EXPECT_FALSE(list.Update(cut.data(), 10));
  // A list nested deeper than any honest one is refused before it is parsed.
  std::string deep = "<members>";
  // 200 nested member elements are nested far deeper than any list built above.
  for (int i = 0; i < 200; ++i) deep += "<member id=\"1\">";
  for (int i = 0; i < 200; ++i) deep += "</member>";
  deep += "</members>";
  EXPECT_FALSE(list.Update(deep.data(), deep.size()));
}

// Two reader threads call lookups without pause while the main thread updates 300 times, so reads
// and updates overlap.
TEST(MembersMgr, LookupsWhileUpdating) {
  RecordingClient client;
  CRefObj<CReference_T<CMembersMgr>> list(new CReference_T<CMembersMgr>(&client));
  std::atomic<bool> done{false};
  std::atomic<long> lookups{0};
  auto reader = [&] {
    while (!done) {
      unsigned int id;
      list->GetIDByMac(mac_of(7), id);
      std::vector<VPNGroupMember> records;
      list->GetMbrs(records);
      ++lookups;
    }
  };
  std::thread a(reader), b(reader);
  for (int round = 0; round < 300; ++round) {
    std::string members;
    // Ids where (id + round) % 3 is zero are left out, so membership shifts each round. Round 0
    // lists 1, 2, 4, 5, 7 and 8; round 1 lists 1, 3, 4, 6, 7 and 8.
    for (int id = 1; id <= 8; ++id) {
      // Ids stay at 8 or below, so "0" plus the id is always a two-digit hex byte. The status
      // alternates with the round's low bit.
      if ((id + round) % 3) members += full(id, round & 1, "02-00-0" + std::to_string(id) + "-00-00-00");
    }
    // Odd rounds send a whole list, which removes members; even rounds send changes, which only
    // add or alter members.
    std::string text = round % 2 ? whole(members) : changes(members);
    ASSERT_TRUE(list->Update(text.data(), text.size()));
  }
  done = true;
  a.join();
  b.join();
  // The readers' results are not checked, only that they ran. The test relies on update and lookup
  // running side by side without crashing or deadlocking.
  EXPECT_GT(lookups.load(), 0);
}

}  // namespace
