/*
 * Wraps an mbed TLS entropy pool and CTR-DRBG behind a mutex-guarded Fill. The constructor seeds
 * once, personalised by time and process id. If seeding fails, seeded_ stays false and every Fill
 * and Callback fails.
 */
#include "remote/rudp/udp_random.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

namespace quorv::rudp {

struct UdpRandom::Impl {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
};

UdpRandom::UdpRandom() : impl_(std::make_unique<Impl>()) {
  mbedtls_entropy_init(&impl_->entropy);
  mbedtls_ctr_drbg_init(&impl_->drbg);
  const std::string pers = std::to_string(std::time(nullptr)) + "-" + std::to_string(::getpid());
  int rc = mbedtls_ctr_drbg_seed(&impl_->drbg, mbedtls_entropy_func, &impl_->entropy,
                                 reinterpret_cast<const unsigned char*>(pers.data()), pers.size());
  // A failed seed is only printed; callers see it through ok().
  if (rc != 0) {
    std::printf(" failed\n  ! ctr_drbg_init returned %d\n", rc);
    return;
  }
  seeded_ = true;
}

UdpRandom::~UdpRandom() {
  mbedtls_ctr_drbg_free(&impl_->drbg);
  mbedtls_entropy_free(&impl_->entropy);
}

bool UdpRandom::Fill(unsigned char* out, size_t len) {
  // seeded_ is written only in the constructor, so it is read before taking the lock.
  if (!seeded_) return false;
  std::lock_guard<std::mutex> g(lock_);
  // The generator hands out at most MBEDTLS_CTR_DRBG_MAX_REQUEST bytes a call.
  while (len > 0) {
    size_t n = len < MBEDTLS_CTR_DRBG_MAX_REQUEST ? len : MBEDTLS_CTR_DRBG_MAX_REQUEST;
    if (mbedtls_ctr_drbg_random(&impl_->drbg, out, n) != 0) return false;
    out += n;
    len -= n;
  }
  return true;
}

// Adapts Fill to the mbed TLS RNG signature: 0 on success, a DRBG error code otherwise.
int UdpRandom::Callback(void* ctx, unsigned char* out, size_t len) {
  return static_cast<UdpRandom*>(ctx)->Fill(out, len) ? 0 : MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
}

UdpRandom& UdpRandom::Shared() {
  static UdpRandom* shared = new UdpRandom;  // never destroyed: usable during static destruction
  return *shared;
}

}  // namespace quorv::rudp
