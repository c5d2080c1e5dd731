// CSSLctx: the TLS engine of one TLS stream: the library's TLS context and
// configuration, its random generator and entropy source, own certificates
// and key. A client verifies its server with the shared trust set-up
// (core/tls_trust.h): the chain against the trusted CAs, the name against the
// host the connection is meant for.
// Threading: not thread-safe; its TLS stream serialises every use under its
// own lock. Counted (CReference); the stream holds it.
#pragma once

#include <memory>
#include <string>

#include "core/base/reference.h"

struct mbedtls_ssl_context;

// Protocol selector of CSSLctx::Create. -1 and 3: TLS 1.0 and up to the
// library's highest version; 0 and 2: refused (Create fails); 1 must not be
// passed; any other value keeps the library's default versions.
using sslProtocol = int;
constexpr sslProtocol kSslProtocolAny = -1;

class CSSLctx : public CReference {
 public:
  // Makes a context for the server (`server`) or client side; *out receives
  // one reference for the caller. Given files, the certificate file becomes
  // the own certificate (and, on the server side, the CA chain offered for
  // client certificates) and the key file, which must hold an RSA key, its
  // key; `extra_pem`, a PEM certificate text, then replaces the own
  // certificate. False (and *out null) when any step fails; the reason is
  // logged. The system passes no files and kSslProtocolAny.
  static bool Create(CSSLctx** out, bool server, const char* certificate_file, const char* key_file,
                     sslProtocol protocol, const char* extra_pem);

  ~CSSLctx() override;
  CSSLctx(const CSSLctx&) = delete;
  CSSLctx& operator=(const CSSLctx&) = delete;

  bool IsServer() const { return m_server; }
  // The engine; bound to its transfer callbacks by the stream.
  mbedtls_ssl_context* Engine();
  // Client side: the host the server's certificate must name (an address
  // literal only in an iPAddress entry; see SetTlsPeerName). Answers 0 or a
  // library error (an empty name is refused).
  int SetPeerName(const std::string& host);

 private:
  struct Impl;
  explicit CSSLctx(bool server);
  bool Setup(const char* certificate_file, const char* key_file, sslProtocol protocol, const char* extra_pem);
  bool LoadCertificateChainFile(const char* certificate_file, const char* key_file);
  bool LoadClient_CA_File(const char* pem);

  bool m_server;
  std::unique_ptr<Impl> m_impl;
};

// The library's text for an error code, for log lines.
std::string SslErrorText(int code);
