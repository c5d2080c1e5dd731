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

  // The text of one part; empty when the URL does not contain it.
  std::string operator()(URL_ part) const;

 private:
  void parse();

  std::string m_url;
  std::map<int, std::string> m_parts;
};
