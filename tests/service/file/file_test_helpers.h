// Small helpers the file plugin's tests share: test data, file digests by
// sha256sum, the peer's report lines and file messages built by hand.
// Header-only, no state.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "support/programs.h"

namespace quorv::test {

inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

// The digest sha256sum prints for a file.
inline std::string Sha256Sum(const std::string& path) {
  const std::string out = run_program({"sha256sum", path});
  return out.substr(0, out.find(' '));
}

// The report lines that are `word` or start with it and a blank, each with
// its line feed.
inline std::string LinesWith(const std::string& out, const std::string& word) {
  std::string found;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    if (line == word || line.compare(0, word.size() + 1, word + " ") == 0) found += line + "\n";
    start = end + 1;
  }
  return found;
}

// A file message as a peer sends it; `inner_adjust` makes its inner length lie.
inline std::string FileMessage(uint8_t id, uint32_t receiver, uint32_t sender, const std::string& body,
                               int64_t inner_adjust = 0) {
  std::string m(24, '\0');
  const uint32_t outer = static_cast<uint32_t>(16 + body.size());
  const uint32_t inner = static_cast<uint32_t>(8 + body.size() + inner_adjust);
  std::memcpy(&m[0], &outer, 4);
  m[4] = 8;
  std::memcpy(&m[8], &inner, 4);
  m[12] = static_cast<char>(id);
  std::memcpy(&m[16], &receiver, 4);
  std::memcpy(&m[20], &sender, 4);
  return m + body;
}

}  // namespace quorv::test
