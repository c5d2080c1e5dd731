// The TCP side of the P2P server stand-in (tests/peers/p2p_server.py with
// --tcp-port): started plain or TLS with a scripted login result, its events
// read from its output, its commands ("tunnel <hex>", "close") sent to its
// TCP control port. One test thread uses an object.
#pragma once

#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/test_certs.h"

namespace quorv::test {

class P2PServerTcp {
 public:
  // `reply`: "ok", a result number, "short", "none" or "twice"; `index` the
  // registration index of an ok result. With `tls` the server certificate of
  // `certs` is used.
  P2PServerTcp(bool tls, const TestCerts& certs, const std::string& reply, int index = 81);

  bool ok() const { return !address_.empty(); }
  // "127.0.0.1:<port>" of the TCP side.
  const std::string& address() const { return address_; }
  std::string port() const { return address_.substr(address_.find(':') + 1); }
  ChildProcess& child() { return *child_; }

  // One command line; answers the reply without its line feed ("OK").
  std::string Control(const std::string& line);

 private:
  std::unique_ptr<ChildProcess> child_;
  std::string address_;
  unsigned short control_ = 0;
};

}  // namespace quorv::test
