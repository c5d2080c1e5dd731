/*
 * Tests that StreamDecorator builds an object of type T on an inner stream, passes it any extra
 * constructor arguments, installs it as that stream's handler and ties its life to the stream.
 * Protocol only records the notifications it gets. Wrapper also stands in for the stream: its I/O
 * calls go on to the inner stream, and it passes notifications to its own handler with itself as
 * the stream. Destructors write to a shared event list, so each test can check the order in which
 * stream, wrapper and handlers are destroyed.
 */
#include "core/stream/stream_decorator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/tick.h"
#include "core/stream/stream_interface_proxy.h"
#include "support/scripted_stream.h"

namespace {

using quorv::test::RecordingHandler;
using quorv::test::ScriptedStream;
using NT = IBaseStream::NotifyType;

// Set only between SetUp and TearDown. While it is null, Event drops entries, so destructions
// outside a fixture are not recorded.
std::vector<std::string>* g_events = nullptr;

void Event(const std::string& e) {
  if (g_events) g_events->push_back(e);
}

// Answers the count the object had before the call, taken from Release's return value. For
// example, an object held once goes to 2 on AddRef and Release answers 1.
long CountOf(IReference* r) {
  r->AddRef();
  return r->Release();
}

// A stream that logs its destruction.
class LoggedStream : public ScriptedStream {
 public:
  ~LoggedStream() override { Event("stream"); }
};

// A protocol handler (does not wrap): records what it sees.
class Protocol : public IBaseStream::IBaseHandler {
 public:
  Protocol(IBaseStream& inner, std::string name, int tag) : m_inner(&inner), name(std::move(name)), tag(tag) {}
  ~Protocol() override { Event(name); }
  bool Handle(IBaseStream* stream, NT code, IBuffer*, unsigned long count) override {
    seen.push_back(code);
    from.push_back(stream);
    return true;
  }
  IBaseStream* m_inner;
  std::string name;
  int tag;
  std::vector<NT> seen;
  std::vector<IBaseStream*> from;
};

// A wrapping stream: intercepts the handler and I/O parts, passes reads
// through and reports to its own handler with itself as the stream.
class Wrapper : public CStreamInterfaceProxy, public IBaseStream::IBaseHandler, IBaseStream::IIOOperatorImpl {
 public:
  explicit Wrapper(IBaseStream& inner) : CStreamInterfaceProxy(&inner) {}
  ~Wrapper() override { Event("wrapper"); }
  IBaseStream::IHandlerImpl* HandlerImpl() override { return &m_handler; }
  IBaseStream::IIOOperatorImpl* IOOperatorImpl() override { return this; }
  // Passes on the wrapper's own pointer instead of the inner stream's, which is how Protocol::from
  // records the wrapper. With no handler installed, the notification is dropped but still answered
  // true.
  bool Handle(IBaseStream*, NT code, IBuffer* buffer, unsigned long count) override {
    if (auto* h = m_handler.Handler_impl()) h->Handle(this, code, buffer, count);
    return true;
  }
  int Write_impl(_WRITE_BUF* items, unsigned long count, unsigned long ms) override {
    return m_inner->Write(items, count, ms);
  }
  int Read_impl(IBuffer* buffer, unsigned long size, unsigned long ms) override {
    return m_inner->Read(buffer, size, ms);
  }
  int Peek_impl(IBuffer* buffer, unsigned long size, unsigned long ms) override {
    return m_inner->Peek(buffer, size, ms);
  }
  int Write_impl(IBuffer* buffer, unsigned long size, unsigned long ms) override {
    return m_inner->Write(buffer, size, ms);
  }
  bool Disconnect_impl(int code) override { return m_inner->Disconnect(code); }

