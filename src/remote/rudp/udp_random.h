// The random source of the reliable-UDP key exchange: an entropy pool and a
// CTR-DRBG seeded from it (personalised with the time and the process id).
// One per stack, shared by its connections' keys; Fill may be called from
// any thread (calls are serialised).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

namespace quorv::rudp {

class UdpRandom {
 public:
  UdpRandom();
  ~UdpRandom();
  UdpRandom(const UdpRandom&) = delete;
  UdpRandom& operator=(const UdpRandom&) = delete;

  // False when the generator could not be seeded (then Fill always fails).
  bool ok() const { return seeded_; }
  // Fills `len` bytes; false on failure.
  bool Fill(unsigned char* out, size_t len);

  // For mbed TLS callbacks: `ctx` is a UdpRandom*; answers 0 or an error.
  static int Callback(void* ctx, unsigned char* out, size_t len);

  // The process's shared generator, for keys made outside a stack.
  static UdpRandom& Shared();

 private:
  struct Impl;
  std::mutex lock_;  // serialises the generator
  std::unique_ptr<Impl> impl_;
  bool seeded_ = false;
};

}  // namespace quorv::rudp
