// The two uploads of the remote client, always POSTed to the built-in web-API
// host (builtin_hosts.h), never to the configured one:
//   UploadStatusCode  "/dorvanel/statuscode"  the host's status bits
//   UploadHostInfo    "/dorvanel/save-plugin" the host-information XML
// Their answers only count as success when <code> is exactly "0"; they tell
// no events and keep no named values.
// Threading: an object serves one call; its reference count may change on
// any thread.
#pragma once

#include <string>

#include "protocol/http/http_object.h"
#include "session/webapi/web_params.h"

// What the two uploads share; `path` and the failure log line tell them apart.
class CUploadCall : public http::IDynamicServerObject {
 public:
  // Parameters from a form text "k=v&k=v" (separate_parameters).
  CUploadCall(const std::string& params, const char* path, const char* failure_format);

  const char* data() override;
  http::call_method method() override { return http::POST; }

  // The parameter table, for callers that add parameters.
  ParamTable& Request() { return m_params; }
  // Message of the last answer; empty when it had none.
  const std::string& message() const { return m_message; }

  // True when the answer is a <response> whose <code> text is exactly "0";
  // otherwise false, with a warning naming the message when a code was read.
  bool Response(int status, const std::string& text);

 private:
  ParamTable m_params;
  std::string m_body;
  std::string m_message;
  const char* m_failureFormat;  // printf format taking the message
};

class UploadStatusCode : public CUploadCall {
 public:
  explicit UploadStatusCode(const std::string& params);
};

class UploadHostInfo : public CUploadCall {
 public:
  explicit UploadHostInfo(const std::string& params);
};
