// Message queue: messages posted for now or for a delay, handed one at a time
// to their handler's OnMessage by the thread that processes the queue.
// Threading: Post, PostDelayed, Clear, Quit and size are thread-safe and wake
// the processing thread. Get and Dispatch run on one thread at a time. Clear
// does not wait for a message already handed out; a handler destroyed on
// another thread than the processing one must make sure it is not being
// dispatched (its destructor clears what is still queued for it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "jingle/socket_server.h"

namespace talk_base {

constexpr int kForever = -1;
constexpr uint32_t MQID_ANY = 0xFFFFFFFFu;

// Payload of a message; the message owns it and deletes it after dispatch.
class MessageData {
 public:
  virtual ~MessageData() = default;
};

template <class T>
class TypedMessageData : public MessageData {
 public:
  explicit TypedMessageData(T data) : data_(std::move(data)) {}
  T& data() { return data_; }

 private:
  T data_;
};

class MessageHandler;

struct Message {
  MessageHandler* phandler = nullptr;
  uint32_t message_id = 0;
  std::unique_ptr<MessageData> pdata;
};

using MessageList = std::list<Message>;

class MessageHandler {
 public:
  MessageHandler() = default;
  MessageHandler(const MessageHandler&) = delete;
  MessageHandler& operator=(const MessageHandler&) = delete;
  // Clears every message still queued for this handler in any queue.
  virtual ~MessageHandler();

  virtual void OnMessage(Message* msg) = 0;
};

class MessageQueue {
 public:
  // Waits on `ss` (borrowed, outlives the queue); null makes a
  // PhysicalSocketServer owned by the queue.
  explicit MessageQueue(SocketServer* ss = nullptr);
  virtual ~MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  SocketServer* socketserver() { return ss_; }

  // Makes Get answer false from now on (queued messages stay) until Restart.
  virtual void Quit();
  bool IsQuitting() const;
  void Restart();

  // Next message that is due, waiting up to `cms_wait` real milliseconds
  // (kForever: no limit) and processing socket events meanwhile when
  // `process_io`. Due times are read from Time(), so an installed test clock
  // decides when delayed messages are due; the wait itself is real time.
  // Messages due at the same moment come out in the order they were posted.
  // When `process_io`, delayed messages that have just fallen due come out
  // only after the sockets have been polled once without waiting.
  bool Get(Message* msg, int cms_wait = kForever, bool process_io = true);
  void Dispatch(Message* msg);

  void Post(MessageHandler* handler, uint32_t id = 0, std::unique_ptr<MessageData> data = nullptr);
  void PostDelayed(int cms_delay, MessageHandler* handler, uint32_t id = 0,
                   std::unique_ptr<MessageData> data = nullptr);

  // Removes the queued messages of `handler` (null: of every handler) with
  // `id` (MQID_ANY: any id). They go to `removed` when given, else they are
  // destroyed with their data.
  void Clear(MessageHandler* handler, uint32_t id = MQID_ANY, MessageList* removed = nullptr);

  // Messages queued, due or not.
  size_t size() const;
  bool empty() const { return size() == 0; }

 private:
  std::unique_ptr<SocketServer> own_ss_;
  SocketServer* ss_;

  mutable std::mutex mutex_;  // guards stop_, msgq_, delayed_ and next_number_
  bool stop_ = false;
  MessageList msgq_;  // due now, in order
  // Keyed by (due time, posting number): the number keeps equal due times FIFO.
  std::map<std::pair<uint64_t, uint64_t>, Message> delayed_;
  uint64_t next_number_ = 0;
};

// The set of live queues, so that a clock change or a dying handler reaches
// them all. Thread-safe.
class MessageQueueManager {
 public:
  static void WakeAll();
  static void Clear(MessageHandler* handler);

 private:
  friend class MessageQueue;
  static void Add(MessageQueue* queue);
  static void Remove(MessageQueue* queue);
};

}  // namespace talk_base
