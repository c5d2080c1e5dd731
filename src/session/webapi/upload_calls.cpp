/*
 * Builds form-encoded POST uploads to the built-in web-API host and judges their XML answers. The
 * body is produced from the parameter table only when data() asks for it. Response reads <message>
 * before judging <code>, so message() reflects the last answer that had a code.
 */
#include "session/webapi/upload_calls.h"

#include <tinyxml.h>

#include "core/base/file_log.h"
#include "protocol/xml/outside_xml.h"
#include "session/config/builtin_hosts.h"
#include "session/wire_constants.h"

using quorv::kSaveHostInfoPath;
using quorv::kStatusCodePath;
using quorv::kWebApiScheme;

CUploadCall::CUploadCall(const std::string& params, const char* path, const char* failure_format)
    : m_failureFormat(failure_format) {
  separate_parameters(params, m_params);
  set_uri_info(kWebApiScheme, GetBuiltinHost(BuiltinHost::kWebApi).c_str(), path);
  set_method(http::POST);
}

const char* CUploadCall::data() {
  // The body is rebuilt on each call and kept in m_body, so the returned pointer stays valid until
  // the next call or destruction.
  m_body = generate_paramemters(m_params);
  return m_body.c_str();
}

bool CUploadCall::Response(int /*status*/, const std::string& text) {
  TiXmlDocument doc;
  ParseOutsideXml(text, &doc);  // a refused document has no root
  const TiXmlElement* root = doc.RootElement();
  if (root == nullptr || root->ValueStr() != "response") return false;
  const TiXmlElement* code = root->FirstChildElement("code");
  // With no <code> the answer is false with no warning, and m_message keeps its previous value.
  if (code == nullptr) return false;
  const TiXmlElement* message = root->FirstChildElement("message");
  const char* message_text = message != nullptr ? message->GetText() : nullptr;
  m_message = message_text != nullptr ? message_text : "";
  const char* code_text = code->GetText();
  // This is a text comparison, so "00" or " 0" count as failure.
  if (code_text != nullptr && std::string(code_text) == "0") return true;
  flogger::s_logger.write_log(LOG_LEVEL_WARNING, m_failureFormat, m_message.c_str());
  return false;
}

UploadStatusCode::UploadStatusCode(const std::string& params)
    : CUploadCall(params, kStatusCodePath, "[config] upload statuscode failed, error: %s") {}

UploadHostInfo::UploadHostInfo(const std::string& params)
    : CUploadCall(params, kSaveHostInfoPath, "[config] upload host info failed, error:%s.") {}
