// Trust set-up shared by the TLS clients (the blocking velk::ssl_stream and
// the reactor-driven TLS stream): the server's certificate chain is verified
// against the system CA bundle plus one extra CA file named by the owner, and
// the server's name is checked against the host the connection is meant for.
// Threading: every function may be called from any thread; the loaded CA set
// is shared read-only between connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct mbedtls_ssl_config;
struct mbedtls_ssl_context;

// The system bundle every client trusts.
constexpr const char kSystemCaBundle[] = "/etc/ssl/certs/ca-certificates.crt";

// Names a PEM file of CAs trusted beside the system bundle (the service feeds
// it from the configuration); empty: none. Applies to set-ups made afterwards.
void SetExtraCaFile(const std::string& path);
std::string ExtraCaFile();

// The loaded CA chain a configuration points to.
class CTlsTrustAnchors;
using TlsTrustRef = std::shared_ptr<const CTlsTrustAnchors>;

// Sets `conf` (mbedtls_ssl_config_init already called) up as a verifying
// client: client role, stream transport, the library's default cipher suites,
// TLS 1.0 and up, verification required against the trusted CAs. The caller
// still sets the random generator and the transfer callbacks. Answers the CA
// chain `conf` now points to, which must outlive `conf`; null when the
// library refused the defaults (the reason is logged).
TlsTrustRef ConfigureTlsClient(mbedtls_ssl_config* conf);

// What a client requires of its server's certificate when the host is an
// IPv4 or IPv6 literal: an iPAddress entry of the subjectAltName equal to
// the address (never the common name, nor a DNS entry spelling it). Kept by
// the caller beside the engine, which reads it during every handshake.
struct TlsPeerAddress {
  unsigned char bytes[16] = {};
  size_t length = 0;  // 4 or 16; 0: the host is a name
};

// Per connection, after mbedtls_ssl_setup: the host the server's certificate
// must name. A name is sent in SNI and matched by the library against the
// DNS entries (or, without any, the common name); an address literal
// ("127.0.0.1", "::1", "[::1]") is sent in no SNI and matched only against
// the iPAddress entries, by a verify callback reading `address`. Answers 0
// or an mbed TLS error code; an empty host is refused (a certificate must
// never be accepted for any name).
int SetTlsPeerName(mbedtls_ssl_context* ssl, const std::string& host, TlsPeerAddress* address);

// Why the verification of `ssl`'s peer failed, for the log; empty when it did
// not fail.
std::string TlsVerifyFailure(const mbedtls_ssl_context* ssl);
