// Reading XML that comes from outside the process (a gateway's device
// description, web-API answers, VPN member lists) with TinyXML 2.6, which on
// its own is not safe with such text: it parses nested elements by recursion
// without a limit (a deep document overflows the stack) and steps over the
// terminating NUL when a multi-byte character or an end marker is cut short
// (reading the heap past the text). Every parse of outside text goes through
// ParseOutsideXml, which copies the text with trailing NUL padding and
// refuses a document nested deeper than kOutsideXmlMaxDepth before TinyXML
// sees it.
// Stateless: any thread may call these.
#pragma once

#include <string>

class TiXmlDocument;
class TiXmlNode;

// Deepest element nesting accepted: far more than any document of the
// system's peers holds, far less than the stack bears.
constexpr int kOutsideXmlMaxDepth = 64;

enum class OutsideXmlEncoding {
  kDetect,  // as TinyXML decides from the text: a UTF-8 byte-order mark or an
            // XML declaration naming UTF-8 (or no encoding) reads as UTF-8
  kUtf8,    // UTF-8 whatever the text says
};

// Parses `text` into `document`, which must be empty. False with the
// document left empty when the elements nest deeper than kOutsideXmlMaxDepth;
// otherwise TinyXML's verdict: true when it reported no error (the document
// holds what it read either way, as TinyXML leaves it).
bool ParseOutsideXml(const std::string& text, TiXmlDocument* document,
                     OutsideXmlEncoding encoding = OutsideXmlEncoding::kDetect);

// The deepest element nesting TinyXML's parser reaches in `text`, found
// without recursion deeper than kOutsideXmlMaxDepth + 1: a result above
// kOutsideXmlMaxDepth means "too deep" and is not the exact depth.
int OutsideXmlDepth(const std::string& text, OutsideXmlEncoding encoding = OutsideXmlEncoding::kDetect);

// The deepest element nesting below `node` in a tree TinyXML built (found
// without recursion): what OutsideXmlDepth must never fall short of.
int XmlTreeDepth(const TiXmlNode& node);
