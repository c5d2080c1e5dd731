// The shared card's receiver list: order of offering, the first taker, add and
// delete, and closing on Stop. No card is needed: frames are handed to
// OnNewFrame as the reader would.
#include "vpn/card/global_eth_driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/buffer/mem_alloctor.h"

namespace {

// A receiver that records what it was offered and takes unicast frames to
// the MACs it claims.
class FakeReceiver : public CGlobalEthDriver::IReceiver, public CReference {
 public:
  FakeReceiver(std::string name, std::vector<std::string>* log, std::vector<unsigned char> claims = {})
      : m_name(std::move(name)), m_log(log), m_claims(std::move(claims)) {}
  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }
  bool Render(IBuffer* frame) override {
    m_log->push_back(m_name);
    unsigned char last = static_cast<unsigned char>(frame->GetPointer()[5]);
    if (frame->GetPointer()[0] & 1) return false;  // a group queues broadcasts without taking them
    for (unsigned char c : m_claims) {
      if (c == last) return true;
    }
    return false;
  }
  void Close() override { m_log->push_back("close " + m_name); }

 private:
  std::string m_name;
  std::vector<std::string>* m_log;
  std::vector<unsigned char> m_claims;
};

CRefObj<IBuffer> frame_to(unsigned char first, unsigned char last) {
  std::string f(60, '\0');
  f[0] = static_cast<char>(first);
  f[5] = static_cast<char>(last);
  return cpy2buf(f.data(), f.size());
}

TEST(GlobalEthDriver, OffersFramesInOrderUntilOneIsTaken) {
  std::vector<std::string> log;
  CRefObj<CGlobalEthDriver> card(new CGlobalEthDriver);
  CRefObj<FakeReceiver> a(new FakeReceiver("a", &log, {1}));
  CRefObj<FakeReceiver> b(new FakeReceiver("b", &log, {2, 1}));
  CRefObj<FakeReceiver> c(new FakeReceiver("c", &log, {3}));
  ASSERT_TRUE(card->AddReceiver(a));
  ASSERT_TRUE(card->AddReceiver(b));
  ASSERT_TRUE(card->AddReceiver(c));
  EXPECT_FALSE(card->AddReceiver(b)) << "a receiver is listed once";

  struct {
    unsigned char first, last;
    std::vector<std::string> offered;
  } cases[] = {
      {0xff, 0xff, {"a", "b", "c"}},  // broadcast: every group
      {0x01, 0x00, {"a", "b", "c"}},  // multicast
      {0x02, 1, {"a"}},               // a takes it; b (which claims it too) never sees it
      {0x02, 2, {"a", "b"}},
      {0x02, 3, {"a", "b", "c"}},
      {0x02, 9, {"a", "b", "c"}},  // nobody's: dropped after the last
  };
  for (const auto& k : cases) {
    log.clear();
    EXPECT_TRUE(card->OnNewFrame(frame_to(k.first, k.last)));
    EXPECT_EQ(log, k.offered) << int(k.first) << "/" << int(k.last);
  }

  EXPECT_TRUE(card->DelReceiver(a));
  EXPECT_TRUE(card->DelReceiver(a)) << "deleting an absent receiver still answers true";
  log.clear();
  card->OnNewFrame(frame_to(0x02, 1));
  EXPECT_EQ(log, (std::vector<std::string>{"b"}));
  EXPECT_TRUE(card->AddReceiver(a)) << "a deleted receiver can come back, at the end";
  log.clear();
  card->OnNewFrame(frame_to(0xff, 0xff));
  EXPECT_EQ(log, (std::vector<std::string>{"b", "c", "a"}));

  log.clear();
  EXPECT_TRUE(card->Stop());
  EXPECT_EQ(log, (std::vector<std::string>{"close b", "close c", "close a"}));
  EXPECT_FALSE(card->RenderFrame(frame_to(0x02, 1))) << "no card";
}

// A receiver that removes itself from the list while it is offered a frame,
// as a group tearing down on another thread may: the offer goes on safely.
class SelfRemovingReceiver : public CGlobalEthDriver::IReceiver, public CReference {
 public:
  explicit SelfRemovingReceiver(CGlobalEthDriver* card) : m_card(card) {}
  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }
  bool Render(IBuffer*) override {
    ++renders;
    m_card->DelReceiver(this);
    return false;
  }
  void Close() override {}
  int renders = 0;

 private:
  CGlobalEthDriver* m_card;
};

TEST(GlobalEthDriver, ReceiverMayLeaveWhileOffered) {
  std::vector<std::string> log;
  CRefObj<CGlobalEthDriver> card(new CGlobalEthDriver);
  SelfRemovingReceiver* leaving = new SelfRemovingReceiver(card);
  leaving->AddRef();
  CRefObj<FakeReceiver> after(new FakeReceiver("after", &log));
  card->AddReceiver(leaving);
  card->AddReceiver(after);
  card->OnNewFrame(frame_to(0xff, 0xff));
  card->OnNewFrame(frame_to(0xff, 0xff));
  EXPECT_EQ(leaving->renders, 1);
  EXPECT_EQ(log, (std::vector<std::string>{"after", "after"}));
  leaving->Release();
}

}  // namespace
