// The plugins' blocking read loop and writer over a scripted plugin stream.
#include "core/plugin/separation_message_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "core/buffer/mem_alloctor.h"
#include "core/buffer/store_buffer.h"
#include "core/message/message_separation.h"
#include "core/plugin/blocked_stream_writer.h"
#include "support/fake_plugin_stream.h"

namespace {

using quorv::test::FakePluginStream;

std::string Frame(uint8_t type, const std::string& body) {
  _MESSAGE_HEADER head{};
  head.length = static_cast<uint32_t>(body.size());
  head.type = type;
  return std::string(reinterpret_cast<const char*>(&head), sizeof(head)) + body;
}

// Records every whole message the loop hands over, and dispatches it too.
class RecordingParser : public CMessageSeparation_T<_MESSAGE_HEADER, IBuffer*, 2> {
 public:
  std::vector<std::string> messages;
  std::vector<std::string> bodies;

  bool SeparationMessage(const void* data, unsigned long size, IBuffer* buffer) {
    EXPECT_EQ(buffer->GetPointer(), data);
    messages.emplace_back(static_cast<const char*>(data), size);
    return CMessageSeparation_T::SeparationMessage(data, size, buffer);
  }

 protected:
  bool OnAny(const void* b, unsigned long n, IBuffer*) {
    bodies.emplace_back(static_cast<const char*>(b), n);
    return true;
  }
  const MapEntry* GetSeparationMessageMap(unsigned long& size) const override {
    static const MapEntry map[] = {Entry<&RecordingParser::OnAny>(0x42), End()};
    size = sizeof(MapEntry);
    return map;
  }
};

TEST(SeparationMessageLoop, ReadsWholeMessagesOneAtATime) {
  const std::string big(70000, 'b');
  const std::vector<std::string> frames = {Frame(0x42, "hello"), Frame(0x42, ""), Frame(0x42, big),
                                           Frame(0x13, "unmapped"), Frame(0x42, "last")};
  for (size_t read_limit : {size_t{1}, size_t{3}, size_t{8}, size_t{4096}, ~size_t{0}}) {
    SCOPED_TRACE(read_limit);
    CRefObj<FakePluginStream> stream(new FakePluginStream);
    for (const auto& f : frames) stream->Feed(f);
    stream->SetReadLimit(read_limit);
    RecordingParser parser;
    // The loop ends (0) when the scripted input runs out.
    EXPECT_EQ(SeparationMessageLoop(stream.get(), g_pMemAlloctor.get(), &parser), 0);
    EXPECT_EQ(parser.messages, frames);
    EXPECT_EQ(parser.bodies, (std::vector<std::string>{"hello", "", big, "last"}));
  }
}

TEST(SeparationMessageLoop, EndsOnNullStreamOversizedHeadOrTruncatedMessage) {
  RecordingParser parser;
  EXPECT_EQ(SeparationMessageLoop(static_cast<IPluginStreamRaw*>(nullptr), g_pMemAlloctor.get(), &parser), 0x8000FFFF);

  // A head announcing more than the cap ends the loop before any allocation
  // of that size; the message before it was delivered.
  CRefObj<FakePluginStream> stream(new FakePluginStream);
  stream->Feed(Frame(0x42, "ok"));
  std::string huge = Frame(0x42, "");
  const uint32_t announced = 0xFFFFFFF0u;
  std::memcpy(&huge[0], &announced, 4);
  stream->Feed(huge + "tail");
  EXPECT_EQ(SeparationMessageLoop(stream.get(), g_pMemAlloctor.get(), &parser, 1 << 20), 0);
  EXPECT_EQ(parser.messages, std::vector<std::string>{Frame(0x42, "ok")});
  EXPECT_EQ(stream->Unread(), 4u);  // nothing read past the head

  // A message cut short by the end of the stream is not delivered.
  CRefObj<FakePluginStream> cut(new FakePluginStream);
  cut->Feed(Frame(0x42, "abcdef").substr(0, 11));
  RecordingParser other;
  EXPECT_EQ(SeparationMessageLoop(cut.get(), g_pMemAlloctor.get(), &other), 0);
  EXPECT_TRUE(other.messages.empty());
}

// A scripted stream that also reads in place: each ReadInPlace hands out the
// next fed piece (or its first `length` bytes) as it lies.
class InPlaceStream : public FakePluginStream, public IPluginStreamReadInPlace {
 public:
  void FeedPiece(const std::string& bytes) {
    CRefObj<IBuffer> piece = cpy2buf(bytes.data(), bytes.size());
    m_fed.push_back(piece);
    m_pieces.push_back(piece);
  }
  unsigned long ReadInPlace(unsigned long length, CRefObj<IBuffer>* out) override {
    *out = nullptr;
    if (m_pieces.empty()) return quorv::kPluginStreamNothingRead;
    CRefObj<IBuffer> front = m_pieces.front();
    m_pieces.pop_front();
    if (front->GetSize() > length) {
      m_pieces.push_front(new CStoreBuffer_T<CRefObj<IBuffer>>(front, front->GetPointer() + length,
                                                                 front->GetSize() - length));
      front = new CStoreBuffer_T<CRefObj<IBuffer>>(front, front->GetPointer(), length);
    }
    *out = front;
    return 0;
  }
  // Whether `data` lies in one of the fed pieces' memory.
  bool InAPiece(const void* data) const {
    const char* p = static_cast<const char*>(data);
    for (const auto& piece : m_fed) {
      if (p >= piece->GetPointer() && p < piece->GetPointer() + piece->GetSize()) return true;
    }
    return false;
  }

