/*
 * Runs an mbed TLS server session entirely in memory for tests, with two strings in place of a
 * socket. The test passes client bytes to Feed, Recv hands them to mbed TLS, and TakeOutput
 * collects whatever mbed TLS sent through Send. The test then calls Handshake, Read, Write or
 * CloseNotify again as bytes move. The constructor loads the certificate and key and sets up the
 * context, and any failure leaves ok_ false.
 */
#include "support/memory_tls_server.h"

#include <cstring>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

namespace quorv::test {

// Keeps all the mbed TLS state together, because the ssl context points at conf, which in turn
// points at cert, key and drbg.
struct MemoryTlsServer::Impl {
  Impl() {
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_init(&conf);
    mbedtls_x509_crt_init(&cert);
    mbedtls_pk_init(&key);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_entropy_init(&entropy);
  }
  ~Impl() {
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_x509_crt_free(&cert);
    mbedtls_pk_free(&key);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
  static int Send(void* self, const unsigned char* data, size_t n) {
    static_cast<Impl*>(self)->out.append(reinterpret_cast<const char*>(data), n);
    return static_cast<int>(n);
  }
  static int Recv(void* self, unsigned char* data, size_t n) {
    Impl* impl = static_cast<Impl*>(self);
    // With nothing fed, WANT_READ makes the handshake or read return early instead of blocking, so
    // the test can feed more bytes and call again.
    if (impl->in.empty()) return MBEDTLS_ERR_SSL_WANT_READ;
    n = std::min(n, impl->in.size());
    std::memcpy(data, impl->in.data(), n);
    impl->in.erase(0, n);
    return static_cast<int>(n);
  }

  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt cert;
  mbedtls_pk_context key;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_entropy_context entropy;
  std::string in;
  std::string out;
};

MemoryTlsServer::MemoryTlsServer(const std::string& cert_file, const std::string& key_file, int max_minor)
    : impl_(new Impl) {
  Impl& e = *impl_;
  static const char kPers[] = "memory-tls-server";
  if (mbedtls_ctr_drbg_seed(&e.drbg, mbedtls_entropy_func, &e.entropy, reinterpret_cast<const unsigned char*>(kPers),
                            sizeof kPers - 1) != 0)
    return;
  if (mbedtls_x509_crt_parse_file(&e.cert, cert_file.c_str()) != 0) return;
  if (mbedtls_pk_parse_keyfile(&e.key, key_file.c_str(), nullptr) != 0) return;
  if (mbedtls_ssl_config_defaults(&e.conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                  MBEDTLS_SSL_PRESET_DEFAULT) != 0)
    return;
  mbedtls_ssl_conf_rng(&e.conf, mbedtls_ctr_drbg_random, &e.drbg);
  mbedtls_ssl_conf_min_version(&e.conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_1);
  // max_minor caps the protocol version, so a test can limit the server to an older TLS version.
  mbedtls_ssl_conf_max_version(&e.conf, MBEDTLS_SSL_MAJOR_VERSION_3, max_minor);
  if (mbedtls_ssl_conf_own_cert(&e.conf, &e.cert, &e.key) != 0) return;
  if (mbedtls_ssl_setup(&e.ssl, &e.conf) != 0) return;
  mbedtls_ssl_set_bio(&e.ssl, &e, Impl::Send, Impl::Recv, nullptr);
  ok_ = true;
}

MemoryTlsServer::~MemoryTlsServer() = default;

void MemoryTlsServer::Feed(const std::string& bytes) { impl_->in += bytes; }

int MemoryTlsServer::Handshake() {
  if (HandshakeDone()) return 0;
  return mbedtls_ssl_handshake(&impl_->ssl);
}

bool MemoryTlsServer::HandshakeDone() const { return impl_->ssl.state == MBEDTLS_SSL_HANDSHAKE_OVER; }

std::string MemoryTlsServer::Read() {
  std::string plain;
  unsigned char buf[4096];
  for (;;) {
    int r = mbedtls_ssl_read(&impl_->ssl, buf, sizeof buf);
    if (r > 0) {
      plain.append(reinterpret_cast<char*>(buf), static_cast<size_t>(r));
      continue;
    }
    // Any other non-positive result, such as WANT_READ once the input is used up, ends the read
    // with whatever was decrypted so far.
    if (r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) peer_closed_ = true;
    return plain;
  }
}

void MemoryTlsServer::Write(const std::string& plain) {
  size_t done = 0;
  while (done < plain.size()) {
    int r = mbedtls_ssl_write(&impl_->ssl, reinterpret_cast<const unsigned char*>(plain.data()) + done,
                              plain.size() - done);
    // Send never blocks here, so a non-positive result is an error, and writing stops silently.
    if (r <= 0) return;
    done += static_cast<size_t>(r);
  }
}

void MemoryTlsServer::CloseNotify() { mbedtls_ssl_close_notify(&impl_->ssl); }

std::string MemoryTlsServer::TakeOutput() {
  std::string out;
  // The swap hands back the pending bytes and leaves the buffer empty for the next round.
  out.swap(impl_->out);
  return out;
}

std::string MemoryTlsServer::Version() const {
  return HandshakeDone() ? mbedtls_ssl_get_version(&impl_->ssl) : std::string();
}

}  // namespace quorv::test
