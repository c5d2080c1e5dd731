// OpensslServer: `openssl s_server` on 127.0.0.1 for TLS client tests, with
// the given certificate and key and extra options (-rev, -WWW, -tls1_2, ...),
// started in `dir` when one is given (-WWW serves files from there). Its
// stderr joins its stdout, so wait_for sees the connection reports. The
// server runs until the object goes out of scope.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace quorv::test {

class OpensslServer {
 public:
  OpensslServer(const std::string& cert, const std::string& key, const std::vector<std::string>& options,
                const std::string& dir = std::string());

  // False when openssl is missing or did not start listening.
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // The next line of its output starting with `prefix` (its rest), or "".
  std::string wait_for(const std::string& prefix, int timeout_ms = 10000);

 private:
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

}  // namespace quorv::test
