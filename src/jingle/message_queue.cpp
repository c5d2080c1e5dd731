#include "jingle/message_queue.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <vector>

#include "jingle/physical_socket_server.h"
#include "jingle/time_utils.h"

namespace talk_base {

namespace {

struct QueueRegistry {
  // Guards queues. Recursive: data destroyed by a Clear may destroy a handler,
  // whose destructor clears again.
  std::recursive_mutex mutex;
  std::vector<MessageQueue*> queues;
};

// Never destroyed, so queues that outlive static destruction stay safe.
QueueRegistry& Registry() {
  static QueueRegistry* registry = new QueueRegistry;
  return *registry;
}

int64_t RealMsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

MessageHandler::~MessageHandler() { MessageQueueManager::Clear(this); }

void MessageQueueManager::Add(MessageQueue* queue) {
  std::lock_guard<std::recursive_mutex> lock(Registry().mutex);
  Registry().queues.push_back(queue);
}

void MessageQueueManager::Remove(MessageQueue* queue) {
  std::lock_guard<std::recursive_mutex> lock(Registry().mutex);
  auto& q = Registry().queues;
  q.erase(std::remove(q.begin(), q.end(), queue), q.end());
}

void MessageQueueManager::WakeAll() {
  std::lock_guard<std::recursive_mutex> lock(Registry().mutex);
  for (MessageQueue* q : Registry().queues) q->socketserver()->WakeUp();
}

void MessageQueueManager::Clear(MessageHandler* handler) {
  // Registry lock is held across the queues' own locks: the only order in
  // which the two meet. Removed data is destroyed inside each queue's Clear
  // after that queue's lock is released.
  std::lock_guard<std::recursive_mutex> lock(Registry().mutex);
  auto& q = Registry().queues;
  for (size_t i = 0; i < q.size(); ++i) q[i]->Clear(handler);
}

MessageQueue::MessageQueue(SocketServer* ss) : ss_(ss) {
  if (!ss_) {
    own_ss_ = std::make_unique<PhysicalSocketServer>();
    ss_ = own_ss_.get();
  }
  MessageQueueManager::Add(this);
}

MessageQueue::~MessageQueue() {
  MessageQueueManager::Remove(this);
  Clear(nullptr);
}

void MessageQueue::Quit() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  ss_->WakeUp();
}

bool MessageQueue::IsQuitting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_;
}

void MessageQueue::Restart() {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_ = false;
}

bool MessageQueue::Get(Message* msg, int cms_wait, bool process_io) {
  const auto start = std::chrono::steady_clock::now();
  bool waited = false;
  bool io_checked = false;
  for (;;) {
    int64_t cms_delay_next = kForever;
    bool fell_due = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return false;
      const uint64_t now = Time();
      while (!delayed_.empty() && delayed_.begin()->first.first <= now) {
        msgq_.push_back(std::move(delayed_.begin()->second));
        delayed_.erase(delayed_.begin());
        fell_due = true;
      }
      if (!delayed_.empty()) cms_delay_next = static_cast<int64_t>(delayed_.begin()->first.first - now);
      // A timer that fell due while this thread was busy or off the
      // processor is handed out only after the sockets have been looked at:
      // an answer that arrived in that time comes first. (A resend timer
      // catching up on its schedule would otherwise give a connection up
      // with its acknowledgement unread in the socket.)
      if (!msgq_.empty() && !(fell_due && process_io && !io_checked)) {
        *msg = std::move(msgq_.front());
        msgq_.pop_front();
        return true;
      }
    }
    if (fell_due && process_io && !io_checked) {
      io_checked = waited = true;
      if (!ss_->Wait(0, true)) return false;
      continue;
    }
    int64_t cms_next = cms_delay_next;
    if (cms_wait != kForever) {
      // One wait is always made, so that cms_wait 0 still polls the sockets once.
      int64_t left = cms_wait - RealMsSince(start);
      if (waited && left <= 0) return false;
      left = std::max<int64_t>(left, 0);
      cms_next = (cms_next == kForever) ? left : std::min(cms_next, left);
    }
    if (!ss_->Wait(static_cast<int>(std::min<int64_t>(cms_next, INT_MAX)), process_io)) return false;
    waited = true;
  }
}

void MessageQueue::Dispatch(Message* msg) {
  if (msg->phandler) msg->phandler->OnMessage(msg);
}

void MessageQueue::Post(MessageHandler* handler, uint32_t id, std::unique_ptr<MessageData> data) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    msgq_.push_back(Message{handler, id, std::move(data)});
  }
  ss_->WakeUp();
}

void MessageQueue::PostDelayed(int cms_delay, MessageHandler* handler, uint32_t id, std::unique_ptr<MessageData> data) {
  const uint64_t due = Time() + static_cast<uint64_t>(std::max(cms_delay, 0));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    delayed_.emplace(std::make_pair(due, next_number_++), Message{handler, id, std::move(data)});
  }
  ss_->WakeUp();
}

void MessageQueue::Clear(MessageHandler* handler, uint32_t id, MessageList* removed) {
  auto matches = [&](const Message& m) {
    return (handler == nullptr || m.phandler == handler) && (id == MQID_ANY || m.message_id == id);
  };
  MessageList taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = msgq_.begin(); it != msgq_.end();) {
      auto next = std::next(it);
      if (matches(*it)) taken.splice(taken.end(), msgq_, it);
      it = next;
    }
    for (auto it = delayed_.begin(); it != delayed_.end();) {
      if (matches(it->second)) {
        taken.push_back(std::move(it->second));
        it = delayed_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Data is destroyed (or handed out) outside the lock: its destructor may post.
  if (removed) removed->splice(removed->end(), taken);
}

size_t MessageQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return msgq_.size() + delayed_.size();
}

}  // namespace talk_base
