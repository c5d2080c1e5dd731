#include "protocol/pubsub/subscriber.h"

CSubscriber::CSubscriber() : client_(true) {}

CSubscriber::~CSubscriber() { Stop(); }

bool CSubscriber::Start(const std::string& host, int port) {
  if (running_.load()) return false;
  client_.set_listener(this);
  if (!client_.connect(host, static_cast<unsigned short>(port))) return false;
  client_.Restart();     // a Stop before told the client's queue to quit
  running_.store(true);  // before the worker looks at it
  if (!Thread::Start()) running_.store(false);
  return running_.load();
}

void CSubscriber::Stop() {
  running_.store(false);
  // The worker sleeps in the client's socket wait with no time-out; quitting
  // the client's queue wakes it there.
  client_.Quit();
  Thread::Stop();
}

void CSubscriber::Run() {
  // Blocks until a datagram arrives, a timer of the client falls due, work is
  // posted to the client or Stop quits it: an idle client costs nothing.
  while (running_.load()) client_.step(talk_base::kForever);
}
