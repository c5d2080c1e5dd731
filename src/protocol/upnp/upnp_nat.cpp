/*
 * Drives a UPnP Internet gateway through the steps of a port mapping. discovery sends SSDP
 * searches, fetches the device description named by each on-link answer's LOCATION and reads the
 * WAN service's type and control URL from it; add_port_mapping and del_port_mapping then post a
 * SOAP action to that control URL. m_status records the step last reached, and fail() sets
 * STATUS_FAILED with a text in m_lastError. init sets the time budget used by discovery and by
 * each SOAP request, so the order is init, optionally set_search_address, discovery, then the
 * mapping calls. Each TCP exchange opens a fresh non-blocking connection and closes it afterwards,
 * with sends and receives bounded by poll deadlines.
 */
#include "protocol/upnp/upnp_nat.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "core/base/poll_one.h"
#include "core/base/tick.h"
#include "core/socket/local_address.h"
#include "protocol/http/http_handler.h"
#include "protocol/http/http_parser.h"
#include "protocol/upnp/upnp_readers.h"
#include "protocol/wire_constants.h"

namespace {

using namespace quorv;

// Read size of sock_rcv; the total it keeps is capped separately by kUpnpMaxReplyBytes.
constexpr size_t kReceiveBlock = 4096;
constexpr size_t kSsdpDatagramMax = 2048;

// One search per target string; MX 3 lets devices spread their answers over up to three seconds.
constexpr const char kSearchFormat[] =
    "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 3\r\nST: %s\r\n\r\n";
constexpr const char kDescriptionRequestFormat[] = "GET %s HTTP/1.1\r\nHost: %s:%d\r\n\r\n";
// In order: remote host left empty, external port, protocol, internal port, internal client,
// enabled, description, lease duration 0.
constexpr const char kAddArgumentsFormat[] =
    "<NewRemoteHost></NewRemoteHost>\r\n"
    "<NewExternalPort>%u</NewExternalPort>\r\n"
    "<NewProtocol>%s</NewProtocol>\r\n"
    "<NewInternalPort>%u</NewInternalPort>\r\n"
    "<NewInternalClient>%s</NewInternalClient>\r\n"
    "<NewEnabled>1</NewEnabled>\r\n"
    "<NewPortMappingDescription>%s</NewPortMappingDescription>\r\n"
    "<NewLeaseDuration>0</NewLeaseDuration>\r\n";
constexpr const char kDeleteArgumentsFormat[] =
    "<NewRemoteHost></NewRemoteHost>\r\n"
    "<NewExternalPort>%u</NewExternalPort>\r\n"
    "<NewProtocol>%s</NewProtocol>\r\n";
// The action element sits in the service-type namespace; the body is formatted before the head so
// its byte count can fill Content-Length.
constexpr const char kSoapBodyFormat[] =
    "<?xml version=\"1.0\"?>\r\n"
    "<s:Envelope xmlns:s=\"%s\" s:encodingStyle=\"%s\">\r\n"
    "<s:Body>\r\n"
    "<u:%s xmlns:u=\"%s\">\r\n"
    "%s"
    "</u:%s>\r\n"
    "</s:Body>\r\n"
    "</s:Envelope>\r\n";
// SOAPAction joins the service type and the action name with '#'.
constexpr const char kSoapHeadFormat[] =
    "POST %s HTTP/1.1\r\nHOST: %s:%u\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: %d \r\n"
    "SOAPAction: \"%s#%s\"\r\n\r\n";

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Measures with a first vsnprintf on a copy of the argument list, since a va_list can be consumed
// only once, then formats into a buffer one byte larger for the terminator and trims it: "%u" with
// 8080 measures 4, writes 5 bytes, keeps 4. An empty result or a format error gives an empty
// string.
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    vsnprintf(&out[0], out.size(), format, args);
    out.resize(static_cast<size_t>(n));
  }
  va_end(args);
  return out;
}

// Null text arguments become empty strings before they reach %s or std::string.
const char* OrEmpty(const char* text) { return text ? text : ""; }

