/*
 * Wraps one mbed TLS RSA context for the key exchange. It generates a pair, exports the public
 * half as PEM, imports a peer's PEM public key, and encrypts or decrypts single PKCS#1 v1.5
 * blocks. has_key gates each operation. Reset empties the context, so a failed import leaves no
 * half-set key. The random source, owned or borrowed, feeds generation, padding and blinding.
 */
#include "remote/rudp/udp_rsa.h"

#include <cstring>
#include <vector>

#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

namespace {
constexpr size_t kPemCapacity = 4096;
constexpr size_t kMaxPlain = 1024;
constexpr int kExponent = 65537;
}  // namespace

struct CUdpRsa::Impl {
  Impl() { mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0); }
  ~Impl() { mbedtls_rsa_free(&rsa); }
  void Reset() {
    mbedtls_rsa_free(&rsa);
    mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
    has_key = false;
  }
  mbedtls_rsa_context rsa;
  bool has_key = false;
};

CUdpRsa::CUdpRsa() : own_random_(std::make_unique<quorv::rudp::UdpRandom>()), impl_(std::make_unique<Impl>()) {
  random_ = own_random_.get();
}

CUdpRsa::CUdpRsa(quorv::rudp::UdpRandom* random) : random_(random), impl_(std::make_unique<Impl>()) {}

CUdpRsa::~CUdpRsa() = default;

bool CUdpRsa::initialize(bool generate, int bits) {
  bits_ = bits;
  // Without generate only the size is recorded; pem_read_public_key later demands that size of a
  // peer key.
  if (!generate) return true;
  if (!random_->ok()) return false;
  impl_->Reset();
  if (mbedtls_rsa_gen_key(&impl_->rsa, quorv::rudp::UdpRandom::Callback, random_, bits, kExponent) != 0) return false;
  impl_->has_key = true;
  return true;
}

int CUdpRsa::pem_output_public_key(char** out) {
  if (!out || !impl_->has_key) return 0;
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  // Zero-filled so strlen finds the end of the PEM text. On failure the buffer is freed here and
  // *out stays as it was.
  std::unique_ptr<char[]> text(new char[kPemCapacity]());
  int len = 0;
  if (mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)) == 0 &&
      mbedtls_rsa_copy(mbedtls_pk_rsa(pk), &impl_->rsa) == 0 &&
      mbedtls_pk_write_pubkey_pem(&pk, reinterpret_cast<unsigned char*>(text.get()), kPemCapacity) == 0) {
    len = static_cast<int>(std::strlen(text.get()));
  }
  mbedtls_pk_free(&pk);
  if (len > 0) *out = text.release();
  return len;
}

bool CUdpRsa::pem_read_public_key(const char* pem, int len) {
  // Reset comes first, so any failure, even null input, leaves no key.
  impl_->Reset();
  if (!pem || len <= 0) return false;
  // mbed TLS takes PEM text with its terminating NUL counted in the length.
  std::vector<unsigned char> text(pem, pem + len);
  text.push_back(0);
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  bool ok = false;
  if (mbedtls_pk_parse_public_key(&pk, text.data(), text.size()) == 0 && mbedtls_pk_get_type(&pk) == MBEDTLS_PK_RSA) {
    mbedtls_rsa_context* parsed = mbedtls_pk_rsa(pk);
    mbedtls_mpi e;
    mbedtls_mpi_init(&e);
    // With the default 1024 bits, a peer key must have a 128-byte modulus and exponent 65537.
    ok = mbedtls_rsa_check_pubkey(parsed) == 0 && mbedtls_rsa_get_len(parsed) * 8 == size_t(bits_) &&
         mbedtls_rsa_export(parsed, nullptr, nullptr, nullptr, nullptr, &e) == 0 &&
         mbedtls_mpi_cmp_int(&e, kExponent) == 0 && mbedtls_rsa_copy(&impl_->rsa, parsed) == 0;
    mbedtls_mpi_free(&e);
  }
  mbedtls_pk_free(&pk);
  impl_->has_key = ok;
  if (!ok) impl_->Reset();
  return ok;
}

int CUdpRsa::encode(const unsigned char* in, int len, unsigned char* out) {
  if (!impl_->has_key || !in || len <= 0 || !out) return 0;
  // PKCS#1 v1.5 padding takes at least 11 bytes, so a 128-byte modulus fits at most 117 input
  // bytes; longer input answers 0.
  if (mbedtls_rsa_pkcs1_encrypt(&impl_->rsa, quorv::rudp::UdpRandom::Callback, random_, MBEDTLS_RSA_PUBLIC, size_t(len),
                                in, out) != 0) {
    return 0;
  }
  return static_cast<int>(mbedtls_rsa_get_len(&impl_->rsa));
}

int CUdpRsa::decode(const unsigned char* in, int len, unsigned char* out) {
  // Only a block exactly one modulus long is accepted; kMaxPlain bounds what may be written into
  // out.
  if (!impl_->has_key || !in || !out || size_t(len) != mbedtls_rsa_get_len(&impl_->rsa)) return 0;
  size_t olen = 0;
  // The random source turns on blinding of the private-key operation.
  if (mbedtls_rsa_pkcs1_decrypt(&impl_->rsa, quorv::rudp::UdpRandom::Callback, random_, MBEDTLS_RSA_PRIVATE, &olen, in,
                                out, kMaxPlain) != 0) {
    return 0;
  }
  return static_cast<int>(olen);
}

int CUdpRsa::key_bytes() const { return impl_->has_key ? static_cast<int>(mbedtls_rsa_get_len(&impl_->rsa)) : 0; }
