// RealProxy: a real proxy program on 127.0.0.1 for tests, on a free port,
// stopped when the object goes out of scope: tinyproxy (HTTP CONNECT, with
// Basic authorisation when a user is given), microsocks (SOCKS5, with a login
// when a user is given) or dante's danted (SOCKS4 and SOCKS5, no login).
// Configuration and log files go to `dir`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace quorv::test {

class RealProxy {
 public:
  static RealProxy Tinyproxy(const std::string& dir, const std::string& user = "", const std::string& password = "");
  static RealProxy Microsocks(const std::string& user = "", const std::string& password = "");
  static RealProxy Dante(const std::string& dir);

  // True once the proxy accepts connections (false when its program is missing
  // or it did not start listening within a minute).
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  RealProxy(const std::vector<std::string>& argv, int port);

  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
  bool ok_ = false;
};

}  // namespace quorv::test
