/*
 * Tests the name lookups against names put in place for the test: the thread resolver builds a
 * hostent from dotted names and the hosts file, and the HTTP resolver asks a local web server for
 * a name's addresses, setting `source` to where an answer came from. The cases that replace the
 * hosts and resolver files run inside a network namespace through run_in_net_namespace, skip
 * without the rights to make one, and expect its status to come back zero. addresses() turns a
 * hostent's IPv4 list into text so results compare as strings.
 */
#include "core/socket/dns_resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/net_namespace.h"
#include "support/temp_dir.h"

namespace {

using quorv::test::override_file;
using quorv::test::run_in_net_namespace;

std::vector<std::string> addresses(const hostent* e) {
  std::vector<std::string> out;
  for (char** a = e->h_addr_list; *a != nullptr; ++a) {
    char text[INET_ADDRSTRLEN];
    // inet_ntop writes into text and returns it, so each address is copied into the vector as a
    // string.
    out.push_back(inet_ntop(AF_INET, *a, text, sizeof text));
  }
  return out;
}

// Names put in place for the lookups; the resolver has no server to ask.
const char kHosts[] =
    "127.0.0.1 localhost\n"
    "10.1.2.3 multi.quorv.test multi\n"
    "10.1.2.4 multi.quorv.test multi\n"
    "10.1.2.5 canon.quorv.test alias-five\n";
// Only a loopback nameserver with one attempt of one second, so a name outside the hosts file
// fails quickly inside the namespace.
const char kResolvConf[] = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";

// Each replacement is asserted, so a failure stops the calling case.
void isolate_names() {
  ASSERT_TRUE(override_file("/etc/hosts", kHosts));
  ASSERT_TRUE(override_file("/etc/resolv.conf", kResolvConf));
}

TEST(DnsResolver, LoopbackAndDottedNames) {
  hostent* e = thread_dns_resolver::v_gethostbyname("127.0.0.1");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->h_addrtype, AF_INET);
  EXPECT_EQ(e->h_length, 4);
  EXPECT_EQ(addresses(e), std::vector<std::string>{"127.0.0.1"});
  ASSERT_NE(e->h_aliases, nullptr);
  // A dotted name gives its one address and an alias list that is present but empty.
  EXPECT_EQ(e->h_aliases[0], nullptr);

  e = thread_dns_resolver::v_gethostbyname("localhost");
  ASSERT_NE(e, nullptr);
  auto found = addresses(e);
  EXPECT_NE(std::find(found.begin(), found.end(), "127.0.0.1"), found.end());

  // Null and empty names both give nullptr.
  EXPECT_EQ(thread_dns_resolver::v_gethostbyname(nullptr), nullptr);
  EXPECT_EQ(thread_dns_resolver::v_gethostbyname(""), nullptr);
}

TEST(DnsResolver, NamesFromHostsFile) {
  if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs root for a network namespace";
  int status = run_in_net_namespace([] {
    isolate_names();
    hostent* e = thread_dns_resolver::v_gethostbyname("multi");
    ASSERT_NE(e, nullptr);
    auto found = addresses(e);
    // Both lines for multi come back; the size check that follows catches a duplicate the set
    // would hide.
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), (std::set<std::string>{"10.1.2.3", "10.1.2.4"}));
    EXPECT_EQ(found.size(), 2u);

    e = thread_dns_resolver::v_gethostbyname("alias-five");
    ASSERT_NE(e, nullptr);
    // Asked by alias, the record's first name is reported as the canonical one.
    EXPECT_STREQ(e->h_name, "canon.quorv.test");
    EXPECT_EQ(addresses(e), std::vector<std::string>{"10.1.2.5"});

    EXPECT_EQ(thread_dns_resolver::v_gethostbyname("no-such-host.invalid"), nullptr);
  });
  EXPECT_EQ(status, 0) << "see the failures inside the namespace above";
}

