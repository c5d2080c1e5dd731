// Reading helpers shared by the VPN web-API answers (the common answer shape
// <response><code/><message/><datas/></response>).
// Free functions without shared state.
#pragma once

#include <string>

class TiXmlDocument;
class TiXmlElement;

// Parses the answer text; the root element when it is named "response", else null.
const TiXmlElement* ResponseRoot(TiXmlDocument& doc, const std::string& text);
// The element's text; empty for no element or no text.
std::string ElementText(const TiXmlElement* element);
// The element's attribute "name"; empty when absent.
std::string NameOf(const TiXmlElement* element);
// Names compare without regard to case.
bool SameName(const std::string& a, const char* b);
