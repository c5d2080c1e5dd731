#include "protocol/pubsub/velk_message_client.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/socket/dns_resolver.h"
#include "jingle/ref_count.h"
#include "jingle/time_utils.h"
#include "protocol/pubsub/msg_client_udp_socket.h"
#include "protocol/wire_constants.h"

using talk_base::CritScope;

// A sent request kept for its retransmission check.
struct VelkMessageClient::Retransmit : talk_base::MessageData {
  uint8_t message[quorv::kPubSubMessageSize];
  size_t length = 0;
  int32_t sequence = 0;
  int resends = 0;  // of this request; every request counts its own
};

namespace {

uint64_t now_seconds() { return talk_base::Time() / 1000; }

// A dotted IPv4 text as it is, else the first address of the name.
bool resolve_host(const std::string& host, uint32_t* ip_host_order) {
  if (talk_base::SocketAddress::StringToIP(host, ip_host_order)) return true;
  hostent* h = thread_dns_resolver::v_gethostbyname(host.c_str());
  if (!h || h->h_addrtype != AF_INET || !h->h_addr_list || !h->h_addr_list[0]) return false;
  in_addr addr;
  std::memcpy(&addr, h->h_addr_list[0], sizeof addr);
  *ip_host_order = ntohl(addr.s_addr);
  return true;
}

}  // namespace

VelkMessageClient::VelkMessageClient(bool wait_for_connection, talk_base::SocketServer* ss)
    : Thread(ss), wait_for_connection_(wait_for_connection) {
  WrapCurrent();
}

VelkMessageClient::~VelkMessageClient() {
  Clear(this);
  talk_base::scoped_refptr<MsgClientUdpSocket> socket;
  {
    CritScope lock(&lock_);
    socket.swap(socket_);
  }
  if (socket) socket->Close();
}

void VelkMessageClient::set_listener(velk_message_event_listener* listener) { listener_ = listener; }

bool VelkMessageClient::connect(std::string host, unsigned short port) {
  {
    CritScope lock(&lock_);
    host_ = std::move(host);
    port_ = port;
  }
  return resolve_connect();
}

int VelkMessageClient::state() const {
  CritScope lock(&lock_);
  return state_;
}

void VelkMessageClient::step(int ms) { ProcessMessages(ms); }

bool VelkMessageClient::resolve_connect() {
  std::string host;
  {
    CritScope lock(&lock_);
    host = host_;
  }
  // Looked up outside the lock: a slow lookup must not hold up other callers.
  uint32_t ip = 0;
  const bool resolved = resolve_host(host, &ip);

  // The socket is made and bound outside the lock too: binding connects its
  // signals, and a signal's own lock is held while it calls OnDatagram,
  // which takes ours.
  talk_base::scoped_refptr<MsgClientUdpSocket> socket(new talk_base::RefCountedObject<MsgClientUdpSocket>(this, this));
  const bool opened = socket->Open(talk_base::SocketAddress("0.0.0.0", 0));

  talk_base::scoped_refptr<MsgClientUdpSocket> old_socket;
  bool ok = false;
  {
    CritScope lock(&lock_);
    old_socket.swap(socket_);
    unanswered_.clear();  // sequence numbers start again with the new session
    if (opened && resolved) {
      socket_ = socket;
      server_ = talk_base::SocketAddress(ip, port_);
      acked_sequence_ = -1;
      next_sequence_ = 1;
      // A new hello starts a new session: the old id would make its answer
      // look like a lost session.
      session_id_ = 0;
      internal_send(true, quorv::kPubSubHello, 0, 0, std::string());
      state_ = 1;
      ok = true;
    } else {
      server_.Clear();
      state_ = 0;
    }
  }
  // Closed and released outside the lock: a read signal of the old socket
  // that is running on the step() thread may be waiting for the lock.
  if (old_socket) old_socket->Close();
  return ok;
}

