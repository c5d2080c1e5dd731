#include "core/tls/tls_trust.h"

#include <arpa/inet.h>
#include <mbedtls/asn1.h>
#include <mbedtls/error.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstring>
#include <mutex>

#include "core/base/file_log.h"

class CTlsTrustAnchors {
 public:
  CTlsTrustAnchors() { mbedtls_x509_crt_init(&chain); }
  ~CTlsTrustAnchors() { mbedtls_x509_crt_free(&chain); }
  CTlsTrustAnchors(const CTlsTrustAnchors&) = delete;
  CTlsTrustAnchors& operator=(const CTlsTrustAnchors&) = delete;

  mbedtls_x509_crt chain;
};

namespace {

// Never destroyed: connections are made from threads that run on while the
// process ends.
std::mutex g_trustLock;  // guards g_extraCaFile and g_loaded
std::string& g_extraCaFile = *new std::string;
TlsTrustRef& g_loaded = *new TlsTrustRef;  // the set for the current extra file; null until first use

std::string MbedError(int code) {
  char buf[128];
  mbedtls_strerror(code, buf, sizeof buf);
  return buf;
}

// Adds the certificates of a PEM file; logs a file that cannot be used.
void AddCaFile(mbedtls_x509_crt* chain, const std::string& path) {
  int r = mbedtls_x509_crt_parse_file(chain, path.c_str());
  if (r < 0) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[tls] cannot load CA file %s: %s(%d)", path.c_str(),
                                MbedError(r).c_str(), r);
  } else if (r > 0) {
    // Some entries of a large bundle may use forms the library lacks; the rest are usable.
    flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "[tls] %d certificates of %s skipped", r, path.c_str());
  }
}

TlsTrustRef LoadTrust() {
  std::lock_guard<std::mutex> lock(g_trustLock);
  if (!g_loaded) {
    auto anchors = std::make_shared<CTlsTrustAnchors>();
    AddCaFile(&anchors->chain, kSystemCaBundle);
    if (!g_extraCaFile.empty()) AddCaFile(&anchors->chain, g_extraCaFile);
    g_loaded = anchors;
  }
  return g_loaded;
}

// An IPv4 or IPv6 literal (an IPv6 one may stand in brackets) into `out`.
bool ParseAddress(const std::string& host, TlsPeerAddress* out) {
  if (inet_pton(AF_INET, host.c_str(), out->bytes) == 1) {
    out->length = 4;
    return true;
  }
  std::string bare =
      host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
  if (inet_pton(AF_INET6, bare.c_str(), out->bytes) == 1) {
    out->length = 16;
    return true;
  }
  return false;
}

// The library calls this for every certificate of the chain, after its own
// checks; only the server's own certificate (depth 0) must name the address.
int VerifyPeerAddress(void* context, mbedtls_x509_crt* certificate, int depth, uint32_t* flags) {
  if (depth != 0) return 0;
  const TlsPeerAddress* want = static_cast<const TlsPeerAddress*>(context);
  constexpr int kIpAddressTag = MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7;  // GeneralName [7] iPAddress
  for (const mbedtls_x509_sequence* entry = &certificate->subject_alt_names; entry && entry->buf.p;
       entry = entry->next) {
    if (entry->buf.tag == kIpAddressTag && entry->buf.len == want->length &&
        std::memcmp(entry->buf.p, want->bytes, want->length) == 0) {
      return 0;
    }
  }
  *flags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
  return 0;
}

}  // namespace

void SetExtraCaFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_trustLock);
  g_extraCaFile = path;
  g_loaded.reset();  // connections already set up keep the set they hold
}

std::string ExtraCaFile() {
  std::lock_guard<std::mutex> lock(g_trustLock);
  return g_extraCaFile;
}

TlsTrustRef ConfigureTlsClient(mbedtls_ssl_config* conf) {
  int r = mbedtls_ssl_config_defaults(conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                      MBEDTLS_SSL_PRESET_DEFAULT);
  if (r != 0) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[tls] client set-up failed: %s(%d)", MbedError(r).c_str(), r);
    return nullptr;
  }
  mbedtls_ssl_conf_min_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_1);
  mbedtls_ssl_conf_authmode(conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  TlsTrustRef trust = LoadTrust();
  // The library only reads the chain; the shared set is never modified after loading.
  mbedtls_ssl_conf_ca_chain(conf, const_cast<mbedtls_x509_crt*>(&trust->chain), nullptr);
  return trust;
}

int SetTlsPeerName(mbedtls_ssl_context* ssl, const std::string& host, TlsPeerAddress* address) {
  if (host.empty() || !address) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  *address = TlsPeerAddress();
  if (ParseAddress(host, address)) {
    // No name for the library to check (nor to send: SNI carries no
    // addresses); the callback checks the address instead.
    mbedtls_ssl_set_verify(ssl, VerifyPeerAddress, address);
    return mbedtls_ssl_set_hostname(ssl, nullptr);
  }
  return mbedtls_ssl_set_hostname(ssl, host.c_str());
}

std::string TlsVerifyFailure(const mbedtls_ssl_context* ssl) {
  uint32_t flags = mbedtls_ssl_get_verify_result(ssl);
  if (flags == 0 || flags == static_cast<uint32_t>(-1)) return {};
  char buf[512];
  int n = mbedtls_x509_crt_verify_info(buf, sizeof buf, "", flags);
  std::string text = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("verification failed");
  for (char& c : text) {
    if (c == '\n') c = ';';
  }
  while (!text.empty() && (text.back() == ';' || text.back() == ' ')) text.pop_back();
  return text;
}
