/*
 * Builds and configures one TLS engine for a stream. Create makes the context and calls Setup,
 * which seeds the random generator, sets server or verifying-client defaults, applies the protocol
 * selector, loads any certificate, key and PEM text, and only then binds the engine to the
 * configuration. Impl owns every library object, so they share one lifetime. A failure at any step
 * is logged with the library's error text and leaves Create answering false.
 */
#include "core/tls/ssl_ctx.h"

#include <cassert>
#include <cstring>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "core/base/file_log.h"
#include "core/tls/tls_trust.h"

namespace {

constexpr char kPersonalisation[] = "sslc";  // 4 characters for the random generator

}  // namespace

std::string SslErrorText(int code) {
  // mbedtls_strerror cuts the text to fit these 128 bytes.
  char text[128];
  mbedtls_strerror(code, text, sizeof text);
  return text;
}

// The engine keeps pointing at the configuration, and the configuration at the chains, key and
// generator, so all of them live and die together here.
struct CSSLctx::Impl {
  Impl() {
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_init(&conf);
    mbedtls_x509_crt_init(&ownChain);
    mbedtls_x509_crt_init(&secondChain);
    mbedtls_pk_init(&key);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_entropy_init(&entropy);
  }
  ~Impl() {
    // The engine points into the configuration, which points at the rest.
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_x509_crt_free(&ownChain);
    mbedtls_x509_crt_free(&secondChain);
    mbedtls_pk_free(&key);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt ownChain;
  mbedtls_x509_crt secondChain;
  mbedtls_pk_context key;
  bool haveKey = false;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_entropy_context entropy;
  TlsTrustRef trust;           // the CA chain conf points to (client side)
  TlsPeerAddress peerAddress;  // read by the engine's verify callback
};

CSSLctx::CSSLctx(bool server) : m_server(server), m_impl(new Impl) {}

CSSLctx::~CSSLctx() = default;

mbedtls_ssl_context* CSSLctx::Engine() { return &m_impl->ssl; }

int CSSLctx::SetPeerName(const std::string& host) { return SetTlsPeerName(&m_impl->ssl, host, &m_impl->peerAddress); }

// On any failure the local CRefObj drops the only reference, freeing the half-built context, and
// *out stays null; on success Detach passes that reference to the caller.
bool CSSLctx::Create(CSSLctx** out, bool server, const char* certificate_file, const char* key_file,
                     sslProtocol protocol, const char* extra_pem) {
  if (!out) return false;
  *out = nullptr;
  CRefObj<CSSLctx> ctx(new CSSLctx(server));
  if (!ctx->Setup(certificate_file, key_file, protocol, extra_pem)) return false;
  *out = ctx.Detach();
  return true;
}

bool CSSLctx::Setup(const char* certificate_file, const char* key_file, sslProtocol protocol, const char* extra_pem) {
  Impl& e = *m_impl;
  // The personalisation counts 4 bytes: the sizeof minus one leaves out the terminating NUL.
  int r = mbedtls_ctr_drbg_seed(&e.drbg, mbedtls_entropy_func, &e.entropy,
                                reinterpret_cast<const unsigned char*>(kPersonalisation), sizeof kPersonalisation - 1);
  if (r != 0) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[sslstream] random generator set-up failed: %s(%d)",
                                SslErrorText(r).c_str(), r);
    return false;
  }
  if (m_server) {
    r = mbedtls_ssl_config_defaults(&e.conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT);
    if (r != 0) {
      flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[sslstream] server set-up failed: %s(%d)", SslErrorText(r).c_str(),
                                  r);
      return false;
    }
    // A server asks no certificate of its clients.
    mbedtls_ssl_conf_authmode(&e.conf, MBEDTLS_SSL_VERIFY_NONE);
    // Major 3, minor 1 is TLS 1.0.
    mbedtls_ssl_conf_min_version(&e.conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_1);
  } else {
    // Verifying client: trusted CAs, required verification, TLS 1.0 and up.
    e.trust = ConfigureTlsClient(&e.conf);
    // A null trust means the client set-up failed; keeping it in Impl keeps alive the CA chain the
    // configuration refers to.
    if (!e.trust) return false;
  }
  mbedtls_ssl_conf_rng(&e.conf, mbedtls_ctr_drbg_random, &e.drbg);

  // With kSslProtocolAny (-1) the minimum becomes TLS 1.0, the same floor the server branch
  // already set; any value outside -1 to 3 lands in the default case and raises the minimum to
  // major 3, minor 3.
  switch (protocol) {
    case -1:
    case 3:
      mbedtls_ssl_conf_min_version(&e.conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_1);
      break;
    case 0:
    case 2:
      flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[sslstream] protocol selector %d is not supported", protocol);
      return false;
    case 1:
      // Debug builds stop here; with NDEBUG the call just answers false.
      assert(0);
      return false;
    default:
      // The library's own lowest version.
      mbedtls_ssl_conf_min_version(&e.conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
      break;
  }

  // Both files are needed; with only one, nothing is loaded and no own certificate is configured.
  if (certificate_file && key_file && !LoadCertificateChainFile(certificate_file, key_file)) return false;
  // The text is parsed first, then refused unless a key has already been loaded from the files.
  if (extra_pem && !LoadClient_CA_File(extra_pem)) return false;
  // Example: both files and a PEM text give the PEM certificate with the file's key; with no
  // files, this step is skipped.
  if (e.haveKey) {
    // The certificate text, when given, replaces the file's certificate.
    mbedtls_x509_crt* own = extra_pem ? &e.secondChain : &e.ownChain;
    r = mbedtls_ssl_conf_own_cert(&e.conf, own, &e.key);
    if (r != 0) {
      flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[sslstream] own certificate refused: %s(%d)",
                                  SslErrorText(r).c_str(), r);
      return false;
    }
  }

  // Done last: it prepares the engine from the configuration as it stands, and the engine keeps
  // referring to that configuration afterwards.
  r = mbedtls_ssl_setup(&e.ssl, &e.conf);
  if (r != 0) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[sslstream] engine set-up failed: %s(%d)", SslErrorText(r).c_str(),
                                r);
    return false;
  }
  return true;
}

