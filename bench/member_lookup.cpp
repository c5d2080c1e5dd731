// Member lookup by MAC, once per unicast frame from the card: CMembersMgr's
// GetIDByMac against a reference walk of the same TinyXML document (each
// member's "macaddr" found and parsed on every lookup, first match wins), same
// run, for lists of 8, 64 and 250 members, half the lookups for member MACs and
// half for unknown ones. Prints lookups per second of both and, last,
// "RATIO member_mac_lookup <ours / walk at 250 members>".
#include <tinyxml.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_result.h"
#include "vpn/client/base_vpn_client.h"
#include "vpn/group/members_mgr.h"

namespace {

constexpr int kIndexLookups = 400000;
constexpr int kWalkLookups = 20000;  // the walk is slow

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

// The lookup as a walk of the document.
bool walk_lookup(TiXmlDocument& doc, const _MACADDR& mac, unsigned int& id) {
  TiXmlElement* root = doc.RootElement();
  for (TiXmlElement* m = root->FirstChildElement("member"); m; m = m->NextSiblingElement()) {
    TiXmlElement* text = m->FirstChildElement("macaddr");
    if (!text || !text->GetText() || !*text->GetText()) continue;
    if (_MACADDR(text->GetText()) == mac) {
      const char* a = m->Attribute("id");
      if (!a) return false;
      id = static_cast<unsigned int>(std::atoi(a));
      return true;
    }
  }
  return false;
}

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
    if (found == 0) std::printf("(no member found)\n");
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
    std::vector<_MACADDR> macs = probes(count);
    double ours = per_second(kIndexLookups, [&](int i) {
      unsigned int id;
      return list.GetIDByMac(macs[i & 1023], id) ? 1 : 0;
    });
    double walk = per_second(kWalkLookups, [&](int i) {
      unsigned int id;
      return walk_lookup(doc, macs[i & 1023], id) ? 1 : 0;
    });
    std::printf("%3d members: index %.0f lookups/s, walk %.0f lookups/s\n", count, ours, walk);
    if (count == 250) ratio = walk > 0 ? ours / walk : 0;
  }
  PrintRatio("member_mac_lookup", ratio, 1);
}

}  // namespace

int main() { return RunBenchmark(Measure); }
