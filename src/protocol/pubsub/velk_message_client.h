// Client of the pub/sub message servers over UDP: hello and session,
// subscribe, unsubscribe, publish, acknowledgement of deliveries,
// retransmission, keep-alive, and reconnection with the channels subscribed
// again.
// Threading: everything the client does on its own (socket reads, received
// datagrams, retransmission checks, the keep-alive timer) runs on the thread
// that calls step(), with the listener called there and never under a lock.
// subscribe, unsubscribe, publish, connect and disconnect may be called from
// any thread; they send on the calling thread. The sequence counter, the
// session id, the socket and the other protocol fields share one lock; the
// subscribed channels have their own (never held together with it).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "jingle/critical_section.h"
#include "jingle/scoped_refptr.h"
#include "jingle/socket_address.h"
#include "jingle/thread.h"
#include "protocol/pubsub/pubsub_message.h"

class MsgClientUdpSocket;

// Receives what the client learns; called on the client's step() thread.
class velk_message_event_listener {
 public:
  virtual ~velk_message_event_listener() = default;
  virtual void on_connect(int code) = 0;
  virtual void on_publish(int code, int sequence, const std::string& channel, const std::string& data) = 0;
  virtual void on_subscribe(int code, std::vector<std::string> channels) = 0;
  virtual void on_unsubscribe(int code, std::vector<std::string> channels) = 0;
  // `channel` is the counted channel text as received, its NUL included as
  // the last character: compare it with a topic through channel.c_str().
  // `data` is valid only during the call.
  virtual void on_listen(const std::string& channel, void* data, int length) = 0;
  virtual void on_keepalive(int code) {}
};

// One received datagram, queued to the client's thread.
struct velkmsg_request : talk_base::MessageData {
  _VELKMSG_HEAD head;  // host order
  uint8_t body[512];
  talk_base::SocketAddress from;
};

class VelkMessageClient : public talk_base::Thread, public talk_base::MessageHandler {
 public:
  // Ids of the client's own messages on its queue.
  enum : uint32_t {
    kMsgRequest = 0x1110,     // a received datagram
    kMsgRetransmit = 0x1111,  // retransmission check of one sent request
    kMsgKeepAlive = 0x1112,   // keep-alive timer
    kMsgReconnect = 0x1113,   // another try after a reconnection that failed
  };

  // `wait_for_connection`: refuse requests until the hello is answered.
  // `ss`: the socket server to make sockets on and wait on (borrowed,
  // outlives the client); null gives the client one of its own.
  // The client is wrapped onto the constructing thread (Thread::Current());
  // its destructor unwraps it when run there.
  explicit VelkMessageClient(bool wait_for_connection, talk_base::SocketServer* ss = nullptr);
  ~VelkMessageClient() override;

  // Not owned; set before connect.
  void set_listener(velk_message_event_listener* listener);

  // Opens a new socket, looks the host up and says hello. False when the
  // socket cannot be bound or the host not resolved.
  bool connect(std::string host, unsigned short port);

  // False when refused (hello unanswered while waiting for connection, no
  // connection, or an encoded body above 487 bytes); then nothing is sent.
  // True once the request is on its way; a send the system refuses is
  // treated as a lost datagram and retransmitted.
  bool subscribe(const std::string& channel);
  bool unsubscribe(const std::string& channel);
  bool publish(const std::string& channel, const std::string& data, int* sequence);

  // Drops every pending internal message and sets the state to 0; the
  // socket stays open and nothing is sent. Always true.
  bool disconnect();

  // Runs the client's queue for up to `ms` milliseconds on the calling thread.
  void step(int ms);

  // 0 not connected, 1 hello sent, 2 connected.
  int state() const;

  void OnMessage(talk_base::Message* msg) override;

 private:
  friend class MsgClientUdpSocket;
  struct Retransmit;

  // A datagram read by the socket: checked and queued as kMsgRequest.
  void OnDatagram(const uint8_t* data, size_t size, const talk_base::SocketAddress& from);

  bool resolve_connect();
  bool send_request(uint16_t type, const std::string& body, int* sequence);
  // Sends one message; with `retransmit` also queues its retransmission check.
  bool internal_send(bool retransmit, uint16_t type, uint16_t argument, int32_t sequence, const std::string& body);
  void drop_timers();
  // Drops the timers, says hello again on a new socket, replays afterwards.
  void reconnect();

  void OnMsgRequest(velkmsg_request* req);
  void OnRetransmit(std::unique_ptr<Retransmit> r);
  void OnKeepAliveTimer();

  const bool wait_for_connection_;
  velk_message_event_listener* listener_ = nullptr;  // not owned; outlives the client

  mutable talk_base::CriticalSection lock_;  // guards every field below up to the channel lock
  talk_base::scoped_refptr<MsgClientUdpSocket> socket_;
  std::string host_;
  unsigned short port_ = 0;
  talk_base::SocketAddress server_;
  int state_ = 0;
  uint64_t last_receive_s_ = 0;
  int32_t next_sequence_ = 0;
  int32_t acked_sequence_ = -1;
  // Sequence numbers of the requests sent with retransmission and not yet
  // answered in this connection. Each request waits for its own answer: a
  // later request answered first must not end the retransmission of an
  // earlier one.
  std::set<int32_t> unanswered_;
  uint32_t session_id_ = 0;
  bool resubscribe_ = false;

  struct SubscribedChannels {
    talk_base::CriticalSection lock;  // guards list and replay; never held with lock_
    std::vector<std::string> list;    // in the order first subscribed, no duplicates
    std::deque<std::string> replay;   // still to subscribe again after a reconnection
  } subscribed_channels;
};
