#include "vpn/base/outside_xml.h"

#include <tinyxml.h>

#include <string>

bool ParseOutsideXml(TiXmlDocument& doc, const char* text, size_t length) {
  // Padding beyond the longest UTF-8 sequence TinyXML may step into.
  std::string padded(text ? text : "", text ? length : 0);
  padded.append(8, '\0');
  doc.Parse(padded.c_str(), nullptr, TIXML_ENCODING_UTF8);
  return !doc.Error();
}
