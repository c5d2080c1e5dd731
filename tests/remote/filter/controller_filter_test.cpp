// The controller address filter over a real INI file, its pattern lists, and
// the recognition of address queries.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "remote/endpoint/remt_ctrl_client.h"
#include "remote/filter/fuzzy_ip_list.h"
#include "remote/filter/query_address_filter.h"
#include "session/config/config_manager_raw.h"
#include "session/logon/connect_manager.h"
#include "support/scripted_stream.h"
#include "support/temp_dir.h"

namespace {

using quorv::test::ScriptedStream;
using quorv::test::TempDir;

TEST(FuzzyIP, PatternsAndAddresses) {
  struct Row {
    const char *list;
    const char *address;
    bool in;
  };
  const Row rows[] = {
      {"10.0.0.*", "10.0.0.7:5000", true},
      {"10.0.0.*", "10.0.1.7", false},
      {"192.168.*.*,172.16.0.1", "192.168.3.4", true},
      {"192.168.*.*,172.16.0.1", "172.16.0.2", false},
      {" 10.0.0.1", "10.0.0.1", true}, // a blank before a number is skipped
      {" *.0.0.1", "9.0.0.1", false},  // ... but makes " *" the value 0
      {" *.0.0.1", "0.0.0.1", true},
      {"300.1.1.1", "44.1.1.1", true}, // values modulo 256
      {"99999999999999999999.1.1.1", "255.1.1.1",
       true},                         // 10^20 - 1 is 255 modulo 256
      {"1.2.3.4.5", "1.2.3.4", true}, // text after a fourth dot is ignored
      {"1.2", "1.2.0.0", true},       // missing parts are 0
      {"abc.1.1.1", "0.1.1.1", true},
      {",,,", "1.2.3.4", false}, // only commas: an empty list
      {"", "1.2.3.4", false},
      {"1.2.3.4", "*.*.*.*", true}, // a wildcard in the address matches too
  };
  // A fresh list is built for every row, and a failure prints the list and the address that
  // disagreed.
  for (const Row &r : rows) {
    EXPECT_EQ(r.in, CFuzzyIPList(r.list).In(r.address))
        << r.list << " ? " << r.address;
  }
  EXPECT_EQ(0u, CFuzzyIPList(nullptr).Size());
  EXPECT_EQ(2u, CFuzzyIPList("1.1.1.1,,2.2.2.2,").Size());
}

class ControllerFilter : public ::testing::Test {
protected:
  // Writes the [Security] section and points the endpoint's store at it.
  void Security(const std::string &lines) {
    // The ofstream is a temporary, so it is flushed and closed at the end of this statement,
    // before the store reads the file.
    std::ofstream(path) << "[Security]\n" << lines;
    store = ConfigManagerRaw2::create(path);
    endpoint.SetConfig(store.get());
  }

  // The members are initialized in declaration order, so dir must come before path, which asks dir
  // for its file name.
  TempDir dir;
  const std::string path = dir.file("remote.conf");
  CRefObj<ConfigManagerRaw2> store;
  // This endpoint has no connect manager; only the address filter is tested through it.
  CRemtCtrlClient endpoint{nullptr};
};

TEST_F(ControllerFilter, ModesOfSectionSecurity) {
  struct Row {
    std::string section;
    const char *address;
    bool admitted;
  };
  const std::string long_list = "10.0.0.1," + std::string(1100, '9');
  // Switch=1 reads Blacklist and Switch=0 reads Whitelist; Switch=2, Enable=0, a missing Enable or
  // a missing Switch admits every address.
  const std::vector<Row> rows = {
      {"Enable=1\nSwitch=1\nBlacklist=\n", "1.2.3.4", false},
      {"Enable=1\nSwitch=0\nWhitelist=\n", "1.2.3.4", false},
      {"Enable=1\nSwitch=1\nBlacklist=10.0.0.*\n", "10.0.0.7:5000", false},
      {"Enable=1\nSwitch=1\nBlacklist=10.0.0.*\n", "10.0.1.7", true},
      {"Enable=1\nSwitch=0\nWhitelist=192.168.*.*,172.16.0.1\n", "192.168.3.4",
       true},
      {"Enable=1\nSwitch=0\nWhitelist=192.168.*.*,172.16.0.1\n", "172.16.0.2",
       false},
      {"Enable=1\nSwitch=2\nWhitelist=\n", "1.2.3.4", true},
      {"Enable=0\nSwitch=0\nWhitelist=\n", "1.2.3.4", true},
      {"Switch=0\nWhitelist=\n", "1.2.3.4", true},
      {"Enable=1\n", "1.2.3.4", true},
      {"Enable=1\nSwitch=x\nWhitelist=1.2.3.4\n", "1.2.3.4",
       true}, // not a number: whitelist mode
      {"Enable=1\nSwitch=x\nWhitelist=1.2.3.4\n", "1.2.3.5", false},
      {"Enable=1\nSwitch=0\nWhitelist=,,,\n", "1.2.3.4", false},
      {"Enable=1\nSwitch=1\nBlacklist=,,,\n", "1.2.3.4", true},
      {"Enable=1\nSwitch=1\nBlacklist=" + long_list + "\n", "8.8.8.8",
       false}, // too long: empty
  };
  for (const Row &r : rows) {
    // Every row rewrites the whole file, so no row sees a key left over from an earlier one.
    Security(r.section);
    EXPECT_EQ(r.admitted, endpoint.CheckControlClientIP(r.address))
        << r.section << " ? " << r.address;
  }
}

// The store only lives inside the inner block; once it is destroyed, the endpoint must admit
// everything again.
TEST(ControllerFilterStore, WithoutAStoreEveryControllerIsAdmitted) {
  CRemtCtrlClient endpoint(nullptr);
  EXPECT_TRUE(endpoint.CheckControlClientIP("1.2.3.4"));
  {
    TempDir dir;
    std::ofstream(dir.file("c.conf"))
        << "[Security]\nEnable=1\nSwitch=0\nWhitelist=\n";
    CRefObj<ConfigManagerRaw2> store =
        ConfigManagerRaw2::create(dir.file("c.conf"));
    endpoint.SetConfig(store.get());
    EXPECT_FALSE(endpoint.CheckControlClientIP("1.2.3.4"));
  }
  EXPECT_TRUE(endpoint.CheckControlClientIP("1.2.3.4")) << "the store has gone";
}

// One call of the endpoint's address hook; the stream pointer is kept only to compare it with the
// fixture's stream.
struct QueryCall {
  unsigned int mode;
  std::map<std::string, std::string> servers;
  std::string sid;
  IBaseStream *stream;
};

class AddressQuery : public ::testing::Test {
protected:
  void SetUp() override {
    manager.set_p2p_server_address(
        "udp.example:4118;ZKSRC_HTTPS://tls.example:443");
    manager.set_p2p_sid("sid-7");
    // The hook replaces the real address query: it records each call and returns answer, which a
    // test sets to false to stand for no logon.
    endpoint.access_address_hook =
        [this](unsigned int mode,
               const std::map<std::string, std::string> &servers,
               const std::string &sid, CRefObj<IBaseStream> query) {
          calls.push_back({mode, servers, sid, query.get()});
          return answer;
        };
  }

