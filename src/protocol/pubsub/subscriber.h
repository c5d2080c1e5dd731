// A pub/sub subscriber: a client that waits for its hello to be answered,
// driven by a worker thread of its own, which sleeps in the client's socket
// wait until a datagram arrives or the client's next timer falls due.
// Subclasses override the listener operations they need; here each does
// nothing.
// Threading: Start and Stop from the owner's thread; the listener operations
// run on the worker; subscribe, unsubscribe, publish and disconnect from any
// thread.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "jingle/thread.h"
#include "protocol/pubsub/velk_message_client.h"

class CSubscriber : public velk_message_event_listener, public talk_base::Thread {
 public:
  CSubscriber();
  // Stops the worker. A subclass whose listener operations touch its own
  // members calls Stop in its destructor too.
  ~CSubscriber() override;

  // False when already running, when the client cannot connect, or when the
  // worker cannot start.
  bool Start(const std::string& host, int port);
  void Stop() override;

  bool subscribe(const std::string& channel) { return client_.subscribe(channel); }
  bool unsubscribe(const std::string& channel) { return client_.unsubscribe(channel); }
  bool publish(const std::string& channel, const std::string& data, int* sequence) {
    return client_.publish(channel, data, sequence);
  }
  bool disconnect() { return client_.disconnect(); }

  void on_connect(int) override {}
  void on_publish(int, int, const std::string&, const std::string&) override {}
  void on_subscribe(int, std::vector<std::string>) override {}
  void on_unsubscribe(int, std::vector<std::string>) override {}
  void on_listen(const std::string&, void*, int) override {}

 protected:
  void Run() override;

  VelkMessageClient client_;
  std::atomic<bool> running_{false};
};
