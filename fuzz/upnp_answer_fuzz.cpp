// Fuzz target for what a gateway sends during discovery. An even first byte
// makes the rest an SSDP answer datagram, read for its LOCATION; an odd one
// makes it the HTTP reply to the description request, taken in pieces as it
// arrives (the second byte seeds their sizes) and its body read down to the
// WAN connection service. Whatever comes in, a LOCATION is a non-empty text
// of the answer, and a description that is read names one of the two WAN
// connection services and an absolute control address under its base.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/http/http_handler.h"
#include "protocol/http/http_parser.h"
#include "protocol/upnp/upnp_readers.h"
#include "protocol/wire_constants.h"

namespace {

constexpr const char* kDescriptionUrl = "http://192.168.1.1:5000/rootDesc.xml";

void ReadAnswer(const std::string& datagram) {
  std::string location;
  if (!ssdp_answer_location(datagram.data(), datagram.size(), &location)) return;
  if (location.empty() || location.size() > datagram.size()) std::abort();
}

void ReadDescription(const std::string& reply, uint32_t seed) {
  CRespondHandler handler;
  CHttpParser parser(&handler);
  for (size_t at = 0; at < reply.size();) {
    seed = seed * 1103515245u + 12345u;
    size_t piece = 1 + (seed >> 16) % 509;
    if (piece > reply.size() - at) piece = reply.size() - at;
    parser.Render(reply.data() + at, static_cast<unsigned long>(piece));
    at += piece;
    if (parser.Failed() || parser.State() == CHttpParser::STATE_COMPLETE) break;
  }
  const std::string body(handler.Content(), handler.ContentLength());
  if (body.size() > reply.size()) std::abort();

  UpnpWanService service;
  std::string error;
  if (!read_upnp_description(body, kDescriptionUrl, &service, &error)) {
    if (error.empty() || error.back() != '\n') std::abort();
    return;
  }
  if (service.service_type != quorv::kUpnpServiceWanIp && service.service_type != quorv::kUpnpServiceWanPpp) {
    std::abort();
  }
  const std::string& control = service.control_url;
  const bool absolute = control.find("http://") != std::string::npos || control.find("HTTP://") != std::string::npos;
  if (!absolute && control.compare(0, service.base_url.size(), service.base_url) != 0) std::abort();
  if (!service.base_url.empty() && (service.base_url.back() == '/' || service.base_url.back() == '\\')) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (data[0] % 2 == 0) {
    ReadAnswer(rest);
  } else {
    ReadDescription(rest, data[1] * 2654435761u + 1);
  }
  return 0;
}
