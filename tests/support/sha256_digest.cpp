/*
 * Computes SHA-256 with mbed TLS. The context sits behind a pointer, so the header needs no mbed
 * TLS types. Update feeds it bytes, and Hex finishes a clone so the running digest can keep
 * growing.
 */
#include "support/sha256_digest.h"

#include <mbedtls/sha256.h>

#include <cstdio>

namespace quorv::test {

struct Sha256Digest::State {
  mbedtls_sha256_context ctx;
};

Sha256Digest::Sha256Digest() : state_(new State) {
  mbedtls_sha256_init(&state_->ctx);
  mbedtls_sha256_starts_ret(&state_->ctx, 0);
}

Sha256Digest::~Sha256Digest() { mbedtls_sha256_free(&state_->ctx); }

void Sha256Digest::Update(const void* data, size_t length) {
  mbedtls_sha256_update_ret(&state_->ctx, static_cast<const unsigned char*>(data), length);
}

std::string Sha256Digest::Hex() const {
  mbedtls_sha256_context copy;
  mbedtls_sha256_init(&copy);
  // Finishing consumes a context, so a clone is finished and the object's own context stays open
  // for further Update calls.
  mbedtls_sha256_clone(&copy, &state_->ctx);
  unsigned char digest[32];
  mbedtls_sha256_finish_ret(&copy, digest);
  mbedtls_sha256_free(&copy);
  std::string hex;
  char two[3];
  for (unsigned char b : digest) {
    std::snprintf(two, sizeof(two), "%02x", b);
    hex += two;
  }
  return hex;
}

std::string Sha256Hex(const std::string& bytes) {
  Sha256Digest d;
  d.Update(bytes.data(), bytes.size());
  return d.Hex();
}

}  // namespace quorv::test
