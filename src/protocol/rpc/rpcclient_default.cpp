/*
 * Implements the blocking client. connect opens a TCP stream and at once loads the server's
 * directory; call, add_listener and remove_listener look up service proxies from it before passing
 * to the client base. Requests go out as HTTP text in a write loop. Replies are read against one
 * steady-clock deadline and fed to an HTTP parser until complete, then URL-decoded and read into
 * the envelope. Subscriptions also register or drop the sink on the shared static event channel,
 * under the cookie the server answered.
 */
#include "protocol/rpc/rpcclient_default.h"

#include <chrono>

#include "core/codec/url_code.h"
#include "core/socket/velk_socket.h"
#include "protocol/http/http_handler.h"
#include "protocol/http/http_parser.h"
#include "protocol/rpc/rpc_exception.h"
#include "protocol/wire_constants.h"

namespace rpc {

// One instance for the whole process, shared by every rpcclient_default; initialize connects it,
// connect does not.
queue_client rpcclient_default::queue_client_;

namespace {
// Size of each read while waiting for a reply; the parser is fed block after block, so a longer
// reply just takes more loops.
constexpr int kReplyReadBytes = 1024;
}  // namespace

rpcclient_default::~rpcclient_default() { stop(); }

void rpcclient_default::initialize(const std::string& host, unsigned short port, int timeout_ms) {
  queue_client_.connect(host, port, timeout_ms, "notify");
}

void rpcclient_default::connect(const std::string& host, unsigned short port, int timeout_ms, std::string) {
  // The new stream replaces any previous one before the host is checked, so even an empty host
  // drops the old connection.
  m_stream = CRefObj<velk::tcp_stream>(new velk::tcp_stream());
  if (host.empty()) throw exception("[rpcclient]rpcclient_default::connect is error");
  // A negative time-out is clamped to 0; only the result -2 is treated as a time-out here.
  int r = velk::connect(m_stream.get(), host.c_str(), port, timeout_ms < 0 ? 0 : timeout_ms);
  if (r == -2) throw exception("[rpcclient]rpcclient_default::connect is timeout");
  // A refused or failed connect closed the socket: the directory request
  // below reports it.
  m_host = host;
  // The directory request doubles as the connectivity check: a connect that failed for any other
  // reason surfaces here as a write or read failure.
  query_services_info(timeout_ms);
}

void rpcclient_default::query_services_info(int timeout_ms) {
  // A call on the server channel with an empty body asks for the directory; the same envelope then
  // receives the reply, whose body handler_services_proxy turns into the proxies find_service
  // looks up.
  protocol::message__ message;
  message.type = quorv::kRpcTypeCall;
  message.channel = quorv::kRpcServerChannel;
  send_request(message, timeout_ms);
  recv_response(message, timeout_ms);
  handler_services_proxy(message.body);
}

void rpcclient_default::call(const std::string& service, const std::string& function, Json::Value parameters,
                             protocol::response& response, int timeout_ms) {
  // Only services listed by the directory loaded in connect are found.
  iservice_proxy* proxy = find_service(service);
  if (proxy == nullptr) throw exception("get rpc service failed");
  client::call(proxy, function, parameters, response, timeout_ms);
}

void rpcclient_default::add_listener(const std::string& service, ievent* sink, unsigned& cookie) {
  iservice_proxy* proxy = find_service(service);
  if (proxy == nullptr) throw exception("get rpc service failed");
  client::add_listener(proxy, sink, cookie, kListenerRequestTimeoutMs);
  // Reached only after the server has answered a cookie; the sink is then registered on the event
  // channel under that cookie. An exception from the subscription skips this registration.
  queue_client_.add_message(cookie, sink);
}

void rpcclient_default::remove_listener(const std::string& service, const unsigned& cookie) {
  iservice_proxy* proxy = find_service(service);
  if (proxy == nullptr) throw exception("remove_listener rpc service is invalid");
  client::remove_listener(proxy, cookie, kListenerRequestTimeoutMs);
  // The sink leaves the event channel only after the server request returns; an exception leaves
  // it registered.
  queue_client_.remove_message(cookie);
}

void rpcclient_default::stop() {
  if (!m_stream) return;
  m_stream->disconnect(0);
  // With the stream null, later sends and receives throw instead of using a closed socket, and a
  // second stop returns at once.
  m_stream = nullptr;
}

std::string rpcclient_default::queue_client_key() { return queue_client_.key(); }

void rpcclient_default::send_request(protocol::message__& message, int) {
  // Host is the one saved by the last connect; the time-out parameter is not used by this write
  // loop.
  std::string text = protocol::http_text(message, m_host);
  if (!m_stream) throw exception("[rpcclient] request write failed");
  const char* p = text.data();
  size_t left = text.size();
  // write may take fewer bytes than asked; the loop advances by what it took until everything is
  // written, a result of 0 meaning the peer closed.
  while (left > 0) {
    int n = m_stream->write(p, static_cast<int>(left));
    if (n == 0) throw exception("[rpcclient] request write failed: peer close the connection");
    if (n < 0) throw exception("[rpcclient] request write failed");
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void rpcclient_default::recv_response(protocol::message__& message, int timeout_ms) {
  if (!m_stream) throw exception("[rpcclient]recv response error");
  using clock = std::chrono::steady_clock;
  // One deadline for the whole reply, not per read: with 5000 ms, if the first block arrives after
  // 3000 ms, the next wait gets only about 2000 ms.
  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  CRespondHandler reply;
  CHttpParser parser(&reply);
  char block[kReplyReadBytes];
  while (parser.State() != CHttpParser::STATE_COMPLETE) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) throw exception("[rpcclient]recv response timeout");
    int ready = velk::readable(m_stream->fd(), static_cast<int>(left));
    if (ready < 0) throw exception("[rpcclient]recv response error");
    if (ready == 0) throw exception("[rpcclient]recv response timeout");
    int n = m_stream->read(block, sizeof block);
    if (n < 0) throw exception("[rpcclient]recv response error");
    if (n == 0) throw exception("[rpcclient]recv response timeout");  // the server closed the connection
    parser.Render(block, static_cast<unsigned long>(n));
  }
  std::string content = url_decode(std::string(reply.Content(), reply.ContentLength()));
  // An empty content leaves `message` as the caller passed it.
  if (content.empty()) return;
  try {
    json_iarchiver(content) >> message;
  } catch (const exception&) {
    throw;
  } catch (const std::exception& e) {
    throw exception(e.what());  // a member of the wrong JSON type
  }
}

}  // namespace rpc
