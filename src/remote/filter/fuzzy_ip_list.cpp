#include "remote/filter/fuzzy_ip_list.h"

#include <string>

namespace {

// atoi of one part, kept modulo 256 however many digits follow: a part never
// overflows.
uint8_t PartValue(const std::string &piece) {
  size_t i = 0;
  while (i < piece.size() &&
         (piece[i] == ' ' || piece[i] == '\t' || piece[i] == '\n' ||
          piece[i] == '\v' || piece[i] == '\f' || piece[i] == '\r')) {
    ++i;
  }
  bool negative = false;
  if (i < piece.size() && (piece[i] == '+' || piece[i] == '-'))
    negative = piece[i++] == '-';
  unsigned int value = 0;
  for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i)
    value = (value * 10 + (piece[i] - '0')) & 0xFF;
  // A minus sign negates modulo 256: "-1" gives 255, and "-0" stays 0 through the final mask.
  return static_cast<uint8_t>(negative ? (256 - value) & 0xFF : value);
}

} // namespace

CFuzzyIPList::FuzzyIP::FuzzyIP(const char *text) {
  const std::string all = text ? text : "";
  size_t start = 0;
  // Because the test is start <= all.size(), an empty text or a trailing '.' still yields one
  // empty part. For example, "1.2." reads as 1, 2, 0, and the fourth part keeps its default of 0.
  for (int part = 0; part < 4 && start <= all.size(); ++part) {
    size_t end = all.find('.', start);
    if (end == std::string::npos)
      end = all.size();
    const std::string piece = all.substr(start, end - start);
    if (piece == "*") {
      m_wildcard[part] = true;
    } else {
      m_value[part] = PartValue(piece);
    }
    if (end == all.size())
      break;
    start = end + 1;
  }
}

bool CFuzzyIPList::FuzzyIP::operator==(const FuzzyIP &other) const {
  for (int part = 0; part < 4; ++part) {
    // A wildcard on either side matches any value, so the test is symmetric, and an address text
    // holding "*" matches every pattern in that part.
    if (m_wildcard[part] || other.m_wildcard[part])
      continue;
    if (m_value[part] != other.m_value[part])
      return false;
  }
  return true;
}

CFuzzyIPList::CFuzzyIPList(const char *text) {
  const std::string all = text ? text : "";
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(',', start);
    if (end == std::string::npos)
      end = all.size();
    // The end > start test skips empty pieces, such as those from ",,", a leading ',' or a
    // trailing ','.
    if (end > start)
      m_patterns.emplace_back(all.substr(start, end - start).c_str());
    start = end + 1;
  }
}

bool CFuzzyIPList::In(const char *address) const {
  const FuzzyIP ip(address);
  for (const FuzzyIP &pattern : m_patterns) {
    if (pattern == ip)
      return true;
  }
  return false;
}
