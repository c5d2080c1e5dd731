// Host-information XML on TinyXML, printed without indentation or line breaks.
#include "session/hostinfo/host_attribute_info.h"

#include <tinyxml.h>

namespace {

// The blanks and line feeds do not survive parsing (white space is condensed).
constexpr const char kHostInfoTemplate[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?> \n<Config> \n<hostinfo remoteid=\"\"> \n"
    "</hostinfo> \n</Config> \n";

}  // namespace

// Both maps are copied; later changes to the caller's maps do not reach this object.
CHostAttributeInfo::CHostAttributeInfo(const AttributeMap& attributes, const SectionMap& sections)
    : m_attributes(attributes), m_sections(sections) {}

_ATTRINFO CHostAttributeInfo::Attribute(const char* name) const {
  if (name == nullptr) return _ATTRINFO();
  auto it = m_attributes.find(name);
  return it == m_attributes.end() ? _ATTRINFO() : it->second;
}

// Adding and replacing both answer 0. When `info` equals the stored record, the stored one,
// including its extra, is left as it is.
int CHostAttributeInfo::ModifyAttribtue(const char* name, const _ATTRINFO& info) {
  if (name == nullptr) return -1;
  auto it = m_attributes.find(name);
  if (it == m_attributes.end()) {
    m_attributes.emplace(name, info);
  } else if (it->second != info) {
    it->second = info;
  }
  return 0;
}

int CHostAttributeInfo::ModifySection(_ATTRTYPE type, const char* name) {
  if (name == nullptr) return -1;
  m_sections[type] = name;
  return 0;
}

// The template is parsed afresh on each call, so sections from earlier calls never accumulate.
std::string CHostAttributeInfo::GetXMLString() {
  TiXmlDocument doc;
  doc.Parse(kHostInfoTemplate, nullptr, TIXML_ENCODING_UTF8);
  TiXmlElement* hostinfo = doc.RootElement()->FirstChildElement("hostinfo");

  // m_sections is ordered by kind, so plugins come before envs; columns follow m_attributes' name
  // order. An attribute whose kind has no section name is not printed. release() hands each column
  // to its section, and LinkEndChild hands each section to the document.
  for (const auto& [type, section_name] : m_sections) {
    auto* section = new TiXmlElement(section_name);
    for (const auto& [name, attribute] : m_attributes) {
      if (attribute.type == type) section->LinkEndChild(attribute.GetXMLElement().release());
    }
    hostinfo->LinkEndChild(section);
  }

  TiXmlPrinter printer;
  printer.SetStreamPrinting();
  doc.Accept(&printer);
  // The text is kept in m_xml and a copy is answered.
  m_xml = printer.Str();
  return m_xml;
}