 private:
  // Holds the handler installed on the wrapper through HandlerImpl. This is separate from the
  // inner stream's handler slot, which the decorator points at the wrapper itself.
  CHandlerImpl m_handler;
};

class StreamDecoratorTest : public ::testing::Test {
 protected:
  void SetUp() override { g_events = &events; }
  void TearDown() override { g_events = nullptr; }
  std::vector<std::string> events;
};

TEST_F(StreamDecoratorTest, NullInnerBuildsNothing) {
  EXPECT_EQ(nullptr, StreamDecorator<Protocol>(nullptr, std::string("p"), 1));
  EXPECT_TRUE(events.empty());
}

TEST_F(StreamDecoratorTest, HandlerLivesExactlyAsLongAsTheStream) {
  CRefObj<IBaseStream> s(new LoggedStream);
  long before = CountOf(s);
  Protocol* p = StreamDecorator<Protocol>(s.get(), std::string("protocol"), 42);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(42, p->tag) << "extra arguments reach T's constructor";
  EXPECT_EQ(s.get(), p->m_inner);
  EXPECT_EQ(static_cast<IBaseStream::IBaseHandler*>(p), s->Handler());
  EXPECT_EQ(before, CountOf(s)) << "the inner stream's count is unchanged";
  s->Disconnect(0);
  EXPECT_EQ(std::vector<NT>{NT::client_disconnect}, p->seen);
  s = nullptr;
  // The stream's destructor logs before the protocol's, so the decorated handler goes only when
  // its stream is destroyed, not before.
  EXPECT_EQ((std::vector<std::string>{"stream", "protocol"}), events);
}

TEST_F(StreamDecoratorTest, HoldingAWrapperHoldsTheStream) {
  CRefObj<IBaseStream> wrapper;
  {
    CRefObj<IBaseStream> s(new LoggedStream);
    wrapper = StreamDecorator<Wrapper>(s.get());
  }
  EXPECT_TRUE(events.empty()) << "the wrapper's reference keeps the socket stream";
  EXPECT_TRUE(wrapper->IsConnect());
  wrapper = nullptr;
  // The wrapper's own reference kept the LoggedStream alive after `s` left scope. Dropping the
  // wrapper destroys both.
  EXPECT_EQ((std::vector<std::string>{"stream", "wrapper"}), events);
}

TEST_F(StreamDecoratorTest, ChainOfDecoratorsSharesTheInnermostList) {
  auto* raw = new LoggedStream;
  CRefObj<IBaseStream> s(raw);
  Wrapper* w = StreamDecorator<Wrapper>(s.get());
  Protocol* p = StreamDecorator<Protocol>(w, std::string("protocol"), 0);
  EXPECT_EQ(static_cast<IBaseStream::IBaseHandler*>(w), s->Handler());
  EXPECT_EQ(static_cast<IBaseStream::IBaseHandler*>(p), w->Handler());
  EXPECT_EQ(raw->GetUserData(), w->GetUserData());

  // Requests go through the wrapper to the socket; notifications come back
  // to the protocol handler with the wrapper as their stream.
  EXPECT_EQ(2, w->Read(nullptr, 2, kInfiniteMs) + raw->Feed("hi"));
  ASSERT_EQ((std::vector<NT>{NT::read_tranf, NT::read_completed}), p->seen);
  EXPECT_EQ(static_cast<IBaseStream*>(w), p->from[0]);

  s = nullptr;
  // All three go when the last reference to the inner stream is dropped, even though the protocol
  // was decorated onto the wrapper rather than the stream.
  EXPECT_EQ((std::vector<std::string>{"stream", "wrapper", "protocol"}), events);
}

TEST_F(StreamDecoratorTest, SecondDecoratorTakesOverAndBothDieWithTheStream) {
  CRefObj<IBaseStream> s(new LoggedStream);
  Protocol* first = StreamDecorator<Protocol>(s.get(), std::string("first"), 1);
  Protocol* second = StreamDecorator<Protocol>(s.get(), std::string("second"), 2);
  s->Disconnect(0);
  // Decorating the same stream again replaces its handler. The first handler is not destroyed
  // then: its "first" entry appears only when the stream dies.
  EXPECT_TRUE(first->seen.empty()) << "the displaced handler receives nothing more";
  EXPECT_EQ(1u, second->seen.size());
  s = nullptr;
  EXPECT_EQ((std::vector<std::string>{"stream", "first", "second"}), events);
}

}  // namespace
