/*
 * Keeps one key of up to 32 bytes and runs AES-256 over it one 16-byte block at a time through
 * mbedtls. Encryption pads with 1 to 16 bytes, each holding the pad count, and decryption strips a
 * valid padding. The key schedule lives in Impl, which is made on first use and rebuilt only when
 * the direction changes or the key is replaced. So alternating encrypt and decrypt calls on one
 * object redo the setkey each time. crypt allocates the output and leaves all the work to
 * crypt_into.
 */
#include "remote/rudp/udp_aes.h"

#include <cstring>

#include <mbedtls/aes.h>

namespace {
constexpr int kBlock = 16;
constexpr int kKeyBits = 256;
}  // namespace

struct CUdpAes::Impl {
  Impl() { mbedtls_aes_init(&ctx); }
  ~Impl() { mbedtls_aes_free(&ctx); }
  mbedtls_aes_context ctx;
  // set_key_ resets this to -1, so the next Schedule rebuilds the schedule for the new key.
  int scheduled = -1;  // 1 encryption, 0 decryption, -1 none
};

CUdpAes::CUdpAes(bool generate, quorv::rudp::UdpRandom* random)
    : random_(random ? random : &quorv::rudp::UdpRandom::Shared()) {
  if (generate) rand_key();
}

CUdpAes::~CUdpAes() { std::memset(key_, 0, sizeof key_); }

void CUdpAes::rand_key() {
  unsigned char fresh[32];
  // When the fill fails the object is left with no key: has_key answers false and every crypt
  // answers 0.
  if (!random_->Fill(fresh, sizeof fresh)) {
    key_len_ = 0;
    return;
  }
  set_key_(reinterpret_cast<const char*>(fresh), sizeof fresh);
  std::memset(fresh, 0, sizeof fresh);
}

void CUdpAes::set_key_(const char* key, int len) {
  if (!key || len <= 0) {
    key_len_ = 0;
  } else {
    // A key longer than 32 bytes is cut. The memset leaves the tail of a shorter key zero, which
    // is what the 256-bit schedule then reads.
    key_len_ = len > 32 ? 32 : len;
    std::memset(key_, 0, sizeof key_);
    std::memcpy(key_, key, size_t(key_len_));
  }
  if (impl_) impl_->scheduled = -1;
}

bool CUdpAes::get_key(char* out, int& len) const {
  if (key_len_ == 0 || !out) return false;
  std::memcpy(out, key_, size_t(key_len_));
  len = key_len_;
  return true;
}

bool CUdpAes::Schedule(bool encrypt) {
  if (key_len_ == 0) return false;
  if (!impl_) impl_ = std::make_unique<Impl>();
  const int want = encrypt ? 1 : 0;
  if (impl_->scheduled == want) return true;
  // A shorter key is used zero-filled to 32 bytes: the schedule is always 256-bit.
  int rc = encrypt ? mbedtls_aes_setkey_enc(&impl_->ctx, key_, kKeyBits)
                   : mbedtls_aes_setkey_dec(&impl_->ctx, key_, kKeyBits);
  impl_->scheduled = rc == 0 ? want : -1;
  return rc == 0;
}

int CUdpAes::crypt_into(const char* in, int len, char* out, bool encrypt) {
  if (!in || len <= 0 || !out || !Schedule(encrypt)) return 0;
  const unsigned char* src = reinterpret_cast<const unsigned char*>(in);
  unsigned char* dst = reinterpret_cast<unsigned char*>(out);
  if (encrypt) {
    const int whole = len - len % kBlock;
    for (int i = 0; i < whole; i += kBlock) mbedtls_aes_crypt_ecb(&impl_->ctx, MBEDTLS_AES_ENCRYPT, src + i, dst + i);
    unsigned char last[kBlock];
    const int rest = len - whole;
    // Example: len 20 gives whole 16, rest 4 and pad 12, so the last block is four data bytes and
    // twelve bytes of 12, output 32. For len 32, rest is 0 and a full block of sixteen 16s
    // follows, output 48.
    const unsigned char pad = static_cast<unsigned char>(kBlock - rest);
    std::memcpy(last, src + whole, size_t(rest));
    std::memset(last + rest, pad, pad);
    mbedtls_aes_crypt_ecb(&impl_->ctx, MBEDTLS_AES_ENCRYPT, last, dst + whole);
    return whole + kBlock;
  }
  if (len % kBlock != 0) return 0;
  for (int i = 0; i < len; i += kBlock) mbedtls_aes_crypt_ecb(&impl_->ctx, MBEDTLS_AES_DECRYPT, src + i, dst + i);
  const unsigned char p = dst[len - 1];
  // A last byte outside 1..16, or a tail that does not repeat it, counts as no padding, and all
  // len bytes are answered.
  if (p < 1 || p > kBlock) return len;
  for (int i = len - p; i < len; ++i) {
    if (dst[i] != p) return len;
  }
  return len - p;
}

int CUdpAes::crypt(const char* in, int len, char** out, bool encrypt, CUdpRsa*) {
  if (!out || *out || !in || len <= 0 || key_len_ == 0) return 0;
  if (!encrypt && len % kBlock != 0) return 0;
  // Encryption needs one block more than the whole blocks of len. When crypt_into answers 0, the
  // unique_ptr frees buf and *out stays null.
  std::unique_ptr<char[]> buf(new char[size_t(encrypt ? EncryptedLength(len) : len)]);
  int n = crypt_into(in, len, buf.get(), encrypt);
  if (n > 0) *out = buf.release();
  return n;
}
