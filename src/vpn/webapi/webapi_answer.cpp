/*
 * Parses web-API answers and reads element text and name attributes, turning anything missing into
 * an empty string.
 */
#include "vpn/webapi/webapi_answer.h"

#include <strings.h>
#include <tinyxml.h>

#include "protocol/xml/outside_xml.h"

const TiXmlElement* ResponseRoot(TiXmlDocument& doc, const std::string& text) {
  if (!ParseOutsideXml(text, &doc, OutsideXmlEncoding::kUtf8)) return nullptr;
  const TiXmlElement* root = doc.RootElement();
  // Any other root, or none, counts the same as a failed parse, so callers need just one null
  // check.
  return root && root->ValueStr() == "response" ? root : nullptr;
}

std::string ElementText(const TiXmlElement* element) {
  const char* text = element ? element->GetText() : nullptr;
  return text ? text : "";
}

std::string NameOf(const TiXmlElement* element) {
  const char* name = element->Attribute("name");
  return name ? name : "";
}

bool SameName(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }
