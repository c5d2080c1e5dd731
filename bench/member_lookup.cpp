// Member lookup by MAC, once per unicast frame from the card: CMembersMgr's
// GetIDByMac against a hash index built once from the same list (the kept
// TinyXML document: each member's "macaddr" parsed, first match wins),
// looked up under a mutex as ours is (the list changes on the router's thread
// while frames are looked up), same run, for lists of 8, 64 and 250 members,
// half the lookups for member MACs and half for unknown ones. Prints lookups
// per second of both and, last, "RATIO member_mac_lookup <ours / hash index at
// 250 members>".
#include <tinyxml.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_result.h"
#include "vpn/client/base_vpn_client.h"
#include "vpn/group/members_mgr.h"

namespace {

const int kLookups = FullOrShort(400000, 40000);

_MACADDR member_mac(uint32_t id) {
  unsigned char b[6] = {2, 0, static_cast<unsigned char>(id), static_cast<unsigned char>(id >> 8), 0, 0};
  return _MACADDR(b);
}

std::string mac_text(uint32_t id) {
  char text[18];
  std::snprintf(text, sizeof text, "02-00-%02x-%02x-00-00", id & 0xff, (id >> 8) & 0xff);
  return text;
}

std::string member_list(int count) {
  std::string xml = "<members reset=\"1\">";
  for (int id = 1; id <= count; ++id) {
    xml += "<member id=\"" + std::to_string(id) + "\"><status>1</status><macaddr>" + mac_text(id) +
           "</macaddr><ip>172.0.0." + std::to_string(id + 1) + "</ip><name>member " + std::to_string(id) +
           "</name><type>1</type></member>";
  }
  return xml + "</members>";
}

uint64_t mac_key(const _MACADDR& mac) {
  uint64_t key = 0;
  std::memcpy(&key, mac.b, 6);
  return key;
}

// The reference: MAC to member id, built once from the document.
class HashIndex {
 public:
  explicit HashIndex(TiXmlDocument& doc) {
    for (TiXmlElement* m = doc.RootElement()->FirstChildElement("member"); m; m = m->NextSiblingElement()) {
      TiXmlElement* text = m->FirstChildElement("macaddr");
      const char* id = m->Attribute("id");
      if (!text || !text->GetText() || !*text->GetText() || !id) continue;
      m_ids.emplace(mac_key(_MACADDR(text->GetText())), static_cast<unsigned int>(std::atoi(id)));
    }
  }
  bool Find(const _MACADDR& mac, unsigned int& id) {
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_ids.find(mac_key(mac));
    if (it == m_ids.end()) return false;
    id = it->second;
    return true;
  }
  size_t size() const { return m_ids.size(); }

 private:
  std::mutex m_lock;  // guards m_ids, as the list's own lock guards ours
  std::unordered_map<uint64_t, unsigned int> m_ids;
};

// The MACs looked up: members and strangers in turn.
std::vector<_MACADDR> probes(int count) {
  std::vector<_MACADDR> out;
  for (int i = 0; i < 1024; ++i) out.push_back(member_mac(i % 2 ? 1 + (i * 7919) % count : 5000 + i));
  return out;
}

template <class F>
double per_second(int lookups, F lookup) {
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    unsigned long found = 0;
    for (int i = 0; i < lookups; ++i) found += lookup(i);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (found == 0) throw CouldNotMeasure("no member found");
    if (lookups / s > best) best = lookups / s;
  }
  return best;
}

void Measure() {
  CBaseVpnClient client("");
  double ratio = 0;
  for (int count : {8, 64, 250}) {
    std::string text = member_list(count);
    CMembersMgr list(&client);
    list.Update(text.data(), text.size());
    TiXmlDocument doc;
    doc.Parse(list.KeptText().c_str(), nullptr, TIXML_ENCODING_UTF8);
    HashIndex index(doc);
    if (index.size() != static_cast<size_t>(count)) throw CouldNotMeasure("the kept list lost members");
    std::vector<_MACADDR> macs = probes(count);
    double ours = per_second(kLookups, [&](int i) {
      unsigned int id;
      return list.GetIDByMac(macs[i & 1023], id) ? 1 : 0;
    });
    double hashed = per_second(kLookups, [&](int i) {
      unsigned int id;
      return index.Find(macs[i & 1023], id) ? 1 : 0;
    });
    std::printf("%3d members: ours %.0f lookups/s, hash index %.0f lookups/s\n", count, ours, hashed);
    if (count == 250) ratio = ours / hashed;
  }
  PrintRatio("member_mac_lookup", ratio);
}

}  // namespace

int main() { return RunBenchmark(Measure); }
