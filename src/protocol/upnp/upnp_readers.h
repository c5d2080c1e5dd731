// The readers of what a gateway sends during discovery: the SSDP answer to a
// search (its LOCATION) and the device description found there (down to the
// control address of its WAN connection service). Both read bytes from any
// host on the link, so they take whatever comes and bound what they keep.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>

// The LOCATION of an SSDP answer ("HTTP/1.1 200 OK" and headers); false for
// anything else, or an answer without a LOCATION.
bool ssdp_answer_location(const char* data, size_t length, std::string* location);

// What a description leads to: the service to send mapping requests to.
struct UpnpWanService {
  std::string service_type;  // the WANPPPConnection or WANIPConnection type
  std::string base_url;      // URLBase, or the scheme and host of the description's URL; no trailing "/"
  std::string control_url;   // absolute
};

// Reads a device description body fetched from `description_url`: the
// InternetGatewayDevice, its WANDevice, its WANConnectionDevice and there a
// WANPPPConnection (taken at once) or else the first WANIPConnection. False
// with `error` set to the text of the step that failed; `out->base_url` is
// set once the root was read. Element names are compared without regard to
// case; a description nested deeper than kOutsideXmlMaxDepth is invalid.
bool read_upnp_description(const std::string& body, const std::string& description_url, UpnpWanService* out,
                           std::string* error);
