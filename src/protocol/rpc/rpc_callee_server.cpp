/*
 * Serves RPC calls on a local listener. callee_server sizes its connection census from the RPC
 * listener share, and OnAccept takes a seat for each stream and wraps that stream in a
 * callee_handler. The handler reads the first request, decodes each message from JSON, and passes
 * it to the owner's handle_message when the seat is an admin; otherwise it answers with a refusal.
 * Every path, decode failures included, ends in one reply stamped as a reply. The handler also
 * keeps the (channel, cookie) subscription pairs of its own connection.
 */
#include "protocol/rpc/rpc_callee_server.h"

#include <cstdio>
#include <functional>

#include "core/base/file_log.h"
#include "core/stream/descriptor_budget.h"
#include "core/stream/stream_decorator.h"
#include "protocol/rpc/rpc_server_default.h"
#include "protocol/wire_constants.h"

namespace rpc {

namespace {

void write_reply(message_handler& handler, protocol::message__& reply) {
  reply.type = quorv::kRpcTypeReply;
  handler.write_message(reply);
}

}  // namespace

callee_server::callee_handler::callee_handler(IBaseStream& stream, server_default* owner,
                                              const quorv::ConnectionCensus::Seat& seat)
    : http_request_handler(stream),
      m_owner(owner),
      m_admin(seat.admin()),
      m_uid(seat.caller().valid ? static_cast<long>(seat.caller().uid) : -1L) {
  std::fprintf(stderr, "callee_handler()\n");
  limit_unsent_replies();
}

callee_server::callee_handler::~callee_handler() { std::fprintf(stderr, "~callee_handler()\n"); }

void callee_server::callee_handler::on_connect() { request_read(kFirstRequestReadBytes); }

void callee_server::callee_handler::on_disconnect() { std::fprintf(stderr, "caller client disconnect\n"); }

void callee_server::callee_handler::on_message(const std::string& text) {
  protocol::message__ reply;
  try {
    protocol::message__ request;
    json_iarchiver(text) >> request;
    // The request is decoded before this test, so a malformed request from a non-admin gets the
    // error reply, not the refusal.
    if (m_admin) {
      m_owner->handle_message(request, reply, CRefObj<services::session>(this));
    } else {
      // The warning is logged once per connection, so repeated calls do not flood the log.
      if (!m_refusalLogged) {
        flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[rpc] calls from %s refused to uid %ld: not an admin",
                                    stream().GetPeerName() ? stream().GetPeerName() : "", m_uid);
        m_refusalLogged = true;
      }
      Json::Value body(Json::objectValue);
      body["result_code"] = quorv::kRpcResultFailed;
      body["message"] = "refused: only root and the admin group may call";
      // The refusal echoes the request's channel so that the caller can match it. The error
      // replies below use the server channel, because no request was decoded.
      reply.channel = request.channel;
      reply.body = protocol::styled_text(body);
    }
  } catch (const std::exception& e) {
    // Method and length only: the request may carry a password.
    std::fprintf(stderr, "recv invalid request %s, %zu bytes\n", request_method(), text.size());
    Json::Value body(Json::objectValue);
    body["message"] = e.what();
    reply.channel = quorv::kRpcServerChannel;
    reply.body = protocol::styled_text(body);
  } catch (...) {
    std::fprintf(stderr, "recv invalid request %s, %zu bytes\n", request_method(), text.size());
    Json::Value body(Json::objectValue);
    body["message"] = "unknown failure";
    reply.channel = quorv::kRpcServerChannel;
    reply.body = protocol::styled_text(body);
  }
  // Reached once per message on every path, including after an exception.
  write_reply(*this, reply);
}

idispatch* callee_server::callee_handler::get_dispatch(std::string key) { return m_owner->get_dispatch(key); }

void callee_server::callee_handler::note_subscription(int channel, unsigned cookie) {
  m_subscriptions.emplace(channel, cookie);
}

// True only for a pair noted on this connection and not forgotten since.
bool callee_server::callee_handler::made_subscription(int channel, unsigned cookie) {
  return m_subscriptions.count({channel, cookie}) != 0;
}

void callee_server::callee_handler::forget_subscription(int channel, unsigned cookie) {
  m_subscriptions.erase({channel, cookie});
}

callee_server::callee_server(server_default* owner) : CAdmissionAcceptor("[rpc]"), m_owner(owner) {
  // set_others_bounds gets half the cap, rounded down (a cap of 7 gives 3), together with the
  // per-uid constant.
  const int cap = quorv::listener_connection_cap(quorv::ListenerShare::kRpcCall);
  census().set_max_connections(cap);
  census().set_others_bounds(cap / 2, kLocalPerUidConnections);
  SetTimeLimits(kLocalRequestTimeoutMs, kLocalIdleTimeoutMs);
}

bool callee_server::OnAccept(CRefObj<CSockStream> stream) {
  std::unique_ptr<quorv::ConnectionCensus::Seat> seat = TakeSeat(*stream);
  // With no seat the stream is dropped, and true is answered so that the acceptor counts it as
  // handled.
  if (!seat) {
    stream->Disconnect(0);
    return true;
  }
  // The handler reads the seat only while it is being constructed. If decoration fails, the seat
  // is released here when this method returns; otherwise it is passed on to Seat.
  if (StreamDecorator<callee_handler>(stream.get(), m_owner, std::cref(*seat)) == nullptr) return true;
  Seat(*stream, std::move(seat));
  return CSockAcceptor::OnAccept(stream);
}

}  // namespace rpc
