/*
 * Takes HTTP requests whose target begins with the address-query name and passes every other
 * target down the filter chain. For a query it reads p2pmode from the target's query text. It then
 * takes the connect manager's P2P servers and sid, or empty ones when there is no manager. It
 * hands the endpoint these values together with the accepted stream, on which the answer goes out
 * later.
 */
#include "remote/filter/query_address_filter.h"

#include <cstdlib>

#include "core/base/tick.h"
#include "core/codec/separater.h"
#include "remote/endpoint/remt_ctrl_client.h"
#include "session/logon/connect_manager.h"

namespace {

constexpr char kQueryName[] = "query_remote_address";
constexpr size_t kQueryNameLength = sizeof(kQueryName) - 1;

} // namespace

QueryAddressFilter::QueryAddressFilter(IBaseStream &stream,
                                       CRemtCtrlClient *endpoint)
    : m_endpoint(endpoint), m_stream(stream) {}

unsigned int QueryAddressFilter::QueryMode(const std::string &target) {
  // What follows the name and the one character after it ("?"); a bare name
  // leaves nothing to read.
  if (target.size() <= kQueryNameLength + 1)
    return 0;
  // The text is split into items at '&' and each item at '='. atoi turns a non-numeric value such
  // as "abc" into 0, the same result as an absent value.
  CValueSeparater_T<char> items(target.substr(kQueryNameLength + 1), '&', '=');
  const std::string mode = items.Value("p2pmode");
  return mode.empty() ? 0 : static_cast<unsigned int>(std::atoi(mode.c_str()));
}

bool QueryAddressFilter::FilterRequest(const std::string &target) {
  // Only the prefix is compared, so any target that merely starts with the name, such as
  // "query_remote_addressX", is also taken as a query.
  if (target.compare(0, kQueryNameLength, kQueryName) != 0)
    return m_next ? m_next->FilterRequest(target) : false;
  // Without an endpoint the request is not taken, so the classification goes on with the stream.
  if (!m_endpoint)
    return false;
  const unsigned int mode = QueryMode(target);
  CConnectManager *manager = m_endpoint->Manager();
  const std::map<std::string, std::string> servers =
      manager ? manager->p2p_server() : std::map<std::string, std::string>();
  const std::string sid = manager ? manager->p2p_sid() : std::string();
  if (!m_endpoint->GetAccessAddress2(mode, servers, sid,
                                     CRefObj<IBaseStream>(&m_stream))) {
    // A write with a null buffer and length 0 is the step that closes the stream once earlier
    // writes have gone out.
    m_stream.Write(static_cast<IBuffer *>(nullptr), 0, kInfiniteMs);
  }
  return true;
}
