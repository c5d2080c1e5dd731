/*
 * Reads what a gateway sends during discovery. The SSDP answer goes through the HTTP parser, and
 * the first non-empty LOCATION header is taken. The description body is depth-checked, parsed,
 * then walked device by device down to the WAN connection service. Lookups use helpers that
 * compare names without regard to case and turn a missing element into an empty text, so the walk
 * needs one null check per step. Each failed step sets its own message through Fail.
 */
#include "protocol/upnp/upnp_readers.h"

#include <strings.h>

#include <cstring>

#include <tinyxml.h>

#include "protocol/http/http_handler.h"
#include "protocol/http/http_parser.h"
#include "protocol/wire_constants.h"
#include "protocol/xml/outside_xml.h"

namespace {

using namespace quorv;

// ---- The XML reader over TinyXML: element names compared without regard to
// case, texts with trailing white space removed, a missing text empty.

bool NameIs(const TiXmlElement* e, const char* name) { return strcasecmp(e->Value(), name) == 0; }

// The search starts at `e` itself, so passing `d->NextSiblingElement()` continues past an earlier
// match. A null `e` gives null.
const TiXmlElement* NextNamed(const TiXmlElement* e, const char* name) {
  for (; e != nullptr; e = e->NextSiblingElement()) {
    if (NameIs(e, name)) return e;
  }
  return nullptr;
}

const TiXmlElement* FirstChild(const TiXmlNode* parent, const char* name) {
  return parent ? NextNamed(parent->FirstChildElement(), name) : nullptr;
}

// A null element gives an empty string, so `FirstChild` can feed `Text` unchecked. Leading white
// space is kept.
std::string Text(const TiXmlElement* e) {
  const char* t = e ? e->GetText() : nullptr;
  std::string text = t ? t : "";
  while (!text.empty() && strchr(" \t\r\n", text.back()) != nullptr) text.pop_back();
  return text;
}

// The first "device" child of `parent` whose "deviceType" text is `type`.
const TiXmlElement* FindDevice(const TiXmlElement* parent, const char* type) {
  for (const TiXmlElement* d = FirstChild(parent, "device"); d; d = NextNamed(d->NextSiblingElement(), "device")) {
    if (Text(FirstChild(d, "deviceType")) == type) return d;
  }
  return nullptr;
}

// Always false, so a failing step can `return Fail(...)`.
bool Fail(std::string* error, const char* text) {
  *error = text;
  return false;
}

}  // namespace

bool ssdp_answer_location(const char* data, size_t length, std::string* location) {
  CRespondHandler answer;
  CHttpParser parser(&answer);
  parser.Render(data, static_cast<unsigned long>(length));
  if (answer.StatusCode() != 200) return false;
  // Walks the LOCATION headers in turn until `HeaderNoCase` gives null. An empty value is skipped,
  // so a later one can still be taken.
  for (unsigned long i = 0; const char* value = answer.HeaderNoCase("LOCATION", i); ++i) {
    if (*value != '\0') {
      *location = value;
      return true;
    }
  }
  return false;
}

bool read_upnp_description(const std::string& body, const std::string& description_url, UpnpWanService* out,
                           std::string* error) {
  TiXmlDocument document;
  const TiXmlElement* root = nullptr;
  // An empty body is not parsed. `ParseOutsideXml` refuses text nested too deep before TinyXML
  // reads it.
  if (!body.empty() && ParseOutsideXml(body, &document)) root = FirstChild(&document, "root");
  if (root == nullptr) {
    return Fail(error, "The device descripe XML file is not a valid XML file. Cann't find root element.\n");
  }

  std::string base_url = Text(FirstChild(root, "URLBase"));
  if (base_url.empty()) {
    size_t slash = description_url.size() > 7 ? description_url.find('/', 7) : std::string::npos;
    if (slash == std::string::npos)
      return Fail(error, "Fail to get base_URL from XMLNode \"URLBase\" or describe_url.\n");
    base_url = description_url.substr(0, slash);
  }
  // One trailing separator is dropped, so joining with a control path that starts with "/" does
  // not double it.
  if (!base_url.empty() && (base_url.back() == '/' || base_url.back() == '\\')) base_url.pop_back();
  out->base_url = base_url;

  const TiXmlElement* igd = FindDevice(root, kUpnpDeviceIgd);
  if (igd == nullptr) {
    return Fail(error, "Fail to find device \"urn:schemas-upnp-org:device:InternetGatewayDevice:1 \"\n");
  }
  const TiXmlElement* list = FirstChild(igd, "deviceList");
  if (list == nullptr) {
    return Fail(error, " Fail to find deviceList of device \"urn:schemas-upnp-org:device:InternetGatewayDevice:1 \"\n");
  }
  const TiXmlElement* wan = FindDevice(list, kUpnpDeviceWan);
  if (wan == nullptr) return Fail(error, "Fail to find device \"urn:schemas-upnp-org:device:WANDevice:1 \"\n");
  list = FirstChild(wan, "deviceList");
  if (list == nullptr) {
    return Fail(error, " Fail to find deviceList of device \"urn:schemas-upnp-org:device:WANDevice:1 \"\n");
  }
  const TiXmlElement* connection = FindDevice(list, kUpnpDeviceWanConnection);
  if (connection == nullptr) {
    return Fail(error, "Fail to find device \"urn:schemas-upnp-org:device:WANConnectionDevice:1\"\n");
  }
  const TiXmlElement* services = FirstChild(connection, "serviceList");
  if (services == nullptr) {
    return Fail(error, "Fail to find serviceList of device \"urn:schemas-upnp-org:device:WANConnectionDevice:1\"\n");
  }

  // A WANPPPConnection is taken at once, else the first WANIPConnection.
  const TiXmlElement* chosen = nullptr;
  std::string chosen_type;
  // A WANPPPConnection ends the loop even after a WANIPConnection was chosen. A later
  // WANIPConnection never replaces the first.
  for (const TiXmlElement* s = FirstChild(services, "service"); s; s = NextNamed(s->NextSiblingElement(), "service")) {
    std::string type = Text(FirstChild(s, "serviceType"));
    if (type == kUpnpServiceWanPpp) {
      chosen = s;
      chosen_type = type;
      break;
    }
    if (type == kUpnpServiceWanIp && chosen == nullptr) {
      chosen = s;
      chosen_type = type;
    }
  }
  if (chosen == nullptr) return Fail(error, "can't find  \" SERVICE_WANIP \" or \" SERVICE_WANPPP \" service.\n");

  std::string control_url = Text(FirstChild(chosen, "controlURL"));
  if (control_url.find("http://") == std::string::npos && control_url.find("HTTP://") == std::string::npos) {
    if (!control_url.empty() && control_url[0] != '/' && control_url[0] != '\\') control_url.insert(0, "/");
    control_url.insert(0, base_url);
  }
  out->service_type = chosen_type;
  out->control_url = control_url;
  return true;
}
