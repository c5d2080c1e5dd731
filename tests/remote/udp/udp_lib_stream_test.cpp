// The reliable-UDP stream on its own, over a recording send wrapper that
// answers as the engine does (an unacknowledged message is reported done
// inside the send call, an acknowledged one when the test says so): reads
// across message boundaries, peeks within the first message, one write in
// flight, completion without re-entering the pump, refused sends, the
// disconnect that reaches the engine only for a connection that was up,
// and the unread-input cap.
#include "remote/udp/udp_lib_stream.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

using quorv::test::LogCapture;

// Answers like the engine and records every call.
class RecordingSendWrapper : public IUDPLibSendWrapper {
 public:
  struct Send {
    const void* buf;
    unsigned len;
    bool reliable;
    std::string bytes;
  };

  bool refuse = false;
  std::vector<Send> sends;
  int disconnects = 0;
  int depth = 0;      // nesting of send calls
  int max_depth = 0;  // a completion that re-entered the pump would nest them

  bool UDPLibSendNoAck(CRefObj<CUDPLibStream> stream, const void* buf, unsigned len) override {
    return Record(stream, buf, len, false);
  }
  bool UDPLibSend(CRefObj<CUDPLibStream> stream, const void* buf, unsigned len) override {
    return Record(stream, buf, len, true);
  }
  void UDPLibDisconnect(CRefObj<CUDPLibStream>) override { ++disconnects; }
  bool LastRecvState(CRefObj<CUDPLibStream>, unsigned long&, unsigned long&) override { return false; }
  bool GetTotalTraffic(CRefObj<CUDPLibStream>, unsigned long long& r, unsigned long long& s) override {
    r = 7;
    s = 9;
    return true;
  }

 private:
  bool Record(CRefObj<CUDPLibStream>& stream, const void* buf, unsigned len, bool reliable) {
    if (refuse) return false;
    max_depth = std::max(max_depth, ++depth);
    stream->AddRefSendBuf();
    sends.push_back({buf, len, reliable, std::string(static_cast<const char*>(buf), len)});
    // Below one datagram an unreliable message is done at once, as the
    // engine reports it: inside this call, on this thread.
    if (!reliable && len < 1359) {
      stream->ReleaseSendBuf(buf);
      stream->PopData(buf);
    }
    --depth;
    return true;
  }
};

// Records notifications with the bytes they carry.
class Recorder : public IBaseStream::IBaseHandler {
 public:
  struct Event {
    IBaseStream::NotifyType code;
    std::string bytes;
    unsigned long count;
  };
  using IBaseStream::IBaseHandler::Handle;
  bool Handle(IBaseStream*, IBaseStream::NotifyType code, IBuffer* buffer, unsigned long count) override {
    std::string bytes;
    if (buffer && (code == IBaseStream::read_completed || code == IBaseStream::peek_tranf)) {
      bytes.assign(buffer->GetPointer(), buffer->GetSize());
    }
    events.push_back({code, bytes, count});
    return true;
  }
  int Count(IBaseStream::NotifyType code) const {
    int n = 0;
    for (const Event& e : events) n += e.code == code;
    return n;
  }
  const Event* Last(IBaseStream::NotifyType code) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->code == code) return &*it;
    }
    return nullptr;
  }
  std::vector<Event> events;
};

class UdpLibStreamTest : public ::testing::Test {
 protected:
  CRefObj<CUDPLibStream> Connected() {
    CUDPLibStream::StreamType type;
    type.wrapper = &wrapper_;
    CRefObj<CUDPLibStream> s(new CUDPLibStream(type));
    s->Handler(&recorder_);
    return s;
  }

  RecordingSendWrapper wrapper_;  // outlives the streams' use of it
  Recorder recorder_;
};

TEST_F(UdpLibStreamTest, ReadsCrossMessagesAndPeeksStayInTheFirst) {
  CRefObj<CUDPLibStream> s = Connected();
  ASSERT_TRUE(s->PushData("abcdef", 6));
  ASSERT_TRUE(s->PushData("ghijkl", 6));
  ASSERT_EQ(s->Peek(nullptr, 10, kInfiniteMs), 6);
  ASSERT_NE(recorder_.Last(IBaseStream::peek_tranf), nullptr);
  EXPECT_EQ(recorder_.Last(IBaseStream::peek_tranf)->bytes, "abcdef");
  EXPECT_EQ(s->Read(nullptr, 10, kInfiniteMs), 10);
  ASSERT_NE(recorder_.Last(IBaseStream::read_completed), nullptr);
  EXPECT_EQ(recorder_.Last(IBaseStream::read_completed)->bytes, "abcdefghij");
  // The 2 bytes left of the second message, then a read that waits for
  // the next message and is filled by it.
  EXPECT_EQ(s->Peek(nullptr, 10, kInfiniteMs), 2);
  EXPECT_EQ(recorder_.Last(IBaseStream::peek_tranf)->bytes, "kl");
  EXPECT_EQ(s->Read(nullptr, 5, kInfiniteMs), 2);
  EXPECT_EQ(recorder_.Count(IBaseStream::read_completed), 1);
  ASSERT_TRUE(s->PushData("mnopqr", 6));
  EXPECT_EQ(recorder_.Count(IBaseStream::read_completed), 2);
  EXPECT_EQ(recorder_.Last(IBaseStream::read_completed)->bytes, "klmno");
}

