// UPNPNAT: asks the local Internet gateway to forward a port to this host.
// It finds the gateway with an SSDP search, reads its device description
// over HTTP, takes the control address of its WANPPPConnection or
// WANIPConnection service and adds or deletes port mappings with SOAP
// requests there. Also the blocking socket helpers it is built on.
// Threading: no locks. One object is used by one thread at a time; every call
// blocks its caller for at most the object's time-out (discovery also paces
// its search datagrams).
#pragma once

#include <cstdint>
#include <string>

#include "core/socket/zk_socket.h"

class CHttpParser;

// Most bytes taken from one description or SOAP reply; a longer reply is cut
// there, so a misbehaving gateway cannot grow our memory without end.
constexpr size_t kUpnpMaxReplyBytes = 1u << 20;

class UPNPNAT {
 public:
  enum Status {
    STATUS_INIT = 0,           // after init
    STATUS_TCP_CONNECTED = 2,  // a description or control connection is open
    STATUS_CONTROL_KNOWN = 4,  // the control address is known
    STATUS_MAPPING_ADDED = 5,
    STATUS_MAPPING_DELETED = 6,
    STATUS_FAILED = 8,  // see last_error()
  };

  UPNPNAT();
  ~UPNPNAT();
  UPNPNAT(const UPNPNAT&) = delete;
  UPNPNAT& operator=(const UPNPNAT&) = delete;

  // Time-out = timeout_s seconds, bounding discovery and each mapping
  // request; `count` is kept and not used. Always true.
  bool init(int timeout_s, int count);

  // Searches for the gateway and reads its control address. Answers within
  // the time-out: true with the first answering device whose description
  // leads to a WAN connection service; false with last_error() set. Only
  // answers from the subnet of the interface the search goes out on, naming
  // a description on that subnet, are taken: a gateway is on the link.
  bool discovery();
  // Fetches description_url() within `timeout_ms` (all bits set: no limit).
  // False when the URL does not split, the connection fails or the request
  // could not be sent; the reply, complete or not, is kept otherwise.
  bool get_description(unsigned long timeout_ms);
  // Reads the fetched description down to the WAN connection service; fills
  // service_type(), base_url() and control_url(). A description nested
  // deeper than kOutsideXmlMaxDepth is no valid description.
  bool parser_description();

  // SOAP AddPortMapping / DeletePortMapping on the control address. True when
  // the gateway answers with status 200. Null texts count as empty.
  bool add_port_mapping(const char* description, const char* internal_client, unsigned short external_port,
                        unsigned short internal_port, const char* protocol);
  // Only the external port and the protocol go into the request.
  bool del_port_mapping(const char* description, const char* internal_client, unsigned short external_port,
                        unsigned short internal_port, const char* protocol);

  // Connects the TCP socket to the dotted IPv4 `host` (no name lookup)
  // within `timeout_ms`.
  bool tcp_connect(const char* host, unsigned short port, unsigned int timeout_ms);

  // Where the search datagrams go: the SSDP multicast group unless changed.
  void set_search_address(const std::string& ip, unsigned short port);

  int status() const { return m_status; }
  // The text of the last failure, ending with a line feed.
  const std::string& last_error() const { return m_lastError; }
  const std::string& service_type() const { return m_serviceType; }
  const std::string& description_url() const { return m_descriptionUrl; }
  const std::string& control_url() const { return m_controlUrl; }
  const std::string& base_url() const { return m_baseUrl; }
  // The whole description reply, status line and headers included.
  const std::string& description() const { return m_description; }

 private:
  bool soap_request(bool add, const char* description, const char* internal_client, unsigned short external_port,
                    unsigned short internal_port, const char* protocol);
  void fail(const std::string& text);

  CZKSocket m_udp;  // the SSDP search socket while discovery runs
  CZKSocket m_tcp;  // the connection of the current description or control request
  int m_status = STATUS_INIT;
  unsigned int m_timeoutMs = 0;
  int m_count = 0;
  std::string m_serviceType;
  std::string m_descriptionUrl;
  std::string m_controlUrl;
  std::string m_baseUrl;
  std::string m_description;      // the whole reply
  std::string m_descriptionBody;  // its decoded body: what the XML reader gets
  std::string m_lastError;
  std::string m_searchIp;
  unsigned short m_searchPort;
};

// Splits "scheme://host[:port]/path": the port defaults to 80, the path keeps
// its leading "/". False without "://" or without a "/" after the host.
bool parseUrl(const char* url, std::string& host, unsigned short* port, std::string& path);

// Sends all `length` bytes within `timeout_ms` (all bits set: no limit).
// True only when every byte went out.
bool sock_send(int sock, const char* data, int length, unsigned long timeout_ms);

// Appends what arrives to `out` until `timeout_ms` ends, the peer closes, or
// `out` holds kUpnpMaxReplyBytes; with a `parser`, each block is also fed to
// it and receiving stops once it holds a complete message (or failed).
// Always true: the caller judges what arrived.
bool sock_rcv(int sock, std::string& out, unsigned long timeout_ms, CHttpParser* parser = nullptr);
