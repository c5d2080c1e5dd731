// Host-information provider base.
#include "session/hostinfo/query_host_info.h"

#include "session/hostinfo/host_attribute_info.h"

int QueryHostInfo::ModifyAttribute(const std::string& name, _ATTRINFO info) {
  m_attributes[name] = std::move(info);
  return 0;
}

int QueryHostInfo::ModifySection(_ATTRTYPE type, const std::string& name) {
  m_sections[type] = name;
  return 0;
}

// A temporary CHostAttributeInfo is built from copies of the current maps, so each call prints the
// present state and nothing printed is kept here.
std::string QueryHostInfo::GetXMLString() {
  CHostAttributeInfo info(m_attributes, m_sections);
  return info.GetXMLString();
}
