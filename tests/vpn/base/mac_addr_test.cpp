#include "vpn/base/mac_addr.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MacAddr, ParsesTheTextForms) {
  struct {
    const char* text;
    const char* bytes;
  } cases[] = {
      {"02-00-ac-00-00-7b", "02:00:ac:00:00:7b"},
      {"02:00:AC:00:00:7B", "02:00:ac:00:00:7b"},
      {"02-00-07-00-00-00", "02:00:07:00:00:00"},
      {"2-0-7-0-0-0", "02:00:07:00:00:00"},  // one-digit groups read as that digit
      {"2:0:a:0:0:1f", "02:00:0a:00:00:1f"},
      {"02-00-ac", "02:00:ac:00:00:00"},  // bytes the text does not reach are zero
      {"", "00:00:00:00:00:00"},
      {"02-00-ac-00-00-7b-99-99", "02:00:ac:00:00:7b"},  // six bytes at most
      {"0200ac00007b", "02:0a:00:07:00:00"},             // two digits, then one separator of any kind
      {"zz-01", "00:00:00:01:00:00"},                    // each other character ends a group
      {"02--01", "02:00:01:00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(_MACADDR(c.text).ToString(), c.bytes) << c.text;
  EXPECT_EQ(_MACADDR(static_cast<const char*>(nullptr)).ToString(), "00:00:00:00:00:00");
}

TEST(MacAddr, NeverReadsPastTheText) {
  // A text without its terminator in reach of a sixth group: ASan reports a
  // read past the heap block if the parser steps over the end.
  for (const char* text : {"0", "02-", "02-0", "02-00-ac-00-00-7", "02-00-ac-00-00-7b"}) {
    std::string owned(text);
    char* exact = new char[owned.size() + 1];
    std::memcpy(exact, owned.c_str(), owned.size() + 1);
    _MACADDR mac(exact);
    delete[] exact;
    EXPECT_EQ(mac, _MACADDR(text)) << text;
  }
}

}  // namespace
