// A text field of a forward-tunnel request as the logon server sends it: the
// text, NUL-padded (or cut) to 64 bytes.
#pragma once

#include <string>

namespace quorv::test {

inline std::string TunnelField(const std::string& text) {
  std::string field = text.substr(0, 64);
  field.resize(64, '\0');
  return field;
}

}  // namespace quorv::test