TEST_F(UdpLibStreamTest, OneWriteInFlightCompletesWhenTheEngineIsDone) {
  CRefObj<CUDPLibStream> s = Connected();
  // Unacknowledged: done inside the wrapper call; the pump completes it
  // by going round once more, not by calling itself.
  EXPECT_EQ(s->WriteNoAck("hello", 5), 5);
  ASSERT_EQ(wrapper_.sends.size(), 1u);
  EXPECT_FALSE(wrapper_.sends[0].reliable);
  EXPECT_EQ(recorder_.Count(IBaseStream::write_completed), 1);
  EXPECT_EQ(wrapper_.max_depth, 1);

  // Acknowledged, then a second write behind it: one in flight.
  EXPECT_EQ(s->Write("first", 5, kInfiniteMs), 0);
  EXPECT_EQ(s->WriteNoAck("second", 6), 0);
  ASSERT_EQ(wrapper_.sends.size(), 2u);
  EXPECT_TRUE(wrapper_.sends[1].reliable);
  EXPECT_EQ(wrapper_.sends[1].bytes, "first");
  // A pointer that is not the write in flight is ignored.
  const char other[5] = {};
  EXPECT_FALSE(s->PopData(other));
  EXPECT_EQ(recorder_.Count(IBaseStream::write_completed), 1);
  EXPECT_TRUE(s->PopData(wrapper_.sends[1].buf));
  EXPECT_EQ(recorder_.Count(IBaseStream::write_completed), 3);  // "first", then "second" at once
  ASSERT_EQ(wrapper_.sends.size(), 3u);
  EXPECT_EQ(wrapper_.sends[2].bytes, "second");
  EXPECT_FALSE(wrapper_.sends[2].reliable);

  // A long unacknowledged write travels as a big message: it waits for its
  // acknowledgement like a reliable one.
  std::string big(1359, 'x');
  EXPECT_EQ(s->WriteNoAck(big.data(), big.size()), 0);
  EXPECT_EQ(recorder_.Count(IBaseStream::write_completed), 3);
  EXPECT_TRUE(s->PopData(wrapper_.sends.back().buf));
  EXPECT_EQ(recorder_.Count(IBaseStream::write_completed), 4);
  EXPECT_TRUE(s->IsConnect());
}

TEST_F(UdpLibStreamTest, ARefusedSendEndsTheStream) {
  CRefObj<CUDPLibStream> s = Connected();
  wrapper_.refuse = true;
  s->Write("x", 1, kInfiniteMs);
  EXPECT_FALSE(s->IsConnect());
  EXPECT_EQ(recorder_.Count(IBaseStream::client_disconnect), 1);
  EXPECT_EQ(recorder_.Count(IBaseStream::write_completed), 0);
  EXPECT_EQ(s->WriteNoAck("y", 1), -1);
}

TEST_F(UdpLibStreamTest, OnlyAConnectionThatWasUpIsDisconnected) {
  // Made unconnected (before a connect), then given the wrapper.
  CRefObj<CUDPLibStream> never(new CUDPLibStream(CUDPLibStream::StreamType()));
  never->PrepareConnect(&wrapper_, 2);
  EXPECT_EQ(never->WriteNoAck("z", 1), -1);
  EXPECT_TRUE(never->Disconnect(0));
  EXPECT_EQ(wrapper_.disconnects, 0);

  CRefObj<CUDPLibStream> up = Connected();
  unsigned long long received = 0, sent = 0;
  EXPECT_TRUE(up->GetTotalTraffic(received, sent));
  EXPECT_EQ(received, 7u);
  EXPECT_TRUE(up->Disconnect(0));
  EXPECT_FALSE(up->Disconnect(0));
  EXPECT_EQ(wrapper_.disconnects, 1);
  EXPECT_EQ(recorder_.Count(IBaseStream::client_disconnect), 1);
  EXPECT_FALSE(up->GetTotalTraffic(received, sent));  // closed: the wrapper is not asked
}

TEST_F(UdpLibStreamTest, UnreadInputOverTheCapEndsTheStreamWithALogLine) {
  LogCapture log;
  CRefObj<CUDPLibStream> s = Connected();
  s->SetMaxUnreadBytes(100);
  std::string sixty(60, 'a');
  EXPECT_TRUE(s->PushData(sixty.data(), 60));
  EXPECT_EQ(s->Read(nullptr, 30, kInfiniteMs), 30);
  EXPECT_TRUE(s->PushData(sixty.data(), 60));  // 90 unread
  EXPECT_TRUE(s->IsConnect());
  EXPECT_FALSE(s->PushData(sixty.data(), 60));
  EXPECT_FALSE(s->IsConnect());
  EXPECT_EQ(recorder_.Count(IBaseStream::client_disconnect), 1);
  EXPECT_TRUE(log.AnyHolds("bytes unread, disconnect"));
  EXPECT_FALSE(s->PushData("b", 1));
}

TEST_F(UdpLibStreamTest, AnEmptyUnacknowledgedWriteClosesAfterTheWritesBeforeIt) {
  CRefObj<CUDPLibStream> s = Connected();
  EXPECT_EQ(s->Write("one", 3, kInfiniteMs), 0);
  EXPECT_EQ(s->WriteNoAck(static_cast<const void*>(nullptr), 0), 0);
  EXPECT_TRUE(s->IsConnect());
  s->PopData(wrapper_.sends[0].buf);
  EXPECT_EQ(recorder_.Count(IBaseStream::write_completed), 1);
  EXPECT_FALSE(s->IsConnect());
  EXPECT_EQ(wrapper_.disconnects, 1);
}

}  // namespace