// Errors after which a socket call is retried rather than given up.
bool TransientError(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// The host of a URL as parseUrl splits it; empty when it does not split.
std::string UrlHost(const std::string& url) {
  std::string host;
  std::string path;
  return parseUrl(url.c_str(), host, nullptr, path) ? host : std::string();
}

// True when the dotted address `peer` is on the link of the local address
// `local`.
bool OnLink(in_addr local, const std::string& peer) {
  in_addr address;
  // A peer that is not a dotted IPv4 address, such as the empty host UrlHost gives for a bad URL,
  // counts as off the link.
  return inet_pton(AF_INET, peer.c_str(), &address) == 1 && on_link_of(local, address);
}

}  // namespace

bool parseUrl(const char* url, std::string& host, unsigned short* port, std::string& path) {
  if (url == nullptr) return false;
  const char* scheme_end = strstr(url, "://");
  if (scheme_end == nullptr) return false;
  const char* h = scheme_end + 3;
  const char* slash = strchr(h, '/');
  if (slash == nullptr) return false;
  // A colon after the first slash belongs to the path, not the host.
  const char* colon = strchr(h, ':');
  if (colon != nullptr && colon < slash) {
    host.assign(h, colon);
    unsigned long value = 0;
    for (const char* p = colon + 1; p < slash && *p >= '0' && *p <= '9'; ++p) {
      value = value * 10 + static_cast<unsigned long>(*p - '0');
      if (value > 65535) return false;
    }
    if (port) *port = static_cast<unsigned short>(value);
  } else {
    host.assign(h, slash);
    if (port) *port = 80;
  }
  path = slash;
  return true;
}

// Sends all `length` bytes within one deadline, polling for writability before each send;
// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. Fails on bad arguments, the deadline, a
// poll failure or time-out, a zero send or a non-transient error; transient errors loop back to
// poll.
bool sock_send(int sock, const char* data, int length, unsigned long timeout_ms) {
  if (sock < 0 || length < 0 || (data == nullptr && length > 0)) return false;
  const Deadline deadline = Deadline::After(timeout_ms);
  int sent = 0;
  while (sent < length) {
    if (deadline.Passed()) return false;
    if (PollOne(sock, POLLOUT, deadline) <= 0) return false;
    ssize_t n = ::send(sock, data + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<int>(n);
    } else if (n == 0 || !TransientError(errno)) {
      return false;
    }
  }
  return true;
}

// Appends to `out` until the peer closes, a hard error, the deadline, kUpnpMaxReplyBytes in all,
// or the parser reports a complete or failed reply; with no parser it reads until close or
// time-out. Answers true on every path, an invalid socket included, so callers judge the outcome
// from what was read and parsed.
bool sock_rcv(int sock, std::string& out, unsigned long timeout_ms, CHttpParser* parser) {
  if (sock < 0) return true;
  const Deadline deadline = Deadline::After(timeout_ms);
  char block[kReceiveBlock];
  while (out.size() < kUpnpMaxReplyBytes && !deadline.Passed()) {
    if (PollOne(sock, POLLIN, deadline) <= 0) break;
    // Never reads past the cap: with 1000 bytes of it left, at most 1000 are asked for.
    size_t want = std::min(sizeof block, kUpnpMaxReplyBytes - out.size());
    ssize_t n = ::recv(sock, block, want, 0);
    if (n == 0) break;
    if (n < 0) {
      // A transient error goes back to poll under the same deadline.
      if (TransientError(errno)) continue;
      break;
    }
    out.append(block, static_cast<size_t>(n));
    if (parser != nullptr) {
      parser->Render(block, static_cast<unsigned long>(n));
      if (parser->Failed() || parser->State() == CHttpParser::STATE_COMPLETE) break;
    }
  }
  return true;
}

UPNPNAT::UPNPNAT() : m_searchIp(kSsdpMulticastAddress), m_searchPort(kSsdpPort) {}

UPNPNAT::~UPNPNAT() = default;

