// PBKDF2 through mbed TLS, salt from the kernel.
#include "tray/bridge/lock_password.h"

#include <sys/random.h>

#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>

#include <cstdlib>
#include <vector>

#include "core/codec/base64.h"

namespace lock_password {
namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;

// Sizes the buffer at four characters per started 3-byte group, plus a NUL for the encoder, then
// trims the NUL. A 16-byte salt gives 24 characters and a 32-byte key gives 44.
std::string Base64(const unsigned char* data, size_t size) {
  std::string out(((size + 2) / 3) * 4 + 1, '\0');
  base64_encode(reinterpret_cast<const char*>(data), size, out.data(), out.size());
  out.resize(((size + 2) / 3) * 4);
  return out;
}

// Decoding never yields more bytes than the text has characters. `length` goes in as the buffer
// room and comes back as the decoded size.
bool FromBase64(const std::string& text, std::vector<unsigned char>& out) {
  out.assign(text.size(), 0);
  unsigned long length = out.size();
  if (!base64_decode(text.data(), text.size(), reinterpret_cast<char*>(out.data()), &length)) return false;
  out.resize(length);
  return true;
}

// HMAC mode (the 1 passed to setup) is what PBKDF2 requires. The context is freed whether setup or
// derivation failed.
bool Derive(const std::string& text, const std::vector<unsigned char>& salt, unsigned iterations, size_t bytes,
            std::vector<unsigned char>& key) {
  key.assign(bytes, 0);
  mbedtls_md_context_t md;
  mbedtls_md_init(&md);
  bool ok =
      mbedtls_md_setup(&md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1) == 0 &&
      mbedtls_pkcs5_pbkdf2_hmac(&md, reinterpret_cast<const unsigned char*>(text.data()), text.size(), salt.data(),
                                salt.size(), iterations, static_cast<uint32_t>(bytes), key.data()) == 0;
  mbedtls_md_free(&md);
  return ok;
}

// ORs the XOR of every shared byte, and a length mismatch seeds diff with 1. The running time
// therefore depends only on the lengths, not on where the bytes differ.
bool SameBytes(const unsigned char* a, size_t a_size, const unsigned char* b, size_t b_size) {
  unsigned char diff = a_size == b_size ? 0 : 1;
  const size_t n = a_size < b_size ? a_size : b_size;
  for (size_t i = 0; i < n; ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

}  // namespace

std::string Hash(const std::string& text, unsigned iterations) {
  if (text.empty()) return "";
  std::vector<unsigned char> salt(kSaltBytes);
  if (::getrandom(salt.data(), salt.size(), 0) != static_cast<ssize_t>(salt.size())) return "";
  std::vector<unsigned char> key;
  if (!Derive(text, salt, iterations, kKeyBytes, key)) return "";
  return std::string(kPrefix) + std::to_string(iterations) + "$" + Base64(salt.data(), salt.size()) + "$" +
         Base64(key.data(), key.size());
}

bool Verify(const std::string& stored, const std::string& text, bool* legacy) {
  const std::string prefix = kPrefix;
  if (legacy != nullptr) *legacy = false;
  // A value without the prefix is compared as plain text. It counts as legacy only when non-empty,
  // so an empty stored value matches only empty text.
  if (stored.compare(0, prefix.size(), prefix) != 0) {
    if (legacy != nullptr) *legacy = !stored.empty();
    return SameBytes(reinterpret_cast<const unsigned char*>(stored.data()), stored.size(),
                     reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  const std::string rest = stored.substr(prefix.size());
  const size_t d1 = rest.find('$');
  const size_t d2 = d1 == std::string::npos ? d1 : rest.find('$', d1 + 1);
  if (d2 == std::string::npos) return false;
  char* end = nullptr;
  const std::string count = rest.substr(0, d1);
  const unsigned long iterations = std::strtoul(count.c_str(), &end, 10);
  // An empty field parses as 0. The `*end` check rejects trailing characters, so "100x" fails.
  if (iterations == 0 || iterations > 10000000 || *end != '\0') return false;
  std::vector<unsigned char> salt, expected, key;
  // The key is derived to the stored key's length, so a key of any non-zero length still verifies.
  if (!FromBase64(rest.substr(d1 + 1, d2 - d1 - 1), salt) || !FromBase64(rest.substr(d2 + 1), expected) ||
      expected.empty() || !Derive(text, salt, static_cast<unsigned>(iterations), expected.size(), key)) {
    return false;
  }
  return SameBytes(key.data(), key.size(), expected.data(), expected.size());
}

}  // namespace lock_password