 private:
  std::vector<CRefObj<IBuffer>> m_fed;
  std::deque<CRefObj<IBuffer>> m_pieces;
};

// Over a stream that reads in place, the loop takes received pieces whole:
// a message inside one piece goes to the parser where it lies, several in
// one piece one after the other, and one spread over pieces (its head cut
// too) is put together first.
TEST(SeparationMessageLoop, ReadsInPlaceWhereAMessageLiesInOnePiece) {
  const std::string big(70000, 'b');
  const std::vector<std::string> frames = {Frame(0x42, "hello"), Frame(0x42, ""), Frame(0x42, big),
                                           Frame(0x13, "unmapped"), Frame(0x42, "last")};
  std::string all;
  for (const auto& f : frames) all += f;
  const struct {
    const char* name;
    std::vector<size_t> cuts;  // piece sizes, repeated; empty: one piece per message
    bool in_place;             // every message handed over where it lies
  } cases[] = {
      {"a piece per message", {}, true},
      {"all in one piece", {all.size()}, true},
      {"3-byte pieces", {3}, false},
      {"pieces cutting heads", {5, 8, 13}, false},
      {"4 KiB pieces", {4096}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CRefObj<InPlaceStream> stream(new InPlaceStream);
    if (c.cuts.empty()) {
      for (const auto& f : frames) stream->FeedPiece(f);
    } else {
      for (size_t at = 0, i = 0; at < all.size(); ++i) {
        const size_t n = std::min(c.cuts[i % c.cuts.size()], all.size() - at);
        stream->FeedPiece(all.substr(at, n));
        at += n;
      }
    }
    struct Parser : RecordingParser {
      InPlaceStream* stream = nullptr;
      int in_place = 0;
      bool SeparationMessage(const void* data, unsigned long size, IBuffer* buffer) {
        in_place += stream->InAPiece(data);
        return RecordingParser::SeparationMessage(data, size, buffer);
      }
    } parser;
    parser.stream = stream.get();
    EXPECT_EQ(SeparationMessageLoop(stream.get(), g_pMemAlloctor.get(), &parser), 0);
    EXPECT_EQ(parser.messages, frames);
    EXPECT_EQ(parser.bodies, (std::vector<std::string>{"hello", "", big, "last"}));
    if (c.in_place) {
      EXPECT_EQ(parser.in_place, static_cast<int>(frames.size()));
    }
    EXPECT_EQ(0, stream->ReadCalls()) << "the copying Read was used";
  }

  // A head announcing more than the cap ends the loop, also inside a piece.
  CRefObj<InPlaceStream> stream(new InPlaceStream);
  std::string huge = Frame(0x42, "");
  const uint32_t announced = 0xFFFFFFF0u;
  std::memcpy(&huge[0], &announced, 4);
  stream->FeedPiece(Frame(0x42, "ok") + huge + "tail");
  RecordingParser parser;
  EXPECT_EQ(SeparationMessageLoop(stream.get(), g_pMemAlloctor.get(), &parser, 1 << 20), 0);
  EXPECT_EQ(parser.messages, std::vector<std::string>{Frame(0x42, "ok")});
}

TEST(BlockedStreamWriter, RepeatsPartialWritesAndReportsFailure) {
  CRefObj<FakePluginStream> stream(new FakePluginStream);
  stream->SetWriteLimit(4);
  BlockedStreamWriter writer(stream.get());
  const unsigned char data[] = "0123456789";
  EXPECT_TRUE(writer.Write(data, 10));
  EXPECT_EQ(stream->WriteCalls(), 3);
  EXPECT_EQ(stream->Written(), "0123456789");

  EXPECT_TRUE(writer.Write(data, 0));
  EXPECT_EQ(stream->WriteCalls(), 3);

  stream->FailWritesAfter(4);  // the second call of the next write fails
  EXPECT_FALSE(writer.Write(data, 10));
  EXPECT_EQ(stream->Written(), "01234567890123");  // what went out stays out

  BlockedStreamWriter none(nullptr);
  EXPECT_FALSE(none.Write(data, 10));
}

// A scripted stream that lends its write buffers: the message room starts 5
// bytes in; WriteInPlace records the buffer it was handed and its bytes.
class LendingStream : public FakePluginStream, public IPluginStreamWriteInPlace {
 public:
  static constexpr unsigned long kRoom = 5;
  CRefObj<IBuffer> WriteSpace(unsigned long length, unsigned long* offset) override {
    *offset = kRoom;
    lent = g_pMemAlloctor->GetFreeBuffer(kRoom + length);
    return lent;
  }
  unsigned long WriteInPlace(IBuffer* space, unsigned long length, unsigned long* written, unsigned long) override {
    *written = 0;
    if (fail) return quorv::kPluginStreamWriteFailed;
    handed = space;
    sent += std::string(space->GetPointer() + kRoom, length);
    *written = length;
    return 0;
  }
  CRefObj<IBuffer> lent;
  IBuffer* handed = nullptr;
  std::string sent;
  bool fail = false;
};

// Space and WriteSpace: a message built in a stream's lent buffer goes out in
// that buffer, not through the copying Write; over a stream that lends none
// the writer's own buffer is written as Write does, and used again once its
// caller let it go.
TEST(BlockedStreamWriter, MessagesBuiltInTheSpaceGoOutInIt) {
  CRefObj<LendingStream> lending(new LendingStream);
  BlockedStreamWriter writer(lending.get());
  unsigned long offset = 0;
  CRefObj<IBuffer> space = writer.Space(10, &offset);
  ASSERT_TRUE(space);
  EXPECT_EQ(LendingStream::kRoom, offset);
  EXPECT_EQ(lending->lent.get(), space.get());
  std::memcpy(space->GetPointer() + offset, "0123456789", 10);
  EXPECT_TRUE(writer.WriteSpace(space.get(), offset, 10));
  EXPECT_EQ(space.get(), lending->handed);
  EXPECT_EQ("0123456789", lending->sent);
  EXPECT_EQ(0, lending->WriteCalls());
  lending->fail = true;
  EXPECT_FALSE(writer.WriteSpace(space.get(), offset, 10));

  CRefObj<FakePluginStream> plain(new FakePluginStream);
  plain->SetWriteLimit(4);
  BlockedStreamWriter own(plain.get());
  CRefObj<IBuffer> first = own.Space(10, &offset);
  ASSERT_TRUE(first);
  EXPECT_EQ(0u, offset);
  std::memcpy(first->GetPointer(), "abcdefghij", 10);
  CRefObj<IBuffer> held = own.Space(10, &offset);  // the first is still held
  ASSERT_TRUE(held);
  EXPECT_NE(first.get(), held.get());
  EXPECT_TRUE(own.WriteSpace(first.get(), 0, 10));
  EXPECT_EQ("abcdefghij", plain->Written());
  held = nullptr;
  IBuffer* const last = own.Space(10, &offset).get();
  first = nullptr;
  EXPECT_EQ(last, own.Space(10, &offset).get()) << "the writer's buffer was not used again";
}

TEST(BlockedStreamWriter, MessagesOfSeveralThreadsDoNotInterleave) {
  CRefObj<FakePluginStream> stream(new FakePluginStream);
  stream->SetWriteLimit(3);
  BlockedStreamWriter writer(stream.get());
  constexpr int kThreads = 4;
  constexpr int kMessages = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&writer, t] {
      const std::string msg = "<" + std::string(17, static_cast<char>('a' + t)) + ">";
      for (int i = 0; i < kMessages; ++i) {
        EXPECT_TRUE(writer.Write(reinterpret_cast<const unsigned char*>(msg.data()), msg.size()));
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string out = stream->Written();
  ASSERT_EQ(out.size(), size_t{kThreads} * kMessages * 19);
  for (size_t pos = 0; pos < out.size(); pos += 19) {
    ASSERT_EQ(out[pos], '<');
    ASSERT_EQ(out[pos + 18], '>');
    ASSERT_EQ(out.find_first_not_of(out[pos + 1], pos + 1), pos + 18) << "interleaved at " << pos;
  }
}

}  // namespace