bool CSSLctx::LoadCertificateChainFile(const char* certificate_file, const char* key_file) {
  Impl& e = *m_impl;
  // A positive result counts certificates that could not be parsed, so any bad certificate in the
  // file fails the load.
  int r = mbedtls_x509_crt_parse_file(&e.ownChain, certificate_file);
  if (r != 0) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[sslstream] cannot load certificate %s: %s(%d)", certificate_file,
                                SslErrorText(r).c_str(), r);
    return false;
  }
  r = mbedtls_pk_parse_keyfile(&e.key, key_file, nullptr);
  // A key that parses but is not RSA is also refused; the log then shows the text for code 0.
  if (r != 0 || mbedtls_pk_get_type(&e.key) != MBEDTLS_PK_RSA) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[sslstream] cannot load RSA key %s: %s(%d)", key_file,
                                SslErrorText(r).c_str(), r);
    return false;
  }
  e.haveKey = true;
  // On the server the own chain also becomes the CA chain used for client certificates.
  if (m_server) mbedtls_ssl_conf_ca_chain(&e.conf, &e.ownChain, nullptr);
  return true;
}

bool CSSLctx::LoadClient_CA_File(const char* pem) {
  Impl& e = *m_impl;
  // The PEM parser wants the terminating zero counted.
  int r = mbedtls_x509_crt_parse(&e.secondChain, reinterpret_cast<const unsigned char*>(pem), std::strlen(pem) + 1);
  if (r != 0 || !e.haveKey) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[sslstream] cannot use the certificate text: %s(%d)",
                                r != 0 ? SslErrorText(r).c_str() : "no key", r);
    return false;
  }
  return true;
}
