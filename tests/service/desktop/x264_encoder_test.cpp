/*
 * Tests X264Encoder through the fixture's Encode and ReadFrameHead. They cover the head written
 * before each frame (counter, size, bits, key flag and frame number) and the start-code payload
 * after it, frame numbers restarting at Reset, the counter advancing from one encoder to the next,
 * odd sizes, and the reason LastError gives for each failure. Every encoder gets its input
 * description from Description before it encodes. The last test checks each argument Transfer
 * refuses.
 */
#include "service/desktop/x264_encoder.h"

#include <gtest/gtest.h>

#include "encoder_fixture.h"
#include "service/wire_constants.h"
#include "support/synthetic_screen.h"

namespace quorv {
namespace {

using test::Description;
using test::Encode;
using test::ReadFrameHead;
using test::SyntheticScreen;

// Each test gets an allocator of its own.
CRefObj<IMemAlloctor> Allocator() { return CRefObj<IMemAlloctor>(new CMemAlloctorEx<CMemBuffer>()); }

TEST(X264Encoder, FrameHeadCountsFramesAndRestartsAfterReset) {
  CRefObj<IMemAlloctor> allocator = Allocator();
  CTransInfo info = Description(64, 48);
  CRefObj<X264Encoder> encoder(new X264Encoder(true));
  encoder->SetFPS(30, 7000);
  encoder->SetInputInfo(&info);
  EXPECT_EQ(encoder->GetOutputType(), 0x48323634u);

  std::vector<uint16_t> numbers;
  for (int i = 0; i < 3; ++i) {
    CRefObj<IBuffer> frame = Encode(*encoder, allocator, SyntheticScreen(64, 48, i));
    ASSERT_TRUE(frame) << encoder->LastError();
    ASSERT_GT(frame->GetSize(), kFrameHeadSize);
    const auto head = ReadFrameHead(frame);
    // Every frame's head carries the value of the static Counter().
    EXPECT_EQ(head.counter, X264Encoder::Counter());
    EXPECT_EQ(head.width, 64u);
    EXPECT_EQ(head.height, 48u);
    EXPECT_EQ(head.bits, 32u);
    // Only the first frame after the start is a key frame.
    EXPECT_EQ(head.key, i == 0 ? 1 : 0);
    EXPECT_EQ(head.reserved, 0);
    // The NAL units follow the head with their Annex B start codes.
    EXPECT_EQ(std::string(frame->GetPointer() + kFrameHeadSize, 3), std::string("\0\0\0", 3));
    numbers.push_back(head.frame);
  }
  // Reset makes the next frame number 0 again and a key frame, giving the sequence {0, 1, 2, 0}.
  encoder->Reset();
  CRefObj<IBuffer> again = Encode(*encoder, allocator, SyntheticScreen(64, 48, 3));
  ASSERT_TRUE(again);
  numbers.push_back(ReadFrameHead(again).frame);
  EXPECT_EQ(ReadFrameHead(again).key, 1);
  EXPECT_EQ(numbers, (std::vector<uint16_t>{0, 1, 2, 0}));
}

TEST(X264Encoder, EncodersBuiltOneAfterTheOtherWriteCountersOneApart) {
  CRefObj<IMemAlloctor> allocator = Allocator();
  CTransInfo info = Description(32, 32);
  CRefObj<X264Encoder> first(new X264Encoder(true));
  first->SetInputInfo(&info);
  CRefObj<IBuffer> a = Encode(*first, allocator, SyntheticScreen(32, 32, 0));
  CRefObj<X264Encoder> second(new X264Encoder(true));
  second->SetInputInfo(&info);
  CRefObj<IBuffer> b = Encode(*second, allocator, SyntheticScreen(32, 32, 0));
  ASSERT_TRUE(a && b);
  // Building a second encoder makes the counter one higher than the first encoder's.
  EXPECT_EQ(ReadFrameHead(b).counter, ReadFrameHead(a).counter + 1);
}

TEST(X264Encoder, OddSizeEncodesItsEvenPartAndKeepsTheDescribedSize) {
  CRefObj<IMemAlloctor> allocator = Allocator();
  CTransInfo info = Description(33, 17);
  CRefObj<X264Encoder> encoder(new X264Encoder(true));
  encoder->SetInputInfo(&info);
  CRefObj<IBuffer> frame = Encode(*encoder, allocator, SyntheticScreen(33, 17, 0));
  ASSERT_TRUE(frame) << encoder->LastError();
  // The head keeps the described 33 x 17 size.
  EXPECT_EQ(ReadFrameHead(frame).width, 33u);
  EXPECT_EQ(ReadFrameHead(frame).height, 17u);
}

TEST(X264Encoder, FailuresAnswerFalseWithTheirReason) {
  CRefObj<IMemAlloctor> allocator = Allocator();
  struct Case {
    const char* name;
    int width, height, bits;
    size_t bitmap_bytes;
    const char* error;
  } cases[] = {
      {"24 bits a pixel", 32, 32, 24, 32 * 32 * 4, "rgb to yuv failed."},
      {"bitmap shorter than described", 32, 32, 32, 32 * 32 * 4 - 1, "rgb to yuv failed."},
      {"width below 2", 1, 32, 32, 32 * 4, "x264_encoder_open failed"},
      {"height below 2", 32, 1, 32, 32 * 4, "x264_encoder_open failed"},
  };
  // Each case builds its encoder afresh, so no error is carried over from the previous case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTransInfo info = Description(c.width, c.height, c.bits);
    CRefObj<X264Encoder> encoder(new X264Encoder(true));
    encoder->SetInputInfo(&info);
    // The bitmap is `bitmap_bytes` bytes of 0x40, sized by the case rather than by the
    // description.
    EXPECT_FALSE(Encode(*encoder, allocator, std::string(c.bitmap_bytes, '\x40')));
    EXPECT_EQ(encoder->LastError(), c.error);
  }

  CTransInfo info = Description(32, 32);
  CRefObj<X264Encoder> encoder(new X264Encoder(true));
  CRefObj<IBuffer> input = cpy2buf(allocator, std::string(32 * 32 * 4, '\0').data(), 32 * 32 * 4);
  // A non-null sentinel in `out` shows that a failing Transfer sets it to null.
  IBuffer* out = reinterpret_cast<IBuffer*>(0x1);
  EXPECT_FALSE(encoder->Transfer(input, &out, allocator));  // no input description
  EXPECT_EQ(out, nullptr);
  encoder->SetInputInfo(&info);
  // Only the allocator is missing here; the description has now been given.
  EXPECT_FALSE(encoder->Transfer(input, &out, nullptr));  // no allocator
  EXPECT_FALSE(encoder->Transfer(nullptr, &out, allocator));
  EXPECT_FALSE(encoder->Transfer(input, nullptr, allocator));
  // It succeeds once all arguments are present.
  EXPECT_TRUE(encoder->Transfer(input, &out, allocator));
  CRefObj<IBuffer> frame;
  // Attach takes over the reference returned in `out`, so the frame is released when the test
  // ends.
  frame.Attach(out);
}

}  // namespace
}  // namespace quorv