// The lookup over HTTP against python's plain HTTP server on port 80 of the
// namespace's loopback: the server hands out the file "d" for /d whatever the
// query, so each case writes the answer there first.
TEST(VelkResolve, AsksTheHttpServerAndFallsBackFromTheSystemLookup) {
  if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs root for a network namespace";
  int status = run_in_net_namespace([] {
    isolate_names();
    quorv::test::TempDir dir;
    quorv::test::ChildProcess server({"sh", "-c",
                                      "exec python3 -u -m http.server 80 --bind 127.0.0.1 --directory '" + dir.path() +
                                          "' 2>&1"});
    // Requests wait until the server prints its start line, for up to 30000 ms.
    ASSERT_FALSE(server.wait_for("Serving HTTP", 30000).empty());
    auto answer = [&](const std::string& body) { ASSERT_TRUE(quorv::test::write_file(dir.file("d"), body)); };
    velk_resolve resolver("127.0.0.1");
    int source = -1;

    // The answer holds two addresses and one field that is not an address, split by ';', with
    // ",60" after the last; only the two addresses come back.
    answer("10.9.8.7;nope;10.9.8.6,60");
    hostent* e = resolver.v_gethostbyname("www.quorv.test", source, true);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(source, velk_resolve::kSourceHttp);
    EXPECT_STREQ(e->h_name, "www.quorv.test");
    EXPECT_EQ(e->h_addrtype, AF_INET);
    auto found = addresses(e);
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), (std::set<std::string>{"10.9.8.7", "10.9.8.6"}));
    EXPECT_EQ(found.size(), 2u);
    // The server's log line of the request, after its address and time.
    std::string logged;
    // Reads log lines until one holds a GET request; an empty line from read_line ends the search.
    while (logged.find("\"GET ") == std::string::npos) {
      logged = server.read_line(30000);
      if (logged.empty()) break;
    }
    // The request asks for /d with the name as dn and ttl=1.
    EXPECT_NE(logged.find("\"GET /d?dn=www.quorv.test&ttl=1 HTTP/1.1\" 200"), std::string::npos) << logged;
    EXPECT_EQ(resolver.resolve("www.quorv.test"), (std::vector<std::string>{"10.9.8.7", "10.9.8.6"}));

    // The system lookup comes first unless only HTTP is asked for.
    source = -1;
    e = resolver.v_gethostbyname("multi", source, false);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(source, velk_resolve::kSourceSystem);
    found = addresses(e);
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), (std::set<std::string>{"10.1.2.3", "10.1.2.4"}));
    // With true the same name goes to HTTP only, which answers with what "d" still holds.
    e = resolver.v_gethostbyname("multi", source, true);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(source, velk_resolve::kSourceHttp);
    // source is reset to -1 within the call; a name absent from the hosts file falls back to HTTP
    // even with the system lookup allowed.
    e = resolver.v_gethostbyname("only-over-http.test", source = -1, false);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(source, velk_resolve::kSourceHttp);

    // At most 35 addresses, taken from the answer.
    std::string many;
    for (int i = 1; i <= 40; ++i) many += "10.0.0." + std::to_string(i) + (i < 40 ? ";" : ",60");
    answer(many);
    e = resolver.v_gethostbyname("many.test", source, true);
    ASSERT_NE(e, nullptr);
    found = addresses(e);
    // The hostent is capped at kMaxAddresses, all distinct and all taken from the answer.
    EXPECT_EQ(found.size(), velk_resolve::kMaxAddresses);
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()).size(), velk_resolve::kMaxAddresses);
    for (const std::string& a : found) EXPECT_EQ(a.compare(0, 7, "10.0.0."), 0) << a;

    // What gives nothing leaves `source` as it was.
    struct Case {
      std::string body;
      std::string name;
    } nothing[] = {
        {"", "empty.test"},                                       // no body
        {std::string(1020, ' ') + "10.1.1.1,5", "long.test"},     // a body past 1024 bytes
        {"no addresses,5", "none.test"},
        {"10.1.1.1,5", std::string(63, 'a') + ".com"},             // a name of 67 characters
        {"10.1.1.1,5", "two words"},                              // not a host name: not asked
        {"10.1.1.1,5", "x&ttl=9 HTTP/1.1\r\nHost: elsewhere"},
    };
    // Each case must give nullptr and leave source at -1: the long body is 1020 spaces plus 10
    // characters, 1030 bytes; the long name is 63 letters plus ".com"; the names with a space, '&'
    // or line breaks are refused like "two words".
    for (const Case& c : nothing) {
      answer(c.body);
      source = -1;
      EXPECT_EQ(resolver.v_gethostbyname(c.name.c_str(), source, true), nullptr) << c.name;
      EXPECT_EQ(source, -1) << c.name;
    }
    // No server there.
    EXPECT_TRUE(velk_resolve("127.0.0.2").resolve("www.quorv.test").empty());
    // An address that does not parse gives an empty result as well.
    EXPECT_TRUE(velk_resolve("not an address").resolve("www.quorv.test").empty());
  });
  EXPECT_EQ(status, 0) << "see the failures inside the namespace above";
}

// Each thread keeps its own result: lookups on other threads never change it.
TEST(DnsResolver, ResultsArePerThread) {
  if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs root for a network namespace";
  int status = run_in_net_namespace([] {
    std::string hosts = kHosts;
    const int kThreads = 6;
    for (int t = 0; t < kThreads; ++t) hosts += "10.9.0." + std::to_string(t + 1) + " host" + std::to_string(t) + "\n";
    ASSERT_TRUE(override_file("/etc/hosts", hosts));
    ASSERT_TRUE(override_file("/etc/resolv.conf", kResolvConf));

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &mismatches] {
        std::string name = "host" + std::to_string(t);
        std::string want = "10.9.0." + std::to_string(t + 1);
        for (int i = 0; i < 200; ++i) {
          hostent* e = thread_dns_resolver::v_gethostbyname(name.c_str());
          if (e == nullptr) {
            ++mismatches;
            continue;
          }
          // Yielding between the lookup and the check gives other threads time to look up; a
          // result shared between threads would then show another thread's name or address.
          std::this_thread::yield();  // let other threads look up meanwhile
          // Both the address and h_name must still be this thread's own.
          if (addresses(e) != std::vector<std::string>{want} || std::strcmp(e->h_name, name.c_str()) != 0) ++mismatches;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
  });
  EXPECT_EQ(status, 0) << "see the failures inside the namespace above";
}

}  // namespace
