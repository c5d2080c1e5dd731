// UrlParser's split of URLs and UrlSerializer's parameter texts.
#include <string>

#include <gtest/gtest.h>

#include "protocol/http/url_parser.h"
#include "protocol/http/url_serializer.h"

// Each row gives the eight parts in the order of the URL_ values 0 to 7, which the loop casts from
// its index; the rows expect backslashes to be read as slashes, IPv6 brackets to be dropped from
// the host, and a '#' with no '?' before it to stay in the path.
TEST(UrlParser, Parts) {
  struct Case {
    const char* url;
    const char* parts[8];  // scheme user password host port path query fragment
  } cases[] = {
      {"https://u:p@example.com:8443/a/b?x=1&y=2#frag",
       {"https", "u", "p", "example.com", "8443", "/a/b", "x=1&y=2", "frag"}},
      {"http://host/p#notfrag", {"http", "", "", "host", "", "/p#notfrag", "", ""}},
      {"http://user@host:81/", {"http", "user", "", "host", "81", "/", "", ""}},
      {"http:\\\\host\\dir\\file?q", {"http", "", "", "host", "", "/dir/file", "q", ""}},
      {"host.example:80", {"", "", "", "host.example", "80", "", "", ""}},
      {"/only/path?a#b#c", {"", "", "", "", "", "/only/path", "a", "b#c"}},
      {"", {"", "", "", "", "", "", "", ""}},
      {"HTTP://[::1]:8080/x", {"HTTP", "", "", "::1", "8080", "/x", "", ""}},
      {"http://[fe80::1%25eth0]/y", {"http", "", "", "fe80::1%25eth0", "", "/y", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    UrlParser u(c.url);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(c.parts[i], u(static_cast<UrlParser::URL_>(i))) << "part " << i;
  }
  // A null URL is accepted and every part is empty.
  EXPECT_EQ("", UrlParser(nullptr)(UrlParser::URL_HOST));
}

// A request's authority: the port unless it is the scheme's own, IPv6
// literals in brackets.
TEST(UrlAuthority, NamesThePortUnlessItIsTheSchemes) {
  // With a default port of 0, no port can match it, so the authority always names the port.
  const struct {
    const char* host;
    unsigned short port, default_port;
    const char* authority;
  } rows[] = {
      {"localhost", 80, 80, "localhost"},
      {"localhost", 443, 443, "localhost"},
      {"localhost", 9443, 443, "localhost:9443"},
      {"localhost", 443, 80, "localhost:443"},
      {"10.0.0.1", 8080, 80, "10.0.0.1:8080"},
      {"::1", 443, 443, "[::1]"},
      {"::1", 8443, 443, "[::1]:8443"},
      {"t.example", 443, 0, "t.example:443"},
      {"::1", 80, 0, "[::1]:80"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.authority, UrlAuthority(row.host, row.port, row.default_port))
        << row.host << " " << row.port << " " << row.default_port;
  }
}

TEST(UrlSerializer, ReadAndWrite) {
  // The input has blanks around keys and values, a key with no '=', a key given twice, an empty
  // key and a trailing '&'.
  UrlSerializer s(" key one = first word &flag&a=1%202&a=3&=skipped&");
  std::string word = "old";
  EXPECT_TRUE(s.Get("key one", word));
  EXPECT_EQ("first", word);  // a text reads the value's first word
  EXPECT_TRUE(s.Get("flag", word));
  EXPECT_EQ("first", word);  // no word: unchanged, still true
  int n = 0;
  EXPECT_TRUE(s.Get("a", n));
  EXPECT_EQ(3, n);  // the later item wins
  EXPECT_FALSE(s.Get("missing", n));
  // An empty key is never found.
  EXPECT_FALSE(s.Get("", n));

  UrlSerializer w;
  EXPECT_TRUE(w.IsEmpty());
  EXPECT_EQ("", w.ToString(true));
  EXPECT_TRUE(w.Set("b", "a b-c"));
  EXPECT_TRUE(w.Set("a", 42));
  // A null value is stored as an empty value, shown later as "k y=".
  EXPECT_TRUE(w.Set("k y", static_cast<const char*>(nullptr)));
  EXPECT_FALSE(w.Set("", 1));
  // Pairs come out in key order rather than the order they were set.
  EXPECT_EQ("a=42&b=a%20b%2Dc&k y=", w.ToString(true));  // keys never encoded
  EXPECT_EQ("a=42&b=a b-c&k y=", w.ToString(false));
  // Decoding on reading, and pairs already stored stay.
  w.FromString("c=%41%2b+z&a=7", true);
  std::string c;
  EXPECT_TRUE(w.Get("c", c));
  // Only the first word of the decoded "A+ z" is read; '%2b' decodes to '+', and the literal '+'
  // is not turned into a blank.
  EXPECT_EQ("A+", c);
  // FromString replaced a's 42 with 7 and kept b and k y.
  EXPECT_EQ("a=7&b=a b-c&c=A+ z&k y=", w.ToString(false));
  w.FromString("d=%41", false);
  EXPECT_TRUE(w.Get("d", c));
  // With false, nothing is decoded, so "%41" stays as it is.
  EXPECT_EQ("%41", c);
  w.Clear();
  EXPECT_TRUE(w.IsEmpty());
}
