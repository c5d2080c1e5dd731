// CUdpRsa: RSA with PKCS#1 v1.5 padding for the reliable-UDP key exchange. A
// stack's instance holds its own key pair; a connection's holds only the
// peer's public key. Keys travel as PEM SubjectPublicKeyInfo text.
// One thread at a time per object (the connection's or stack's lock); the
// random source may be shared between objects.
#pragma once

#include <memory>

#include "remote/rudp/udp_random.h"

class CUdpRsa {
 public:
  // Own random source (an entropy pool and DRBG made now).
  CUdpRsa();
  // Borrows `random`, which outlives this object.
  explicit CUdpRsa(quorv::rudp::UdpRandom* random);
  ~CUdpRsa();
  CUdpRsa(const CUdpRsa&) = delete;
  CUdpRsa& operator=(const CUdpRsa&) = delete;

  // Records the size; with `generate` makes a key pair of that size with
  // exponent 65537 (false when that fails).
  bool initialize(bool generate, int bits);
  // A new char[4096] (the caller delete[]s it) holding the public key as PEM
  // text; answers its length without the NUL, 0 on failure (*out untouched).
  int pem_output_public_key(char** out);
  // Replaces the key by the PEM public key of `len` bytes (a NUL need not
  // follow). True when it parses as an RSA key of the recorded size (1024
  // bits by default) with exponent 65537 that passes the public-key check.
  bool pem_read_public_key(const char* pem, int len);
  // PKCS#1 v1.5 public-key encryption of `len` bytes into `out` (modulus
  // length bytes); answers that length, 0 on failure.
  int encode(const unsigned char* in, int len, unsigned char* out);
  // PKCS#1 v1.5 private-key decryption (blinded) of one modulus-length block
  // into `out` (room for 1024 bytes); answers the plaintext length, 0 on failure.
  int decode(const unsigned char* in, int len, unsigned char* out);

  // Modulus length in bytes; 0 without a key.
  int key_bytes() const;

 private:
  struct Impl;
  std::unique_ptr<quorv::rudp::UdpRandom> own_random_;
  quorv::rudp::UdpRandom* random_;
  std::unique_ptr<Impl> impl_;
  int bits_ = 1024;
};
