/*
 * Splits a URL text into parts stored in m_parts by part number. The constructor normalizes
 * slashes and parses at once, and operator() only looks parts up afterwards, answering empty for
 * any part that was not stored. UrlAuthority goes the other way and joins a host and port for a
 * request.
 */
#include "protocol/http/url_parser.h"

UrlParser::UrlParser(const char* url) : m_url(url ? url : "") {
  for (char& c : m_url) {
    // Backslashes become '/' before parsing, so a path written with backslashes splits like one
    // written with slashes.
    if (c == '\\') c = '/';
  }
  parse();
}

std::string UrlParser::operator()(URL_ part) const {
  auto it = m_parts.find(part);
  return it == m_parts.end() ? std::string() : it->second;
}

void UrlParser::parse() {
  std::string rest = m_url;
  // Without "://" no scheme is stored and the whole text is parsed as authority and path.
  size_t scheme_end = m_url.find("://");
  if (scheme_end != std::string::npos) {
    m_parts[URL_SCHEME] = m_url.substr(0, scheme_end);
    rest = m_url.substr(scheme_end + 3);
  }

  size_t slash = rest.find('/');
  // The authority ends at the first '/'; with no '/' the whole rest is authority and no path is
  // stored.
  std::string authority = rest.substr(0, slash);
  if (slash != std::string::npos) {
    std::string section = rest.substr(slash);
    size_t q = section.find('?');
    if (q == std::string::npos) {
      m_parts[URL_PATH] = section;
    } else {
      m_parts[URL_PATH] = section.substr(0, q);
      // A '#' is looked for only after a '?', so without a query a fragment stays part of the
      // path.
      size_t hash = section.find('#', q + 1);
      if (hash == std::string::npos) {
        m_parts[URL_QUERY] = section.substr(q + 1);
      } else {
        m_parts[URL_QUERY] = section.substr(q + 1, hash - q - 1);
        m_parts[URL_FRAGMENT] = section.substr(hash + 1);
      }
    }
  }

  std::string host = authority;
  size_t at = authority.find('@');
  if (at != std::string::npos) {
    std::string info = authority.substr(0, at);
    // User info is split at its first ':', so the password may itself contain ':'.
    size_t colon = info.find(':');
    if (colon == std::string::npos) {
      m_parts[URL_USER] = info;
    } else {
      m_parts[URL_USER] = info.substr(0, colon);
      m_parts[URL_PASSWORD] = info.substr(colon + 1);
    }
    host = authority.substr(at + 1);
  }
  // "[v6 literal]" or "[v6 literal]:port"
  if (!host.empty() && host[0] == '[' && host.find(']') != std::string::npos) {
    const size_t close = host.find(']');
    m_parts[URL_HOST] = host.substr(1, close - 1);
    // For "[::1]:8080" the host is "::1" and the port "8080"; anything after ']' that does not
    // start with ':' is dropped.
    if (close + 1 < host.size() && host[close + 1] == ':') m_parts[URL_PORT] = host.substr(close + 2);
    return;
  }
  size_t colon = host.find(':');
  if (colon == std::string::npos) {
    m_parts[URL_HOST] = host;
  } else {
    m_parts[URL_HOST] = host.substr(0, colon);
    m_parts[URL_PORT] = host.substr(colon + 1);
  }
}

std::string UrlAuthority(const std::string& host, unsigned short port, unsigned short default_port) {
  std::string authority = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // ("::1", 443, 443) gives "[::1]"; ("h", 8080, 80) gives "h:8080"; ("h", 80, 0) gives "h:80".
  if (port != default_port || default_port == 0) authority += ":" + std::to_string(port);
  return authority;
}