bool VelkMessageClient::internal_send(bool retransmit, uint16_t type, uint16_t argument, int32_t sequence,
                                      const std::string& body) {
  CritScope lock(&lock_);
  if (!socket_) return false;
  auto r = std::make_unique<Retransmit>();
  r->length = build_pubsub_message(r->message, session_id_, sequence, type, argument, body);
  r->sequence = sequence;
  const bool sent = socket_->SendTo(r->message, r->length, server_) == static_cast<int>(r->length);
  if (retransmit) {
    unanswered_.insert(sequence);
    PostDelayed(quorv::kPubSubRetransmitMs, this, kMsgRetransmit, std::move(r));
    return true;
  }
  return sent;
}

bool VelkMessageClient::send_request(uint16_t type, const std::string& body, int* sequence) {
  if (body.size() > quorv::kPubSubMaxBodyText) return false;
  CritScope lock(&lock_);
  if (!socket_ || (wait_for_connection_ && state_ != 2)) return false;
  const int32_t s = next_sequence_++;
  if (sequence) *sequence = s;
  return internal_send(true, type, 0, s, body);
}

bool VelkMessageClient::subscribe(const std::string& channel) {
  if (!send_request(quorv::kPubSubSubscribe, encode_channel_list(channel), nullptr)) return false;
  CritScope lock(&subscribed_channels.lock);
  auto& list = subscribed_channels.list;
  if (std::find(list.begin(), list.end(), channel) == list.end()) list.push_back(channel);
  return true;
}

bool VelkMessageClient::unsubscribe(const std::string& channel) {
  if (!send_request(quorv::kPubSubUnsubscribe, encode_channel_list(channel), nullptr)) return false;
  CritScope lock(&subscribed_channels.lock);
  auto& list = subscribed_channels.list;
  list.erase(std::remove(list.begin(), list.end(), channel), list.end());
  return true;
}

bool VelkMessageClient::publish(const std::string& channel, const std::string& data, int* sequence) {
  return send_request(quorv::kPubSubPublish, encode_channel_data(channel, data), sequence);
}

bool VelkMessageClient::disconnect() {
  Clear(this);
  CritScope lock(&lock_);
  state_ = 0;
  unanswered_.clear();
  return true;
}

void VelkMessageClient::drop_timers() {
  Clear(this, kMsgRetransmit);
  Clear(this, kMsgKeepAlive);
  Clear(this, kMsgReconnect);
}

void VelkMessageClient::reconnect() {
  drop_timers();
  {
    CritScope lock(&lock_);
    resubscribe_ = true;
  }
  // A reconnection that cannot open a socket or find the host tries again
  // later instead of leaving the client silent for good.
  if (!resolve_connect()) PostDelayed(quorv::kPubSubRetransmitMs, this, kMsgReconnect);
}

void VelkMessageClient::OnDatagram(const uint8_t* data, size_t size, const talk_base::SocketAddress& from) {
  {
    CritScope lock(&lock_);
    // Only the server may speak to the client.
    if (server_.IsNil() || from != server_) return;
  }
  auto req = std::make_unique<velkmsg_request>();
  if (!parse_pubsub_message(data, size, &req->head)) return;
  std::memcpy(req->body, data + quorv::kPubSubHeadSize, req->head.body_length);
  req->from = from;
  Post(this, kMsgRequest, std::move(req));
}

void VelkMessageClient::OnMessage(talk_base::Message* msg) {
  switch (msg->message_id) {
    case kMsgRequest:
      OnMsgRequest(static_cast<velkmsg_request*>(msg->pdata.get()));
      break;
    case kMsgRetransmit:
      OnRetransmit(std::unique_ptr<Retransmit>(static_cast<Retransmit*>(msg->pdata.release())));
      break;
    case kMsgKeepAlive:
      OnKeepAliveTimer();
      break;
    case kMsgReconnect:
      if (!resolve_connect()) PostDelayed(quorv::kPubSubRetransmitMs, this, kMsgReconnect);
      break;
    default:
      break;
  }
}

