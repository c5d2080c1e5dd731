// Certificates for TLS tests, made at test time with the openssl command in a
// directory the test owns (normally a TempDir): a test CA, a server
// certificate for localhost, 127.0.0.1 and ::1 signed by it (addresses only
// as iPAddress entries, as real certificates name them), ones signed by it for
// another host name, for another address and for "127.0.0.1" spelt as a DNS
// name, and one for localhost signed by a CA nobody trusts.
#pragma once

#include <string>
#include <vector>

namespace quorv::test {

struct TestCerts {
  std::string ca_cert;      // PEM of the test CA (give this to the client)
  std::string server_cert;  // DNS localhost, IP 127.0.0.1, IP ::1; by the test CA
  std::string server_key;
  std::string other_host_cert;  // "other.invalid"; by the test CA
  std::string other_host_key;
  std::string other_address_cert;  // IP 127.0.0.2 only; by the test CA
  std::string other_address_key;
  std::string dns_address_cert;  // CN and DNS entry "127.0.0.1", no IP entry; by the test CA
  std::string dns_address_key;
  std::string wrong_ca_cert;         // PEM of a CA that is not trusted
  std::string wrong_ca_server_cert;  // localhost; by that untrusted CA
  std::string wrong_ca_server_key;
};

// Writes the files into `dir`; false (with the openssl output on stderr) when
// openssl is missing or fails.
bool make_test_certs(const std::string& dir, TestCerts* out);

// After make_test_certs in `dir`: a server certificate by the test CA naming
// the given IPv4 addresses (iPAddress entries only), for servers that tests
// reach at addresses of their own namespaces. Files <base>.crt and .key.
bool make_address_cert(const std::string& dir, const std::string& base, const std::vector<std::string>& addresses,
                       std::string* cert, std::string* key);

}  // namespace quorv::test
