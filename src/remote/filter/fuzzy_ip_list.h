// CFuzzyIPList: the controller address patterns of one list text
// ("192.168.1.*,10.0.0.5"): dotted IPv4 addresses in which any part may be
// "*". Immutable after construction; any thread may ask it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class CFuzzyIPList {
public:
  // Four parts, each a wildcard or a value. Parts are read like atoi reads
  // them (leading blanks skipped, up to the first non-digit) and kept modulo
  // 256; missing parts are value 0; text after a fourth '.' is ignored.
  class FuzzyIP {
  public:
    explicit FuzzyIP(const char *text);
    // Part by part: either side's wildcard, or equal values.
    bool operator==(const FuzzyIP &other) const;

  private:
    bool m_wildcard[4] = {false, false, false, false};
    uint8_t m_value[4] = {0, 0, 0, 0};
  };

  // Patterns separated by ','; empty pieces are skipped, pieces are not
  // trimmed. Null: an empty list.
  explicit CFuzzyIPList(const char *text);

  // True when the address (a port after ':' does not matter) equals at least
  // one pattern; an empty list answers false.
  bool In(const char *address) const;
  size_t Size() const { return m_patterns.size(); }

private:
  std::vector<FuzzyIP> m_patterns;
};
