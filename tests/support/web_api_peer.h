// The stand-in web API (tests/peers/web_api.py) run for one test: HTTPS on
// 127.0.0.1 with a certificate of a test CA made in the test's directory, which
// the process's TLS clients are told to trust. The test scripts the answers per
// path and reads back every request the stand-in recorded, decoded by Python.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"

namespace quorv::test {

// One request as the stand-in received it.
struct WebApiRequest {
  std::string request_line;
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // in order of arrival
  // The query of a GET, else the body, decoded by urllib.parse.parse_qsl, in
  // wire order; params_error says why they could not be decoded.
  std::vector<std::pair<std::string, std::string>> params;
  std::string params_error;

  // The first header of that name (letter case ignored); empty when absent.
  std::string Header(const std::string& name) const;
  std::vector<std::string> ParamNames() const;
};

class WebApiPeer {
 public:
  // Which certificate the stand-in shows: one of the test CA (trusted while
  // the object lives) or one of a CA that nobody trusts.
  enum Certificate { kTrustedCertificate, kUntrustedCertificate };

  // Makes the certificates in `dir`, starts the stand-in and trusts its CA
  // (SetExtraCaFile) until the object goes.
  explicit WebApiPeer(const std::string& dir, Certificate certificate = kTrustedCertificate);
  ~WebApiPeer();
  WebApiPeer(const WebApiPeer&) = delete;
  WebApiPeer& operator=(const WebApiPeer&) = delete;

  bool running() const { return port_ > 0; }
  int port() const { return port_; }
  // "localhost:<port>": the server part of a request's address.
  std::string server() const { return "localhost:" + std::to_string(port_); }

  // Replaces the scripted answers: a JSON object from path to an answer or
  // to a list of answers (see the stand-in's docstring).
  bool Script(const std::string& json);
  // The next request recorded (waiting at most `timeout_ms`); false when none came.
  bool Next(WebApiRequest* out, int timeout_ms = 15000);

 private:
  std::string dir_;
  std::string script_;
  bool trusting_ = false;  // this object set the extra CA
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

}  // namespace quorv::test