void VelkMessageClient::OnRetransmit(std::unique_ptr<Retransmit> r) {
  bool give_up = false;
  {
    CritScope lock(&lock_);
    if (unanswered_.count(r->sequence) == 0) return;  // answered: dropped
    if (socket_) socket_->SendTo(r->message, r->length, server_);
    give_up = r->resends >= quorv::kPubSubRetransmitLimit;
    ++r->resends;
    if (!give_up) {
      PostDelayed(quorv::kPubSubRetransmitMs, this, kMsgRetransmit, std::move(r));
      return;
    }
  }
  reconnect();
}

void VelkMessageClient::OnKeepAliveTimer() {
  {
    CritScope lock(&lock_);
    if (now_seconds() - last_receive_s_ >= quorv::kPubSubKeepAliveIdleS)
      internal_send(true, quorv::kPubSubKeepAlive, 0, next_sequence_++, std::string());
  }
  PostDelayed(quorv::kPubSubKeepAliveMs, this, kMsgKeepAlive);
}

void VelkMessageClient::OnMsgRequest(velkmsg_request* req) {
  const _VELKMSG_HEAD& head = req->head;
  int32_t acked = 0;
  bool replay = false;
  bool session_lost = false;
  {
    CritScope lock(&lock_);
    // The answer to an outstanding hello brings the session id; any other
    // datagram of another session means the server lost ours.
    const bool hello_answer = head.type == quorv::kPubSubHello && state_ == 1;
    session_lost = session_id_ != 0 && head.session != session_id_ && !hello_answer;
    if (session_lost) session_id_ = 0;
  }
  if (session_lost) {
    reconnect();
    return;
  }
  {
    CritScope lock(&lock_);
    last_receive_s_ = now_seconds();
    if (head.type != quorv::kPubSubData) {
      acked_sequence_ = head.sequence;
      unanswered_.erase(head.sequence);
    }
    acked = acked_sequence_;
    if (head.type == quorv::kPubSubHello) {
      state_ = 2;
      Clear(this, kMsgKeepAlive);  // one keep-alive timer, even after a repeated answer
      PostDelayed(quorv::kPubSubKeepAliveMs, this, kMsgKeepAlive);
      // Stored before any subscription is replayed, so that it carries the new id.
      session_id_ = head.session;
      replay = resubscribe_;
    } else if (head.type == quorv::kPubSubSubscribe) {
      replay = resubscribe_;
    }
  }

  std::string next_channel;
  bool have_next = false;
  if (replay) {
    CritScope lock(&subscribed_channels.lock);
    auto& sc = subscribed_channels;
    if (head.type == quorv::kPubSubHello) sc.replay.assign(sc.list.begin(), sc.list.end());
    if (!sc.replay.empty()) {
      next_channel = sc.replay.front();
      sc.replay.pop_front();
      have_next = true;
    }
  }

  switch (head.type) {
    case quorv::kPubSubHello:
      if (listener_) listener_->on_connect(0);
      if (have_next) subscribe(next_channel);
      break;
    case quorv::kPubSubSubscribe:
      if (listener_) listener_->on_subscribe(0, {});
      if (have_next) subscribe(next_channel);
      break;
    case quorv::kPubSubUnsubscribe:
      if (listener_) listener_->on_unsubscribe(0, {});
      break;
    case quorv::kPubSubPublish:
      if (listener_) listener_->on_publish(0, acked, std::string(), std::string());
      break;
    case quorv::kPubSubData: {
      std::string channel;
      const uint8_t* data = nullptr;
      size_t length = 0;
      if (decode_channel_data(req->body, head.body_length, &channel, &data, &length) && listener_)
        listener_->on_listen(channel, const_cast<uint8_t*>(data), static_cast<int>(length));
      internal_send(false, quorv::kPubSubData, 0, head.sequence, std::string());
      break;
    }
    case quorv::kPubSubKeepAlive:
      if (listener_) listener_->on_keepalive(0);
      break;
    default:
      break;
  }
}
