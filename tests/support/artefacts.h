// Where tests leave files for a person to look at (screenshots, decoded
// frames): the build's artefacts folder, made on first use.
// Header-only: QUORV_BINARY_DIR comes from the test program's definitions.
#pragma once

#include <sys/stat.h>

#include <string>

namespace quorv::test {

inline std::string ArtefactPath(const std::string& name) {
  const std::string dir = std::string(QUORV_BINARY_DIR) + "/artefacts";
  ::mkdir(dir.c_str(), 0755);
  return dir + "/" + name;
}

}  // namespace quorv::test
