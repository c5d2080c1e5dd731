/*
 * Response overrides that turn a web-API answer into a code, a message and, for some variants,
 * kept data, and then report the outcome. The config download parses XML, records each module and
 * tells the events through NotifyEvents. The JSON, no-body and auth variants set their fields
 * directly and call the operated event with 0 or -1.
 */
#include "session/webapi/http_call_variants.h"

#include <strings.h>
#include <tinyxml.h>

#include "core/base/file_log.h"
#include "protocol/http/secret_redaction.h"
#include "protocol/xml/outside_xml.h"

namespace {
// The same text is what the auth check compares against and the message set on success.
constexpr char kSuccess[] = "success";
}  // namespace

bool CDownloadConfigImpl::Response(int /*status*/, const std::string& text) {
  flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "CDownloadConfigImpl::Response:%s", RedactSecrets(text).c_str());
  bool ok = false;
  TiXmlDocument doc;
  ParseOutsideXml(text, &doc, OutsideXmlEncoding::kUtf8);  // a refused document has no root
  const TiXmlElement* root = doc.RootElement();
  // strcasecmp is used, so a root named "Config" or "CONFIG" is accepted too.
  if (root != nullptr && strcasecmp(root->Value(), "config") == 0) {
    for (const TiXmlElement* module = root->FirstChildElement(); module != nullptr;
         module = module->NextSiblingElement()) {
      // emplace keeps the first entry when two modules share a name.
      m_datas.emplace(module->ValueStr(), text);
    }
    // An empty <config/> fails and leaves code and message as they were.
    if (root->FirstChildElement() != nullptr) {
      m_code = 0;
      m_message = kSuccess;
      ok = true;
    }
  } else if (root != nullptr && strcasecmp(root->Value(), "response") == 0) {
    ReadCodeAndMessage(root);
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[httpclient] failed to call %s, error message:%s.", url(),
                                m_message.c_str());
  }
  NotifyEvents(ok);
  return ok;
}

bool CJsonBaseHttpCallImpl::Response(int /*status*/, const std::string& text) {
  m_code = 0;
  m_message = kSuccess;
  m_json = text;
  if (m_operatedEvent) CRefObj<IOperatedEvent>(m_operatedEvent)->on_Operated(0);
  return true;
}

bool CNothingBaseHttpCallImpl::Response(int /*status*/, const std::string& /*text*/) {
  if (m_operatedEvent) CRefObj<IOperatedEvent>(m_operatedEvent)->on_Operated(0);
  return true;
}

bool CCheckAuthImpl::Response(int /*status*/, const std::string& text) {
  flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "CCheckAuthImpl::Response:%s", RedactSecrets(text).c_str());
  // The comparison is exact and case-sensitive: "Success" or "success\n" both fail.
  bool ok = text == kSuccess;
  if (ok) {
    m_code = 0;
    m_message = kSuccess;
  }
  if (m_operatedEvent) CRefObj<IOperatedEvent>(m_operatedEvent)->on_Operated(ok ? 0 : -1);
  return ok;
}
