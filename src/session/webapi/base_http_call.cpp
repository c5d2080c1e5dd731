#include "session/webapi/base_http_call.h"

#include <tinyxml.h>

#include <climits>
#include <cstdlib>

#include "core/base/file_log.h"
#include "protocol/http/secret_redaction.h"
#include "protocol/xml/outside_xml.h"

namespace {

constexpr char kUnknownError[] = "unknown error";

// The decimal value of a <code> text as atoi reads it (text that is no number
// gives 0, digits after a number are ignored), held to the int range; -1 for
// an element without text.
int32_t CodeValue(const char* text) {
  if (text == nullptr) return -1;
  long value = std::strtol(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// Each <data name="..."> of <datas>, in document order; a missing or empty
// name is skipped, and a name seen before keeps its first value.
void ReadDatas(const TiXmlElement* root, std::map<std::string, std::string>& datas) {
  const TiXmlElement* list = root->FirstChildElement("datas");
  if (list == nullptr) return;
  for (const TiXmlElement* item = list->FirstChildElement("data"); item != nullptr;
       item = item->NextSiblingElement("data")) {
    const char* name = item->Attribute("name");
    if (name == nullptr || *name == '\0') continue;
    const char* value = item->GetText();
    datas.emplace(name, value != nullptr ? value : "");
  }
}

}  // namespace

CBaseHttpCallImpl::CBaseHttpCallImpl() : m_message(kUnknownError), m_code(-1) {}

CBaseHttpCallImpl::CBaseHttpCallImpl(const std::string& params) : CBaseHttpCallImpl() {
  separate_parameters(params, m_params);
}

CBaseHttpCallImpl::~CBaseHttpCallImpl() = default;

const char* CBaseHttpCallImpl::data() {
  m_body = generate_paramemters(m_params);
  return m_body.c_str();
}

void CBaseHttpCallImpl::set_params(const std::string& params) {
  m_params.clear();
  separate_parameters(params, m_params);
}

bool CBaseHttpCallImpl::ReadCodeAndMessage(const TiXmlElement* root) {
  if (const TiXmlElement* message = root->FirstChildElement("message")) {
    const char* text = message->GetText();
    m_message = text != nullptr ? text : kUnknownError;
  }
  const TiXmlElement* code = root->FirstChildElement("code");
  if (code == nullptr) return false;
  m_code = CodeValue(code->GetText());
  return true;
}

bool CBaseHttpCallImpl::Response(int /*status*/, const std::string& text) {
  flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "CBaseHttpCallImpl::Response: %s", RedactSecrets(text).c_str());
  bool ok = false;
  TiXmlDocument doc;
  ParseOutsideXml(text, &doc);  // a refused document has no root
  const TiXmlElement* root = doc.RootElement();
  if (root != nullptr && root->ValueStr() == "response" && ReadCodeAndMessage(root)) {
    if (m_code != 0) {
      flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[httpclient] failed to call %s, error message:%s.", url(),
                                  m_message.c_str());
    } else {
      ok = true;
      m_datas.clear();
      ReadDatas(root, m_datas);
    }
  }
  NotifyEvents(ok);
  return ok;
}

void CBaseHttpCallImpl::NotifyEvents(bool ok) {
  // Held locally: an event may drop its own registration while it runs.
  CRefObj<ISaveConfigEvent> save = m_saveConfigEvent;
  CRefObj<IOperatedEvent> operated = m_operatedEvent;
  if (save) save->on_SaveConfig(ok, m_datas);
  if (operated) operated->on_Operated(ok ? 0 : -1);
}
