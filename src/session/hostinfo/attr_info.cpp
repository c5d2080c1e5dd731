// Host attribute record and its <column> element.
#include "session/hostinfo/attr_info.h"

#include <tinyxml.h>

_ATTRINFO::_ATTRINFO(_ATTRTYPE type_, const std::string& name_, const std::string& version_, const std::string& extra_,
                     const std::string& text_)
    : type(type_), name(name_), version(version_), extra(extra_), text(text_) {}

// extra and xml are left out, so records that differ only in extra compare equal, and
// ModifyAttribtue keeps the stored one.
bool _ATTRINFO::operator==(const _ATTRINFO& other) const {
  return type == other.type && name == other.name && version == other.version && text == other.text;
}

// The caller owns the returned element; the text child is linked into it and freed with it.
std::unique_ptr<TiXmlElement> _ATTRINFO::GetXMLElement() const {
  auto column = std::make_unique<TiXmlElement>("column");
  column->SetAttribute("name", name);
  column->SetAttribute("version", version);
  column->LinkEndChild(new TiXmlText(text));
  return column;
}

// Stream printing writes no indentation or line breaks. The reference stays valid until the next
// call or the record's destruction.
const std::string& _ATTRINFO::GetXMLString() {
  std::unique_ptr<TiXmlElement> column = GetXMLElement();
  TiXmlPrinter printer;
  printer.SetStreamPrinting();
  column->Accept(&printer);
  xml = printer.Str();
  return xml;
}
