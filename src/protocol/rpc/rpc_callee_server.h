// The request port of the JSON RPC server: rpc::callee_server accepts
// request connections, each a callee_handler that reads request envelopes,
// hands them to the server's dispatch and writes the replies. Calls steer the
// host, so only its admins make them (platform/local_admin.h): a connection
// whose socket does not belong to root or a member of the admin group gets
// every request answered as a failed call (result code -1), nothing run. The
// owner is asked once, as the connection is accepted, and the answer holds
// for the connection: a caller that had already closed its socket is not
// identified, so nothing it sent runs.
// Any local user reaches the port, so connections are admitted as
// CAdmissionAcceptor says: a share of the process's descriptors, the users
// who are not admins half of it, each of them kLocalPerUidConnections; such
// a user's connection is closed when a request is not complete
// kLocalRequestTimeoutMs after connecting or kLocalIdleTimeoutMs after the
// last reply (server_default::set_time_limits).
// Threading: accepts and every connection's notifications run on the
// server's one reactor work thread.
#pragma once

#include <set>
#include <string>
#include <utility>

#include "core/base/reference.h"
#include "core/stream/admission_acceptor.h"
#include "core/stream/sock_stream.h"
#include "protocol/rpc/rpc_message_handler.h"
#include "protocol/rpc/rpc_service.h"

namespace rpc {

class server_default;

// The request-port acceptor.
class callee_server : public CAdmissionAcceptor {
 public:
  // One request connection; it is also the session the services see.
  class callee_handler : public http_request_handler, public services::session {
   public:
    // `seat`: the connection's admission, which identified the caller as the
    // connection was accepted (the seat itself stays with the stream).
    callee_handler(IBaseStream& stream, server_default* owner, const quorv::ConnectionCensus::Seat& seat);
    ~callee_handler() override;

    void on_connect() override;
    void on_disconnect() override;
    // Answers one request envelope (a failure as type 1, channel -1,
    // {"message": text}).
    void on_message(const std::string& text) override;
    idispatch* get_dispatch(std::string key) override;
    void note_subscription(int channel, unsigned cookie) override;
    bool made_subscription(int channel, unsigned cookie) override;
    void forget_subscription(int channel, unsigned cookie) override;

   private:
    server_default* m_owner;  // outlives every connection it accepted (see ~server_default)
    // Who connected, found as the connection was accepted; reactor thread only.
    bool m_admin = false;
    long m_uid = -1;  // -1: not identified
    bool m_refusalLogged = false;
    // (channel, cookie) of the subscriptions made here; reactor thread only.
    std::set<std::pair<int, unsigned>> m_subscriptions;
  };

  explicit callee_server(server_default* owner);
  bool OnAccept(CRefObj<CSockStream> stream) override;

 private:
  server_default* m_owner;
};

}  // namespace rpc
