// A named thread that runs a message queue. Run (by default: process messages
// until Quit) executes on the started thread; ProcessMessages may also be
// called by any one thread to drive the queue for a while, as the pub/sub
// client's worker does. A thread can be started again after Stop.
// Threading: Start, Stop and Post-family calls are thread-safe. A subclass
// that overrides Run must call Stop in its own destructor, before its members
// go away.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "jingle/message_queue.h"

namespace talk_base {

class Thread : public MessageQueue {
 public:
  // `ss` as for MessageQueue: null gives the thread its own socket server.
  explicit Thread(SocketServer* ss = nullptr);
  ~Thread() override;

  // The Thread started on, or wrapped onto, the calling thread; null if none.
  static Thread* Current();
  bool IsCurrent() const { return Current() == this; }

  // Name of the system thread (its first 15 characters); set before Start.
  bool SetName(const std::string& name);
  const std::string& name() const { return name_; }

  // False when already started and not yet stopped, or when no thread can be made.
  bool Start();
  // Quit, then wait for the thread to end. On the thread itself it only quits.
  virtual void Stop();
  virtual void Run();
  bool IsRunning() const { return running_.load(); }

  // Dispatches due messages and socket events for up to `cms` milliseconds
  // (kForever: until Quit). False when the queue was told to quit.
  bool ProcessMessages(int cms);

  // Makes this the Current() of the calling thread when it has none.
  bool WrapCurrent();
  void UnwrapCurrent();

  static void SleepMs(int ms);

 private:
  void Join();

  std::string name_;
  std::mutex thread_mutex_;  // guards thread_ across Start, Stop and Join
  std::thread thread_;
  std::atomic<bool> running_{false};
};

}  // namespace talk_base
