/*
 * Builds certificates for TLS tests with the openssl command line. It makes two self-signed EC
 * CAs, then leaf certificates signed by one or the other, differing in subject and subjectAltName.
 * Any failing command makes the call answer false.
 */
#include "support/test_certs.h"

#include <cstdlib>
#include <fstream>

namespace quorv::test {

namespace {

// Output is discarded; success means a zero exit status from the shell.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Keeps texts with spaces, such as the CN "other address", as one shell argument.
std::string quote(const std::string& s) { return "'" + s + "'"; }

// A key pair and a certificate for `cn` with the given subjectAltName, signed
// by the CA at ca_base(.crt/.key).
bool make_leaf(const std::string& dir, const std::string& base, const std::string& cn, const std::string& san,
               const std::string& ca_base, int serial) {
  // Marks the leaf as a non-CA server certificate and carries its SAN, which the signing step
  // reads through -extfile.
  std::string ext = dir + "/" + base + ".ext";
  std::ofstream(ext) << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                        "extendedKeyUsage=serverAuth\nsubjectAltName="
                     << san << "\n";
  std::string b = dir + "/" + base;
  // First a new P-256 key and request, then the CA signs it for two days; && stops at the first
  // failing step.
  return run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + quote(b + ".key") +
             " -out " + quote(b + ".csr") + " -subj " + quote("/CN=" + cn)) &&
         run("openssl x509 -req -in " + quote(b + ".csr") + " -CA " + quote(ca_base + ".crt") + " -CAkey " +
             quote(ca_base + ".key") + " -set_serial " + std::to_string(serial) + " -days 2 -sha256 -extfile " +
             quote(ext) + " -out " + quote(b + ".crt"));
}

bool make_ca(const std::string& base, const std::string& cn) {
  return run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
             quote(base + ".key") + " -out " + quote(base + ".crt") + " -days 2 -sha256 -subj " + quote("/CN=" + cn) +
             " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
}

}  // namespace

bool make_test_certs(const std::string& dir, TestCerts* out) {
  std::string ca = dir + "/ca";
  std::string wrong = dir + "/wrong-ca";
  if (!make_ca(ca, "Quorv Test CA") || !make_ca(wrong, "Quorv Untrusted CA")) return false;
  // wrong-server names localhost but chains to the untrusted CA; dns-address puts an address-like
  // text in a DNS entry.
  if (!make_leaf(dir, "server", "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1", ca, 2) ||
      !make_leaf(dir, "other", "other.invalid", "DNS:other.invalid", ca, 3) ||
      !make_leaf(dir, "wrong-server", "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1", wrong, 4) ||
      !make_leaf(dir, "other-address", "other address", "IP:127.0.0.2", ca, 5) ||
      !make_leaf(dir, "dns-address", "127.0.0.1", "DNS:127.0.0.1", ca, 6))
    return false;
  out->ca_cert = ca + ".crt";
  out->server_cert = dir + "/server.crt";
  out->server_key = dir + "/server.key";
  out->other_host_cert = dir + "/other.crt";
  out->other_host_key = dir + "/other.key";
  out->other_address_cert = dir + "/other-address.crt";
  out->other_address_key = dir + "/other-address.key";
  out->dns_address_cert = dir + "/dns-address.crt";
  out->dns_address_key = dir + "/dns-address.key";
  out->wrong_ca_cert = wrong + ".crt";
  out->wrong_ca_server_cert = dir + "/wrong-server.crt";
  out->wrong_ca_server_key = dir + "/wrong-server.key";
  return true;
}

bool make_address_cert(const std::string& dir, const std::string& base, const std::vector<std::string>& addresses,
                       std::string* cert, std::string* key) {
  std::string san;
  for (const std::string& a : addresses) san += (san.empty() ? "IP:" : ",IP:") + a;
  // Signs with dir/ca, so make_test_certs must have run on the same dir first; an empty list gives
  // false.
  if (san.empty() || !make_leaf(dir, base, addresses.front(), san, dir + "/ca", 7)) return false;
  *cert = dir + "/" + base + ".crt";
  *key = dir + "/" + base + ".key";
  return true;
}

}  // namespace quorv::test
