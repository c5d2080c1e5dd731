#include "protocol/pubsub/subscriber.h"

CSubscriber::CSubscriber() : client_(true) {}

CSubscriber::~CSubscriber() { Stop(); }

bool CSubscriber::Start(const std::string& host, int port) {
  if (running_.load()) return false;
  client_.set_listener(this);
  if (!client_.connect(host, static_cast<unsigned short>(port))) return false;
  running_.store(true);  // before the worker looks at it
  if (!Thread::Start()) running_.store(false);
  return running_.load();
}

void CSubscriber::Stop() {
  running_.store(false);
  Thread::Stop();
}

void CSubscriber::Run() {
  while (running_.load()) client_.step(1);
}
