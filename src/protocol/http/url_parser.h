// UrlParser: splits a URL into scheme, user, password, host, port, path,
// query and fragment, taking each part as written (no decoding).
// Threading: a plain value used by one thread.
#pragma once

#include <map>
#include <string>

class UrlParser {
 public:
  enum URL_ {
    URL_SCHEME = 0,
    URL_USER = 1,
    URL_PASSWORD = 2,
    URL_HOST = 3,
    URL_PORT = 4,
    URL_PATH = 5,
    URL_QUERY = 6,
    URL_FRAGMENT = 7,
  };

  // Copies `url` (null reads as empty), turning every backslash into '/', and
  // splits it at once.
  explicit UrlParser(const char* url);

  // The text of one part; empty when the URL does not contain it. An IPv6
  // literal host ("[::1]") comes without its brackets.
  std::string operator()(URL_ part) const;

 private:
  void parse();

  std::string m_url;
  std::map<int, std::string> m_parts;
};

// The authority a request names its server by (the Host header, a CONNECT's
// target): `host`, with ":port" unless `port` is `default_port` (the
// scheme's; 0: always), an IPv6 literal in brackets. A server behind a
// virtual-host proxy on another port is reached only with the port named.
std::string UrlAuthority(const std::string& host, unsigned short port, unsigned short default_port);
