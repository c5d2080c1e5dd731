// What a JSON RPC client saw on its event channel, for the client tests: the
// "seq" parameter of every event a listener received, in order, and every text
// of the status callback. Both arrive on the queue client's reactor thread;
// tests wait on the journal from theirs.
#pragma once

#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/reference.h"
#include "protocol/rpc/rpc_client.h"

namespace quorv::test {

struct EventJournal {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> seqs;  // "parameters"."seq" of every event, in order
  std::vector<std::string> statuses;

  // Waits until `pred` holds (checked under the lock); false after 20 s.
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return pred(); });
  }

  // The queue client's status callback; the user data is the journal.
  static void on_status(const char* status, void* user_data) {
    EventJournal* journal = static_cast<EventJournal*>(user_data);
    std::lock_guard<std::mutex> lock(journal->mutex);
    journal->statuses.push_back(status);
    journal->changed.notify_all();
  }
};

// A listener that writes the events it is told of into a journal.
class JournalSink : public rpc::client::ievent, public CReference {
 public:
  explicit JournalSink(EventJournal& journal) : m_journal(journal) {}
  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }
  int notify(int event_id, const Json::Value& parameters) override {
    std::lock_guard<std::mutex> lock(m_journal.mutex);
    m_journal.seqs.push_back(parameters["seq"].asInt());
    m_journal.changed.notify_all();
    return 0;
  }

 private:
  EventJournal& m_journal;  // outlives the sink's subscription
};

}  // namespace quorv::test
