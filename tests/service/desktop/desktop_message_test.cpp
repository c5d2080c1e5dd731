/*
 * Builds nested desktop messages and checks them byte for byte, then feeds them to a message
 * separator that dispatches on one key (type) or two (type and sub-type). A nested message is an
 * outer 8-byte head (length, type) around an inner 8-byte head (length, sub-type) and the body.
 * MakeDesktopMessage builds a whole message, AppendDesktopMessage grows one pending buffer message
 * by message, and SeparationMessageLoop reads a stream and hands each message to the separator.
 */
#include "service/desktop/desktop_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/buffer/mem_alloctor.h"
#include "core/buffer/mem_buffer.h"
#include "core/message/message_separation.h"
#include "core/plugin/separation_message_loop.h"
#include "service/wire_constants.h"
#include "support/fake_plugin_stream.h"

namespace quorv {
namespace {

std::string Bytes(IBuffer* buffer) { return std::string(buffer->GetPointer(), buffer->GetSize()); }

// Reads a host-order 32-bit field; memcpy avoids an unaligned read at offsets such as 20 + 8.
uint32_t U32At(const std::string& s, size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

// Records each dispatched call as "handler:body" so a test can check both which entry matched and
// what body it got.
class Parser : public CMessageSeparation_T<_MESSAGE_HEADER, IBuffer*, 2> {
 public:
  std::vector<std::string> calls;

  bool OnScreens(const void* body, unsigned long n, IBuffer*) {
    calls.push_back("screens:" + std::string(static_cast<const char*>(body), n));
    return true;
  }
  bool OnControl(const void* body, unsigned long n, IBuffer*) {
    calls.push_back("control:" + std::string(static_cast<const char*>(body), n));
    return true;
  }

 protected:
  // The control entry matches on the outer type alone, while the screens entry also needs the
  // inner sub-type to match.
  const MapEntry* GetSeparationMessageMap(unsigned long& size) const override {
    static const MapEntry map[] = {
        Entry<&Parser::OnControl>(kDesktopTypeControl),
        Entry<&Parser::OnScreens>(kDesktopTypeSession, kSessionSubEnumScreen),
        End(),
    };
    size = sizeof(MapEntry);
    return map;
  }
};

CRefObj<IMemAlloctor> Allocator() { return CRefObj<IMemAlloctor>(new CMemAlloctorEx<CMemBuffer>()); }

TEST(DesktopMessage, NestedMessageWithEmptyBodyIsSixteenBytes) {
  CRefObj<IMemAlloctor> allocator = Allocator();
  CRefObj<IBuffer> m = MakeDesktopMessage(allocator, kDesktopTypeScreen, kScreenSubNewFrame);
  ASSERT_TRUE(m);
  // Outer length 8 (the inner head only), type at byte 4, inner length 0, sub-type at byte 12, all
  // other head bytes zero.
  EXPECT_EQ(Bytes(m), std::string("\x08\0\0\0\x01\0\0\0\0\0\0\0\x0f\0\0\0", 16));
}

TEST(DesktopMessage, AppendsGrowTheSameBufferWithPaddingCountedOutsideOnly) {
  CRefObj<IMemAlloctor> allocator = Allocator();
  CRefObj<IBuffer> pending;
  const uint8_t count[4] = {2, 0, 0, 0};
  ASSERT_TRUE(AppendDesktopMessage(pending, allocator, kDesktopTypeSession, kSessionSubEnumScreenAnswer,
                                   {{count, sizeof(count)}}));
  IBuffer* first = pending.get();
  // 16 bytes of heads plus the 4-byte count body.
  EXPECT_EQ(pending->GetSize(), 20u);
  const std::string rect("RECTRECT"), frame("frame-bytes");
  ASSERT_TRUE(AppendDesktopMessage(pending, allocator, kDesktopTypeScreen, kScreenSubFrame,
                                   {{rect.data(), rect.size()}, {frame.data(), frame.size()}}, 4));
  // The second append grows the buffer already pending instead of allocating a new one.
  EXPECT_EQ(pending.get(), first);
  const std::string all = Bytes(pending);
  // With an 11-byte frame: 16 heads + 8 rectangle + 11 frame + 4 padding = 39, that is 28 + frame
  // size.
  ASSERT_EQ(all.size(), 20u + 28u + frame.size());
  const std::string second = all.substr(20);
  EXPECT_EQ(U32At(second, 0), frame.size() + 20);  // 8 + rectangle + frame + padding
  EXPECT_EQ(U32At(second, 8), frame.size() + 8);   // rectangle + frame
  EXPECT_EQ(second.substr(16, 8 + frame.size()), rect + frame);
  // The 4 padding bytes come last and are zero.
  EXPECT_EQ(second.substr(24 + frame.size()), std::string(4, '\0'));
  // Bytes 5 to 7 and 13 to 15, the rest of the outer and inner head words after the type bytes,
  // are zero.
  EXPECT_EQ(second.substr(5, 3) + second.substr(13, 3), std::string(6, '\0'));
}

TEST(DesktopMessage, TwoKeyEntryMatchesTheBuiltMessage) {
  CRefObj<IMemAlloctor> allocator = Allocator();
  Parser parser;
  CRefObj<IBuffer> match = MakeDesktopMessage(allocator, kDesktopTypeSession, kSessionSubEnumScreen, {{"ab", 2}});
  CRefObj<IBuffer> other = MakeDesktopMessage(allocator, kDesktopTypeSession, kSessionSubSwitchScreen, {{"ab", 2}});
  EXPECT_TRUE(parser.SeparationMessage(match->GetPointer(), match->GetSize(), match));
  // Same type but another sub-type: no entry matches, SeparationMessage answers false and nothing
  // is recorded.
  EXPECT_FALSE(parser.SeparationMessage(other->GetPointer(), other->GetSize(), other));
  EXPECT_EQ(parser.calls, std::vector<std::string>{"screens:ab"});
}

// A head whose length is 0 is a message of its own: the read loop hands it
// over alone and reads the next message after it.
TEST(DesktopMessage, HeadWithLengthZeroIsAWholeMessage) {
  CRefObj<IMemAlloctor> allocator = Allocator();
  CRefObj<test::FakePluginStream> stream(new test::FakePluginStream());
  stream->Feed(std::string("\0\0\0\0\xf3\0\0\0", 8));
  CRefObj<IBuffer> next = MakeDesktopMessage(allocator, kDesktopTypeSession, kSessionSubEnumScreen);
  stream->Feed(Bytes(next));
  Parser parser;
  // The loop returns 0 once the fed bytes are used up, having dispatched both messages in order.
  EXPECT_EQ(SeparationMessageLoop(stream.get(), allocator.get(), &parser), 0);
  EXPECT_EQ(parser.calls, (std::vector<std::string>{"control:", "screens:"}));
}

}  // namespace
}  // namespace quorv
