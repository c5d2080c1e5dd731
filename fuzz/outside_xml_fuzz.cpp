// Fuzz target for the parse of outside XML: whatever the text, ParseOutsideXml
// reads only inside its padded copy (ASan watches TinyXML's reads through the
// C library it calls), and the depth scan reaches at least the depth of the
// tree TinyXML builds, so nothing deeper than the bound is ever parsed.
#include <tinyxml.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/xml/outside_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (OutsideXmlEncoding encoding : {OutsideXmlEncoding::kDetect, OutsideXmlEncoding::kUtf8}) {
    const int scanned = OutsideXmlDepth(text, encoding);
    TiXmlDocument document;
    ParseOutsideXml(text, &document, encoding);
    const int built = XmlTreeDepth(document);
    if (scanned > kOutsideXmlMaxDepth ? built != 0 : built > scanned) std::abort();
  }
  return 0;
}
