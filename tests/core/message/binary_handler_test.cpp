// CBinaryHandler over a scripted stream: whole messages, one at a time.
#include "core/message/binary_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/tick.h"
#include "core/message/msg_package.h"
#include "core/stream/stream_decorator.h"
#include "support/scripted_stream.h"

namespace {

using quorv::test::ScriptedStream;
using quorv::test::TextBuffer;

// Builds a wire message: a zeroed _VELK_MSG_HEAD with the type word and a length field, then the
// body. A length of 0 means head plus body, counting the head as 20 bytes; for example, "abc"
// gives 23. Any other value is written as given, so a test can plant a bad length.
std::string Message(uint32_t type_word, const std::string& body, uint32_t length = 0) {
  _VELK_MSG_HEAD head{};
  head.type = type_word;
  head.length = length ? length : static_cast<uint32_t>(20 + body.size());
  return std::string(reinterpret_cast<const char*>(&head), sizeof(head)) + body;
}

// Handler under test. It records every callback in order in events so a test can compare the whole
// sequence at once.
class EchoHandler : public CBinaryHandler<_VELK_MSG_HEAD, 1, unsigned long> {
 public:
  explicit EchoHandler(IBaseStream& s, unsigned long max = quorv::kDefaultMaxMessageSize) : CBinaryHandler(s, max) {}

  std::vector<std::string> events;
  std::vector<unsigned long> read_sizes;  // requested size of every completed read
  bool stop_after_first = false;

  using CBinaryHandler::Handle;
  // Logs n for each read_completed notification, then forwards unchanged to the base Handle.
  bool Handle(IBaseStream* s, IBaseStream::NotifyType type, IBuffer* b, unsigned long n) override {
    if (type == IBaseStream::read_completed) read_sizes.push_back(n);
    return CBinaryHandler::Handle(s, type, b, n);
  }

 protected:
  // Handler for type 0x10001. It logs at most the first 16 body bytes plus the full length, so a 3
  // MiB body still gives a short line. Setting m_bStopRead here is how the stop test ends reading
  // after the first message. Each call writes one 0x10002 reply through the stream.
  bool OnHello(const void* body, unsigned long n, IBuffer*) {
    events.push_back("hello:" + std::string(static_cast<const char*>(body), n > 16 ? 16 : n) + ":" + std::to_string(n));
    if (stop_after_first) m_bStopRead = true;
    // Answer with a message of our own.
    VelkMsgPackage<void> reply(g_pMemAlloctor.get(), 0x10002, 0, 0, quorv::kVelkMsgValue);
    Stream().Write(reply.Buffer(), reply.Buffer()->GetSize(), kInfiniteMs);
    return true;
  }
  bool OnConnect() override {
    events.push_back("connect");
    return true;
  }
  bool OnDisconnect() override {
    events.push_back("disconnect");
    return true;
  }
  bool OnSendOk(IBuffer* b) override {
    events.push_back("sent:" + std::to_string(b->GetSize()));
    return true;
  }
  // The map has a single entry. size is set to the size of one entry, and End() terminates the
  // array.
  const MapEntry* GetSeparationMessageMap(unsigned long& size) const override {
    static const MapEntry map[] = {Entry<&EchoHandler::OnHello>(0x10001), End()};
    size = sizeof(MapEntry);
    return map;
  }
};

// The stream starts in the connecting state and is wrapped before Connect, so the handler's first
// event is "connect".
struct Fixture {
  explicit Fixture(unsigned long max = quorv::kDefaultMaxMessageSize) {
    stream = new ScriptedStream(IBaseStream::connecting, false);
    handler = StreamDecorator<EchoHandler>(stream.get(), max);
    stream->Connect();
  }
  CRefObj<ScriptedStream> stream;
  EchoHandler* handler;
};

TEST(BinaryHandler, DispatchesWholeMessagesOneAtATime) {
  Fixture f;
  ASSERT_EQ(f.handler->events, std::vector<std::string>{"connect"});
  // A head-only message, an unknown type (dropped), high type bits, all in
  // one piece and then byte by byte.
  const std::string input = Message(0x10001, "") + Message(0x30003, "skip me") + Message(0xF5010001, "abc");
  // The same input goes in twice: first in one Feed call, then one byte per call. Both passes must
  // give identical events.
  f.stream->Feed(input);
  for (char c : input) f.stream->Feed(std::string(1, c));
  // In each pass the unknown type 0x30003 gives no event. Both 0x10001 messages, including the one
  // with high bits 0xF5, give a hello and a 20-byte sent event.
  const std::vector<std::string> once = {"hello::0", "sent:20", "hello:abc:3", "sent:20"};
  std::vector<std::string> expected = {"connect"};
  expected.insert(expected.end(), once.begin(), once.end());
  expected.insert(expected.end(), once.begin(), once.end());
  EXPECT_EQ(f.handler->events, expected);
  // Bytes 4 and 5 are set to 0x40 and 0x10 to match what the reply built with kVelkMsgValue
  // carries there; four replies are written in all.
  std::string reply = Message(0x10002, "");
  reply[4] = 0x40;
  reply[5] = 0x10;
  EXPECT_EQ(f.stream->Written(), reply + reply + reply + reply);
}

TEST(BinaryHandler, LargeMessageIsReadInStepsOfAtMostOneMebibyte) {
  Fixture f;
  // 3u << 20 = 3,145,728 body bytes.
  const std::string body(3u << 20, 'L');
  f.stream->Feed(Message(0x10001, body));
  EXPECT_EQ(f.handler->events, (std::vector<std::string>{"connect", "hello:LLLLLLLLLLLLLLLL:3145728", "sent:20"}));
  // There are four reads: the 20-byte head, then three body reads of at most 1 MiB each, which
  // together must cover the 3 MiB.
  ASSERT_EQ(f.handler->read_sizes.size(), 4u);
  EXPECT_EQ(f.handler->read_sizes[0], 20u);
  for (size_t i = 1; i < 4; ++i) EXPECT_LE(f.handler->read_sizes[i], 1u << 20);
}

TEST(BinaryHandler, BadLengthsDisconnect) {
  struct Case {
    const char* what;
    uint32_t length;
  } cases[] = {{"below the head", 19}, {"zero", 0}, {"near 2^32", 0xFFFFFFFFu}, {"above the maximum", (1u << 20) + 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(1u << 20);
    std::string m = Message(0x10001, "");
    // Overwrites bytes 8 to 11, the head's length field. The good message fed after it checks that
    // nothing more is dispatched once the bad head closes the stream.
    std::memcpy(&m[8], &c.length, 4);
    f.stream->Feed(m + Message(0x10001, ""));
    EXPECT_TRUE(f.stream->IsClosed());
    EXPECT_EQ(f.handler->events, (std::vector<std::string>{"connect", "disconnect"}));
  }
}

TEST(BinaryHandler, StopReadingFlagEndsReading) {
  Fixture f;
  f.handler->stop_after_first = true;
  f.stream->Feed(Message(0x10001, "1") + Message(0x10001, "2"));
  EXPECT_EQ(f.handler->events, (std::vector<std::string>{"connect", "hello:1:1", "sent:20"}));
  // The second message is never dispatched, and after the stop ReadWhileIdle returns false.
  EXPECT_FALSE(f.handler->ReadWhileIdle(f.stream.get()));
}

}  // namespace
