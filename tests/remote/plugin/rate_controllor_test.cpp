// The send throttle on its own, with a small window: when a writer may go on,
// when it waits and what ends a wait.
#include "remote/plugin/rate_controllor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using quorv::kRateGoOn;
using quorv::kRateStillOver;
using quorv::kRateStop;

constexpr uint64_t kWindow = 100;

CRefObj<RateControllor> Throttle(unsigned long wait_ms) { return new RateControllor(kWindow, wait_ms); }

TEST(RateControllor, NothingIsHeldBackBeforeThePeersFirstReport) {
  CRefObj<RateControllor> t = Throttle(10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(kRateGoOn, t->WaitForSend(1000));
  EXPECT_EQ(10000u, t->Sent());
  EXPECT_FALSE(t->Reported());
}

TEST(RateControllor, AfterAReportAWriteGoesOnWhileLessThanAWindowIsUnreported) {
  CRefObj<RateControllor> t = Throttle(20);
  t->IncreaseSentSize(0);
  t->UpdateTransferedSize(0);
  EXPECT_EQ(kRateGoOn, t->WaitForSend(60));      // 0 unreported before it
  EXPECT_EQ(kRateGoOn, t->WaitForSend(39));      // 60
  EXPECT_EQ(kRateGoOn, t->WaitForSend(50));      // 99: one byte less than the window
  EXPECT_EQ(kRateStillOver, t->WaitForSend(1));  // 149
  EXPECT_EQ(149u, t->Sent());                    // a refused wait counts nothing
  t->UpdateTransferedSize(49);
  EXPECT_EQ(kRateStillOver, t->WaitForSend(1));  // 100: the window, full
  t->UpdateTransferedSize(50);
  EXPECT_EQ(kRateGoOn, t->WaitForSend(500));  // 99; a write of any size
  EXPECT_EQ(kRateStillOver, t->WaitForSend(1));
  // Bytes sent without waiting count too.
  t->UpdateTransferedSize(649);
  EXPECT_EQ(kRateGoOn, t->WaitForSend(1));
  t->IncreaseSentSize(100);
  EXPECT_EQ(kRateStillOver, t->WaitForSend(1));
}

TEST(RateControllor, AReportAboveWhatWasSentCountsAsEverythingSent) {
  // A peer may report bytes of a write not yet counted; unclamped, sent minus
  // reported would wrap and no write would ever go on again.
  CRefObj<RateControllor> t = Throttle(20);
  t->IncreaseSentSize(10);
  t->UpdateTransferedSize(1000);
  EXPECT_EQ(10u, t->Acknowledged());
  EXPECT_EQ(kRateGoOn, t->WaitForSend(90));
  EXPECT_EQ(kRateGoOn, t->WaitForSend(11));      // 90 unreported
  EXPECT_EQ(kRateStillOver, t->WaitForSend(1));  // 101
}

TEST(RateControllor, AWaitEndsWithAReportOrAReset) {
  CRefObj<RateControllor> t = Throttle(60000);
  t->UpdateTransferedSize(0);
  ASSERT_EQ(kRateGoOn, t->WaitForSend(100));

  auto report = std::async(std::launch::async, [&] { return t->WaitForSend(10); });
  EXPECT_EQ(std::future_status::timeout, report.wait_for(100ms));
  t->UpdateTransferedSize(0);  // a report that opens nothing
  EXPECT_EQ(std::future_status::timeout, report.wait_for(100ms));
  t->UpdateTransferedSize(1);
  ASSERT_EQ(std::future_status::ready, report.wait_for(10s));
  EXPECT_EQ(kRateGoOn, report.get());

  // The stream ended: the writer stops waiting and counts nothing.
  auto reset = std::async(std::launch::async, [&] { return t->WaitForSend(500); });
  EXPECT_EQ(std::future_status::timeout, reset.wait_for(100ms));
  t->Reset();
  ASSERT_EQ(std::future_status::ready, reset.wait_for(10s));
  EXPECT_EQ(kRateStop, reset.get());
  EXPECT_EQ(0u, t->Sent());
  // After a reset nothing is held back until the next report.
  EXPECT_EQ(kRateGoOn, t->WaitForSend(1000));
}

TEST(RateControllor, TheNoneThrottleLetsEverythingThrough) {
  CRefObj<NoneRateControllor> t = new NoneRateControllor();
  t->UpdateTransferedSize(0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(kRateGoOn, t->WaitForSend(uint64_t{1} << 40));
}

}  // namespace
