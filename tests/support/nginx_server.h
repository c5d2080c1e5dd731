// A real nginx for HTTP client tests and benchmarks: run in the foreground
// as one process, listening on 127.0.0.1 only (plain HTTP on one port, TLS
// on another when a certificate is given), with every file in a directory
// the caller owns. Its access log names the connection of every request
// ($connection, $connection_requests), so a test can tell reuse from the
// server's side.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/ports.h"

namespace quorv::test {

struct NginxOptions {
  std::string dir;   // working directory (logs, pid, temp files, document root "www")
  std::string cert;  // TLS certificate and key; empty: no TLS port
  std::string key;
  std::string locations;  // extra "location ... { }" blocks inside the server block;
                          // "@HTTP_PORT@" in them stands for the plain HTTP port
  int keepalive_timeout_s = 65;
  // The ports to listen on; 0: a free one (a network namespace of the
  // test's own may take 80 and 443).
  unsigned short port = 0;
  unsigned short tls_port = 0;
};

class NginxServer {
 public:
  explicit NginxServer(const NginxOptions& options);
  ~NginxServer();

  // True once the server accepts connections on its ports.
  bool started() const { return started_; }
  unsigned short port() const { return port_; }
  unsigned short tls_port() const { return tls_port_; }
  std::string docroot() const { return dir_ + "/www"; }
  // The one nginx process.
  pid_t pid() const { return process_ ? process_->pid() : -1; }

  // Lines of the access log: "<connection> <requests on it> <method> <uri>
  // <status> <host>|<user agent>|<content type>|<content length>|<cookie>".
  std::vector<std::string> access_log() const;

 private:
  std::string dir_;
  unsigned short port_ = 0;
  unsigned short tls_port_ = 0;
  bool started_ = false;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace quorv::test