// Seconds become the millisecond budget: zero or negative gives 0, large values are capped at
// kInfiniteMs, and 5 gives 5000. Always answers true.
bool UPNPNAT::init(int timeout_s, int count) {
  int64_t ms = static_cast<int64_t>(timeout_s) * 1000;
  m_timeoutMs = ms <= 0 ? 0 : static_cast<unsigned int>(std::min<int64_t>(ms, kInfiniteMs));
  m_count = count;
  m_status = STATUS_INIT;
  return true;
}

// Takes effect on the next discovery.
void UPNPNAT::set_search_address(const std::string& ip, unsigned short port) {
  m_searchIp = ip;
  m_searchPort = port;
}

// Each failure overwrites the previous text; the status stays STATUS_FAILED until a later step
// sets another.
void UPNPNAT::fail(const std::string& text) {
  m_status = STATUS_FAILED;
  m_lastError = text;
}

// Closes any previous connection, then opens a non-blocking socket to the dotted IPv4 `host`; a
// name that is not a dotted address fails without any lookup. On failure the socket is closed and
// the text names the host and port.
bool UPNPNAT::tcp_connect(const char* host, unsigned short port, unsigned int timeout_ms) {
  m_tcp.Close();
  const Deadline deadline = Deadline::After(timeout_ms);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  bool connected = host != nullptr && inet_pton(AF_INET, host, &address.sin_addr) == 1;
  if (connected) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connected = fd >= 0;
    if (connected) m_tcp.Attach(fd);
  }
  // A non-blocking connect normally reports EINPROGRESS; the outcome is then awaited within the
  // deadline.
  if (connected && ::connect(m_tcp.GetHandle(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    connected = false;
    if (errno == EINPROGRESS || errno == EINTR) {
      // Writable alone also follows a refused connection: SO_ERROR tells.
      int error = 0;
      socklen_t length = sizeof error;
      connected = PollOne(m_tcp.GetHandle(), POLLOUT, deadline) > 0 &&
                  ::getsockopt(m_tcp.GetHandle(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
  if (!connected) {
    m_tcp.Close();
    fail(Format("Fail to connect to %s:%i (using TCP)\n", OrEmpty(host), static_cast<int>(port)));
    return false;
  }
  m_status = STATUS_TCP_CONNECTED;
  return true;
}

bool UPNPNAT::discovery() {
  const Deadline deadline = Deadline::After(m_timeoutMs);
  m_udp.Close();
  // An ephemeral port: gateways answer a search by unicast to its sender, so
  // the search works beside an SSDP daemon that holds port 1900.
  if (!m_udp.Create(0, SOCK_DGRAM)) {
    fail("Fail to open the socket for the UPnP search.\n");
    return false;
  }
  int on = 1;
  ::setsockopt(m_udp.GetHandle(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);

  // The local address the search leaves from names the link it goes out on.
  in_addr search_from{};
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(m_searchPort);
  // Without a route toward the search address have_link is false, every answer is skipped and
  // discovery ends in failure.
  const bool have_link =
      inet_pton(AF_INET, m_searchIp.c_str(), &target.sin_addr) == 1 && local_address_toward(target, search_from);

  std::set<std::string> tried;  // each LOCATION is fetched once
  bool fetched = false;
  bool sent = false;
  int send_error = 0;
  // Targets are sent one at a time, kSsdpSearchIntervalMs apart, with answers to earlier ones read
  // in between.
  int next_target = 0;
  uint64_t next_send = gettickcount();
  while (!deadline.Passed()) {
    if (next_target < kSsdpSearchTargetCount && gettickcount() >= next_send) {
      std::string search = Format(kSearchFormat, kSsdpSearchTargets[next_target++]);
      if (m_udp.SendTo(search.data(), static_cast<int>(search.size()), m_searchPort, m_searchIp.c_str()) > 0) {
        sent = true;
      } else {
        send_error = m_udp.GetLastError();
      }
      next_send = gettickcount() + kSsdpSearchIntervalMs;
    }
    // While targets remain, poll wakes by the next send time, otherwise only at the overall
    // deadline: with the next send 200 ms away and 3 s left, it waits at most 200 ms.
    Deadline wake = deadline;
    if (next_target < kSsdpSearchTargetCount) {
      uint64_t now = gettickcount();
      wake = Deadline::Earlier(deadline, Deadline::After(next_send > now ? next_send - now : 0));
    }
    int ready = PollOne(m_udp.GetHandle(), POLLIN, wake);
    // A poll error ends the search; a time-out loops round to send the next target or recheck the
    // deadline.
    if (ready < 0) break;
    if (ready == 0) continue;

    char datagram[kSsdpDatagramMax];
    char from[32] = {0};
    unsigned short from_port = 0;
    int n = m_udp.ReceiveFrom(datagram, sizeof datagram, from, from_port);
    std::string location;
    // Only answers that carry a LOCATION are considered.
    if (n <= 0 || !ssdp_answer_location(datagram, static_cast<size_t>(n), &location)) continue;
    // A gateway is on the link the search went out on: answers from farther
    // away, or naming a description elsewhere, are not its.
    if (!have_link || !OnLink(search_from, from) || !OnLink(search_from, UrlHost(location))) continue;
    // Repeated answers naming the same LOCATION are fetched only the first time.
    if (!tried.insert(location).second) continue;
    // The fetch gets only what remains of discovery's budget.
    unsigned long left = deadline.LeftMs();
    if (left == 0) break;

    fetched = true;
    m_descriptionUrl = location;
    if (!get_description(left)) {
      // A fetch failure that set no text of its own gets a generic one; the search goes on with
      // later answers.
      if (m_status != STATUS_FAILED) fail("Fail to get the device description from " + location + "\n");
      continue;
    }
    if (parser_description()) {
      m_udp.Close();
      return true;
    }
    // Not a gateway (or not one we can use): keep listening for others.
  }
  m_udp.Close();
  // When a description was fetched, its own failure text is kept. Otherwise the text is the send
  // error only when no search went out and one failed with an error; in every other case no
  // gateway answered.
  if (!fetched) {
    if (sent || send_error == 0) {
      fail("No UPnP gateway answered the search.\n");
    } else {
      fail(Format("Fail to send the UPnP search: %s\n", strerror(send_error)));
    }
  }
  m_status = STATUS_FAILED;
  return false;
}

// Fetches the description with one GET over a fresh connection within `timeout_ms`, keeping the
// raw reply in m_description and the parsed body in m_descriptionBody. Answers false only when the
// URL does not parse, the connect fails or the request cannot be sent; a short or missing reply
// still answers true and leaves an empty or partial body for parser_description to judge.
bool UPNPNAT::get_description(unsigned long timeout_ms) {
  const Deadline deadline = Deadline::After(timeout_ms);
  std::string host;
  std::string path;
  unsigned short port = 0;
  if (!parseUrl(m_descriptionUrl.c_str(), host, &port, path)) {
    fail("Failed to parseURl: " + m_descriptionUrl + "\n");
    return false;
  }
  // The connect takes an unsigned int, so the budget is capped at kInfiniteMs first.
  unsigned int connect_ms = static_cast<unsigned int>(std::min<unsigned long>(timeout_ms, kInfiniteMs));
  if (!tcp_connect(host.c_str(), port, connect_ms)) return false;

  std::string request = Format(kDescriptionRequestFormat, path.c_str(), host.c_str(), static_cast<int>(port));
  // A send failure sets no status text; discovery then records a generic one.
  if (deadline.Passed() ||
      !sock_send(m_tcp.GetHandle(), request.data(), static_cast<int>(request.size()), deadline.LeftMs())) {
    m_tcp.Close();
    return false;
  }
  CRespondHandler reply;
  CHttpParser parser(&reply);
  m_description.clear();
  sock_rcv(m_tcp.GetHandle(), m_description, deadline.LeftMs(), &parser);
  m_descriptionBody.assign(reply.Content(), reply.ContentLength());
  m_tcp.Close();
  return true;
}

// Reads the WAN service's type and control URL from the fetched body; on success stores them and
// moves to STATUS_CONTROL_KNOWN. A base URL found in the description is kept even when the read
// fails.
bool UPNPNAT::parser_description() {
  m_tcp.Close();
  UpnpWanService service;
  std::string error;
  const bool read = read_upnp_description(m_descriptionBody, m_descriptionUrl, &service, &error);
  if (!service.base_url.empty()) m_baseUrl = service.base_url;
  if (!read) {
    fail(error);
    return false;
  }
  m_serviceType = service.service_type;
  m_controlUrl = service.control_url;
  m_status = STATUS_CONTROL_KNOWN;
  return true;
}

// Both mapping calls share soap_request and differ only in the action; a deletion sends neither
// the internal port nor the internal client.
bool UPNPNAT::add_port_mapping(const char* description, const char* internal_client, unsigned short external_port,
                               unsigned short internal_port, const char* protocol) {
  return soap_request(true, description, internal_client, external_port, internal_port, protocol);
}

bool UPNPNAT::del_port_mapping(const char* description, const char* internal_client, unsigned short external_port,
                               unsigned short internal_port, const char* protocol) {
  return soap_request(false, description, internal_client, external_port, internal_port, protocol);
}

// Posts one SOAP action to m_controlUrl over a fresh connection within one m_timeoutMs budget,
// then reads the reply. Needs a control URL from a successful discovery: an empty one fails to
// parse.
bool UPNPNAT::soap_request(bool add, const char* description, const char* internal_client, unsigned short external_port,
                           unsigned short internal_port, const char* protocol) {
  const Deadline deadline = Deadline::After(m_timeoutMs);
  description = OrEmpty(description);
  internal_client = OrEmpty(internal_client);
  protocol = OrEmpty(protocol);

  std::string host;
  std::string path;
  unsigned short port = 0;
  if (!parseUrl(m_controlUrl.c_str(), host, &port, path)) {
    fail("Fail to parseURl: " + m_controlUrl + "\n");
    return false;
  }
  // The connect gets the full budget rather than what remains; the deadline above still bounds the
  // send and the receive.
  if (!tcp_connect(host.c_str(), port, m_timeoutMs)) return false;

  const char* action = add ? "AddPortMapping" : "DeletePortMapping";
  std::string arguments = add ? Format(kAddArgumentsFormat, static_cast<unsigned>(external_port), protocol,
                                       static_cast<unsigned>(internal_port), internal_client, description)
                              : Format(kDeleteArgumentsFormat, static_cast<unsigned>(external_port), protocol);
  std::string body = Format(kSoapBodyFormat, kSoapEnvelopeNs, kSoapEncodingNs, action, m_serviceType.c_str(),
                            arguments.c_str(), action);
  std::string request = Format(kSoapHeadFormat, path.c_str(), host.c_str(), static_cast<unsigned>(port),
                               static_cast<int>(body.size()), m_serviceType.c_str(), action) +
                        body;

  bool sent = !deadline.Passed() &&
              sock_send(m_tcp.GetHandle(), request.data(), static_cast<int>(request.size()), deadline.LeftMs());
  if (deadline.Passed() || (!add && !sent)) {
    m_tcp.Close();
    return false;
  }
  std::string raw;
  CRespondHandler reply;
  CHttpParser parser(&reply);
  sock_rcv(m_tcp.GetHandle(), raw, deadline.LeftMs(), &parser);
  m_tcp.Close();

  // Judged by the parsed status line: "200 OK" elsewhere in a reply (a
  // fault text, say) does not make a failure a success.
  if (reply.StatusCode() == 200) {
    // The status names the action that last succeeded.
    m_status = add ? STATUS_MAPPING_ADDED : STATUS_MAPPING_DELETED;
    return true;
  }
  // The text names the description and protocol, e.g. "Fail to add port mapping (game/UDP)".
  fail(Format(add ? "Fail to add port mapping (%s/%s)\n" : "Fail to delete port mapping (%s/%s)\n", description,
              protocol));
  return false;
}
