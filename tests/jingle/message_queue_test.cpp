// Message queue driven on the test thread: order of due messages, Clear, and
// delayed messages on the test clock.
#include "jingle/message_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jingle/thread.h"
#include "support/fake_clock.h"

namespace {

using talk_base::Message;
using talk_base::MessageData;
using talk_base::MessageList;
using talk_base::Thread;
using talk_base::TypedMessageData;

// Records "name:id" for every message it handles.
class Recorder : public talk_base::MessageHandler {
 public:
  // The log is held by raw pointer, so the vector must outlive the recorder; every test uses the
  // fixture's log_, which does.
  Recorder(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
  // Two recorders share one log, so the order of "name:id" entries shows the queue's order across
  // handlers.
  void OnMessage(Message* msg) override { log_->push_back(name_ + ":" + std::to_string(msg->message_id)); }

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

// Counts its destructions, to see that queued data is freed exactly once.
struct CountedData : MessageData {
  explicit CountedData(int* deaths) : deaths(deaths) {}
  // The count rises each time the queue destroys a message's data, whether the message is
  // dispatched or cleared.
  ~CountedData() override { ++*deaths; }
  int* deaths;
};

// Members are constructed in declaration order, so clock_ exists before queue_ and is destroyed
// after it.
class MessageQueueTest : public ::testing::Test {
 protected:
  // Dispatches every message that is due now, however slow the machine.
  void RunDue() {
    // Get with a zero wait returns false when nothing is due, which ends the loop without
    // blocking.
    Message msg;
    while (queue_.Get(&msg, 0)) queue_.Dispatch(&msg);
  }

  quorv::test::FakeClock clock_;
  std::vector<std::string> log_;
  Thread queue_;  // driven on the test thread, never started
};

TEST_F(MessageQueueTest, DueMessagesComeOutInPostingOrderWithEqualDueTimesFifo) {
  Recorder a("a", &log_), b("b", &log_);
  queue_.PostDelayed(500, &a, 1);
  queue_.PostDelayed(100, &b, 2);
  queue_.PostDelayed(100, &a, 3);
  queue_.PostDelayed(100, &b, 4);
  queue_.Post(&a, 5);
  // At time 0 only the plain Post (a:5) is due; the delayed messages wait at 100 and 500.
  RunDue();
  EXPECT_EQ(log_, (std::vector<std::string>{"a:5"}));

  // At 100 the three messages posted with delay 100 come out in posting order (b:2, a:3, b:4),
  // while a:1 is still 400 away.
  clock_.Advance(100);
  RunDue();
  EXPECT_EQ(log_, (std::vector<std::string>{"a:5", "b:2", "a:3", "b:4"}));

  // The clock stands at 499 here, one short of a:1's due time of 500.
  clock_.Advance(399);
  RunDue();
  EXPECT_EQ(log_.size(), 4u) << "a message came out 1 ms early";
  clock_.Advance(1);
  RunDue();
  EXPECT_EQ(log_.back(), "a:1");
  EXPECT_TRUE(queue_.empty());
}

TEST_F(MessageQueueTest, LongTimersRunOnTheTestClock) {
  Recorder a("a", &log_);
  queue_.PostDelayed(60000, &a, 7);
  clock_.Advance(59999);
  RunDue();
  EXPECT_TRUE(log_.empty());
  clock_.Advance(1);
  RunDue();
  EXPECT_EQ(log_, (std::vector<std::string>{"a:7"}));
}

TEST_F(MessageQueueTest, ClearWhileDueRemovesOnlyTheMatchingHandlerAndId) {
  Recorder a("a", &log_), b("b", &log_);
  int deaths = 0;
  // Both a:1 messages carry CountedData, so clearing (a, 1) should raise deaths to 2 and leave a:2
  // and b:1 for dispatch.
  queue_.PostDelayed(1000, &a, 1, std::make_unique<CountedData>(&deaths));
  queue_.PostDelayed(1000, &a, 2);
  queue_.PostDelayed(1000, &b, 1);
  queue_.Post(&a, 1, std::make_unique<CountedData>(&deaths));
  clock_.Advance(5000);  // everything is due, nothing dispatched yet

  queue_.Clear(&a, 1);
  EXPECT_EQ(deaths, 2) << "cleared messages must free their data";
  RunDue();
  EXPECT_EQ(log_, (std::vector<std::string>{"a:2", "b:1"}));
}

TEST_F(MessageQueueTest, ClearHandsRemovedMessagesWithTheirData) {
  Recorder a("a", &log_), b("b", &log_);
  queue_.PostDelayed(10, &a, 1, std::make_unique<TypedMessageData<int>>(41));
  queue_.Post(&a, 2, std::make_unique<TypedMessageData<int>>(42));
  queue_.Post(&b, 3);

  MessageList removed;
  // MQID_ANY matches both of a's messages, including the delayed one that is not yet due; their
  // data moves into removed, so 41 + 42 gives 83.
  queue_.Clear(&a, talk_base::MQID_ANY, &removed);
  ASSERT_EQ(removed.size(), 2u);
  int sum = 0;
  for (Message& m : removed) sum += static_cast<TypedMessageData<int>*>(m.pdata.get())->data();
  EXPECT_EQ(sum, 83);
  EXPECT_EQ(queue_.size(), 1u);

  // With a null handler the test expects the remaining b:3 to be cleared as well.
  queue_.Clear(nullptr);
  EXPECT_TRUE(queue_.empty());
}

TEST_F(MessageQueueTest, DestroyedHandlerLeavesNothingBehindInTheQueue) {
  int deaths = 0;
  {
    Recorder gone("gone", &log_);
    queue_.PostDelayed(10, &gone, 1, std::make_unique<CountedData>(&deaths));
    // Only the first message carries data, so the handler's destruction should leave deaths at 1
    // and the queue empty.
    queue_.Post(&gone, 2);
  }
  EXPECT_EQ(deaths, 1);
  EXPECT_TRUE(queue_.empty());
  clock_.Advance(10);
  RunDue();
  EXPECT_TRUE(log_.empty());
}

TEST_F(MessageQueueTest, QuitStopsProcessingUntilRestart) {
  Recorder a("a", &log_);
  queue_.Post(&a, 1);
  queue_.Quit();
  // After Quit, ProcessMessages returns false and leaves a:1 undispatched; Restart makes the next
  // call deliver it.
  EXPECT_FALSE(queue_.ProcessMessages(0));
  EXPECT_TRUE(log_.empty());
  queue_.Restart();
  EXPECT_TRUE(queue_.ProcessMessages(1));
  EXPECT_EQ(log_, (std::vector<std::string>{"a:1"}));
}

}  // namespace
