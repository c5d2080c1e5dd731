// Sha256Digest: SHA-256 over bytes given in pieces, as lower-case hex, for
// comparing what a test moved with what a peer program reports.
// Not thread-safe: one object per thread, or the caller's lock.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace quorv::test {

class Sha256Digest {
 public:
  Sha256Digest();
  ~Sha256Digest();
  Sha256Digest(const Sha256Digest&) = delete;
  Sha256Digest& operator=(const Sha256Digest&) = delete;

  void Update(const void* data, size_t length);
  // The digest of everything given so far; the object may go on afterwards.
  std::string Hex() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest of one text.
std::string Sha256Hex(const std::string& bytes);

}  // namespace quorv::test
