// Builder of the host-information XML from the host attributes and the section
// name of each kind. Used by one thread at a time.
#pragma once

#include <map>
#include <string>

#include "session/hostinfo/attr_info.h"

class CHostAttributeInfo {
 public:
  using AttributeMap = std::map<std::string, _ATTRINFO>;  // by attribute name
  using SectionMap = std::map<_ATTRTYPE, std::string>;    // kind -> section name

  CHostAttributeInfo(const AttributeMap& attributes, const SectionMap& sections);
  virtual ~CHostAttributeInfo() = default;

  // A copy of the named attribute; kind 1 with empty texts when `name` is null
  // or not present.
  virtual _ATTRINFO Attribute(const char* name) const;
  virtual AttributeMap get_Attributes() const { return m_attributes; }
  virtual SectionMap get_Sections() const { return m_sections; }
  virtual void set_Attributes(const AttributeMap& attributes) { m_attributes = attributes; }
  virtual void set_Sections(const SectionMap& sections) { m_sections = sections; }
  // Adds the attribute, or replaces it when it differs from `info`. -1 for a
  // null name, else 0.
  virtual int ModifyAttribtue(const char* name, const _ATTRINFO& info);
  // Sets the section name of a kind. -1 for a null name, else 0.
  virtual int ModifySection(_ATTRTYPE type, const char* name);

  // Prints the document compactly:
  //   <?xml ...?><Config><hostinfo remoteid=""><plugins><column .../>...</plugins>
  //   <envs>...</envs></hostinfo></Config>
  // one element per section (in kind order) holding the columns of that kind
  // in name order. Each call prints afresh: calling it twice gives the same text.
  virtual std::string GetXMLString();

 private:
  AttributeMap m_attributes;
  SectionMap m_sections;
  std::string m_xml;
};