  CConnectManager manager;
  // The endpoint takes the manager's address, so manager must be declared first.
  CRemtCtrlClient endpoint{&manager};
  CRefObj<ScriptedStream> stream{new ScriptedStream()};
  std::vector<QueryCall> calls;
  bool answer = true;
};

TEST_F(AddressQuery, TargetsAndModes) {
  struct Row {
    const char *target;
    bool query;
    unsigned int mode;
  };
  // Only a target that begins exactly with "query_remote_address" is taken; a missing or empty
  // p2pmode gives mode 0, and "&x=1" ends the value 6.
  const Row rows[] = {
      {"query_remote_address?p2pmode=1", true, 1},
      {"query_remote_address?p2pmode=6&x=1", true, 6},
      {"query_remote_address?", true, 0},
      {"query_remote_address", true, 0},
      {"query_remote_address?p2pmode=", true, 0},
      {"/query_remote_address?p2pmode=1", false, 0},
      {"query_remote_addres", false, 0},
      {"index.html", false, 0},
  };
  for (const Row &r : rows) {
    calls.clear();
    CRefObj<QueryAddressFilter> filter(
        new QueryAddressFilter(*stream, &endpoint));
    EXPECT_EQ(r.query, filter->FilterRequest(r.target)) << r.target;
    // ASSERT rather than EXPECT, so calls[0] is never read when the hook was not called.
    ASSERT_EQ(r.query ? 1u : 0u, calls.size()) << r.target;
    if (!r.query)
      continue;
    EXPECT_EQ(r.mode, calls[0].mode) << r.target;
    EXPECT_EQ("sid-7", calls[0].sid);
    EXPECT_EQ("udp.example:4118", calls[0].servers["udp"]);
    EXPECT_EQ("tls.example:443", calls[0].servers["https"]);
    EXPECT_EQ(stream.get(), calls[0].stream);
  }
  EXPECT_FALSE(stream->IsClosed()) << "a logon started: its answer comes later";
}

// A target that is not a query goes to the added filter, whose result is returned; a query is
// taken before it, so seen stays "/other".
TEST_F(AddressQuery, ANextFilterSeesOtherTargets) {
  struct Next : IHttpFilter, CReference {
    long AddRef() override { return CReference::AddRef(); }
    long Release() override { return CReference::Release(); }
    bool FilterRequest(const std::string &target) override {
      seen = target;
      return true;
    }
    std::string seen;
  };
  CRefObj<Next> next(new Next);
  CRefObj<QueryAddressFilter> filter(
      new QueryAddressFilter(*stream, &endpoint));
  filter->AddFilter(next.get());
  EXPECT_TRUE(filter->FilterRequest("/other"));
  EXPECT_EQ("/other", next->seen);
  EXPECT_TRUE(filter->FilterRequest("query_remote_address"));
  EXPECT_EQ("/other", next->seen);
}

TEST_F(AddressQuery, AQueryNoLogonCanAnswerIsClosedNotLeftWaiting) {
  answer = false;
  // Held writes keep the earlier response pending, so the close the refused query causes must wait
  // for it.
  stream->BlockWrites(true);
  // 28 is the length of "HTTP/1.1 400 Bad Request\r\n\r\n", and ~0ul asks for no timeout.
  stream->Write(
      quorv::test::TextBuffer("HTTP/1.1 400 Bad Request\r\n\r\n").get(), 28,
      ~0ul);
  CRefObj<QueryAddressFilter> filter(
      new QueryAddressFilter(*stream, &endpoint));
  // The request is still taken, though the hook returned false.
  EXPECT_TRUE(filter->FilterRequest("query_remote_address?p2pmode=1"));
  EXPECT_FALSE(stream->IsClosed()) << "what was written goes out first";
  stream->Unblock();
  EXPECT_TRUE(stream->IsClosed());
  EXPECT_EQ("HTTP/1.1 400 Bad Request\r\n\r\n", stream->Written());
  // Without an endpoint nothing is taken.
  CRefObj<QueryAddressFilter> orphan(new QueryAddressFilter(*stream, nullptr));
  // A filter with no endpoint takes no query and returns false.
  EXPECT_FALSE(orphan->FilterRequest("query_remote_address?p2pmode=1"));
}

} // namespace
