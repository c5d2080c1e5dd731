// CUdpAes: one AES-256 key and the ECB body cipher of the reliable-UDP
// transport (PKCS#7-style padding of 1 to 16 bytes). Each connection owns two:
// its own key (sent to the peer, decrypts what arrives) and the peer's
// (encrypts what it sends).
// One thread at a time per object (the connection's lock).
#pragma once

#include <cstdint>
#include <memory>

#include "remote/rudp/udp_random.h"

class CUdpRsa;

class CUdpAes {
 public:
  // With `generate`, makes a key at once. Keys come from `random` (borrowed,
  // outlives this object), or from the process's shared generator.
  explicit CUdpAes(bool generate, quorv::rudp::UdpRandom* random = nullptr);
  ~CUdpAes();
  CUdpAes(const CUdpAes&) = delete;
  CUdpAes& operator=(const CUdpAes&) = delete;

  // Replaces the key by 32 bytes of the random source.
  void rand_key();
  // Replaces the key by a copy of `len` bytes (at most 32 are kept).
  void set_key_(const char* key, int len);
  // Copies the key to `out` (room for 32) and its length to `len`; false without a key.
  bool get_key(char* out, int& len) const;
  bool has_key() const { return key_len_ > 0; }

  // Encrypts (padding to a whole block) or decrypts (removing a valid padding,
  // else keeping every byte) `len` bytes into a new char[] at *out, which must
  // be null on entry; the caller delete[]s it. Answers the output length; 0
  // when nothing was made (no key, len <= 0, *out set, or a ciphertext that is
  // not whole blocks). `rsa` is not used.
  int crypt(const char* in, int len, char** out, bool encrypt, CUdpRsa* rsa);
  // The same into a caller's buffer of at least len + 16 bytes.
  int crypt_into(const char* in, int len, char* out, bool encrypt);

  static int EncryptedLength(int len) { return len + 16 - len % 16; }

 private:
  struct Impl;
  bool Schedule(bool encrypt);

  quorv::rudp::UdpRandom* random_;
  unsigned char key_[32] = {};
  int key_len_ = 0;
  std::unique_ptr<Impl> impl_;  // made when the key is first used
};
