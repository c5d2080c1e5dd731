#include "support/web_api_peer.h"

#include <json/json.h>
#include <strings.h>

#include <cstdio>
#include <memory>
#include <sstream>

#include "core/tls/tls_trust.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace quorv::test {

namespace {

std::vector<std::pair<std::string, std::string>> Pairs(const Json::Value& list) {
  std::vector<std::pair<std::string, std::string>> out;
  // Each element is a two-item array of name and value. The list's order is kept, so repeated
  // names all stay.
  for (const Json::Value& pair : list) out.emplace_back(pair[0].asString(), pair[1].asString());
  return out;
}

}  // namespace

std::string WebApiRequest::Header(const std::string& name) const {
  for (const auto& header : headers) {
    if (strcasecmp(header.first.c_str(), name.c_str()) == 0) return header.second;
  }
  return std::string();
}

std::vector<std::string> WebApiRequest::ParamNames() const {
  std::vector<std::string> names;
  for (const auto& param : params) names.push_back(param.first);
  return names;
}

WebApiPeer::WebApiPeer(const std::string& dir, Certificate certificate)
    : dir_(dir), script_(dir + "/web_api_script.json") {
  TestCerts certs;
  // On failure port_ stays 0 and child_ stays empty, so running() is false and Next answers false.
  if (!make_test_certs(dir, &certs)) return;
  bool trusted = certificate == kTrustedCertificate;
  if (trusted) {
    SetExtraCaFile(certs.ca_cert);
    trusting_ = true;
  }
  if (!Script("{}")) return;
  child_.reset(new ChildProcess(
      python_peer("web_api.py", {"--cert", trusted ? certs.server_cert : certs.wrong_ca_server_cert, "--key",
                                 trusted ? certs.server_key : certs.wrong_ca_server_key, "--script", script_})));
  std::string port = child_->wait_for("PORT ");
  // wait_for gives the text after "PORT ". Empty, meaning no such line came, leaves port_ at 0.
  port_ = port.empty() ? 0 : std::stoi(port);
}

WebApiPeer::~WebApiPeer() {
  if (trusting_) SetExtraCaFile("");
}

bool WebApiPeer::Script(const std::string& json) {
  // A new file renamed over the old one: the stand-in never reads half of it.
  std::string next = script_ + ".next";
  return write_file(next, json) && std::rename(next.c_str(), script_.c_str()) == 0;
}

bool WebApiPeer::Next(WebApiRequest* out, int timeout_ms) {
  if (!child_) return false;
  std::string line = child_->wait_for("REQUEST ", timeout_ms);
  if (line.empty()) return false;
  Json::Value record;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(line);
  if (!Json::parseFromStream(builder, in, &record, &errors)) return false;
  out->request_line = record["request_line"].asString();
  out->method = record["method"].asString();
  out->target = record["target"].asString();
  out->path = record["path"].asString();
  out->body = record["body"].asString();
  out->headers = Pairs(record["headers"]);
  out->params = Pairs(record["params"]);
  // get gives an empty string when the record has no params_error member.
  out->params_error = record.get("params_error", "").asString();
  return true;
}

}  // namespace quorv::test
