/*
 * Checks that a proxy record counts as a proxy in the tabled cases only when host and port are set
 * and the type is non-empty and not "0", and that GetProxyInfo hands back an empty record.
 */
#include "core/proxy/proxy_info.h"

#include <gtest/gtest.h>

TEST(ProxyInfo, IsProxyNeedsTypeHostAndPort) {
  // Each row gives the host, port and type put in the record, and the expected answer of
  // is_proxy().
  struct {
    const char *host, *port, *type;
    bool proxy;
  } cases[] = {
      {"proxy.example", "3128", "1", true}, {"10.0.0.1", "1080", "2", true}, {"10.0.0.1", "1080", "3", true},
      {"10.0.0.1", "1080", "0", false},  // type 0 is "no proxy"
      {"10.0.0.1", "1080", "", false},      {"", "1080", "2", false},        {"10.0.0.1", "", "2", false},
  };
  for (const auto& c : cases) {
    PROXY_INFO info;
    info.host = c.host;
    info.port = c.port;
    info.type = c.type;
    // The streamed host, port and type name the failing row.
    EXPECT_EQ(info.is_proxy(), c.proxy) << c.host << ":" << c.port << " type " << c.type;
  }
}

TEST(ProxyInfo, SourceAnswersAnEmptyRecord) {
  PROXY_INFO info = GetProxyInfo();
  EXPECT_FALSE(info.is_proxy());
  // Every string field of the returned record is checked, not just those is_proxy() reads.
  for (const std::string* field : {&info.host, &info.port, &info.user, &info.password, &info.extra, &info.type}) {
    EXPECT_TRUE(field->empty());
  }
  PROXY_INFO filled;
  filled.host = "h";
  filled.type = "1";
  // The overload taking a record overwrites what it held, so host and type set just above come
  // back empty.
  GetProxyInfo(filled);
  EXPECT_TRUE(filled.host.empty());
  EXPECT_TRUE(filled.type.empty());
}
